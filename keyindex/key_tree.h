// The key index's storage: hash pools of B-tree roots and B-trees of order 3
// whose nodes live in one memory block (internal mode) or in a swap file
// (external mode). This header is the single way into that storage for both
// its users, the index build and the suites' reference sweep; neither needs
// to know which mode runs.
//
// Layout
//   Key-size index k = 0..9 selects key size N = index.keysizes[k]
//   (4, 6, 8, 10, 12, 14, 16, 18, 36, 64 bytes).
//
//   KeySlot image, N + 9 bytes:  [0] length (N; 0 = empty slot)
//                                [1 .. N] key bytes as in the input
//                                [N+1 .. N+8] lastseen, little-endian u64:
//                                  address in the input buffer of the key's
//                                  latest swept occurrence, 0 = none yet (the
//                                  build writes 0; only the reference sweep
//                                  changes it).
//   KeyNode, 2N + 42 bytes:      [0] child0  [8] child1  [16] child2 (NodeRef,
//                                little-endian u64), [24] slot0, [N+33] slot1.
//   Every reachable node has slot0 used; slot0 < slot1 when both are used
//   (memcmp order of the N key bytes); keys under child0 < slot0 < keys under
//   child1 < slot1 < keys under child2. child2 is never followed while slot1
//   is empty (it may still hold a stale reference). Leaves have three zero
//   children and all leaves of a tree are at the same depth.
//
//   NodeRef: 0 = no node. Internal mode: the node's address in the pool.
//   External mode: the node's byte offset in "Grimbolton_64bit.swp" (>= 14,
//   the header size).
//
//   Root table: 10 x 2^H NodeRef entries (H = hash bits of the build), entry
//   k * 2^H + s is the root of the tree of key size k and hash slot s
//   (s = key_hash_bits(key, N, H)); 0 = empty tree.
//
// Node access is always by copy: read_node copies a whole node into a KeyNode
// buffer; changes are made there and written back with write_node (whole
// node), write_slot (one slot) or write_child (one child field). In external
// mode every access is one read or write of exactly those bytes of the swap
// file (keyindex/swap_file.h: a copy to or from its mapping, or one positioned
// system call), counted in index.pool.reads / .writes whatever the physical
// I/O, and checked: an offset no file can have, a short read or a failed
// write is returned as a swap_file failure (which the program reports with a
// "Grimbolton: " line and status 7), so a damaged swap file never yields
// wrong keys. A fault of the mapping cannot be returned from: it prints that
// same line and ends the process with status 7.
//
// After the build the index is a report: nothing reads it but the suites'
// reference sweep (keyindex/key_index_sweep.h). Everything works on one
// KeyIndex, which holds all the state of one index: two indexes can be built
// on two threads at once; one index belongs to one thread at a time (external
// mode, the program's alone, has one swap file per working folder and one
// mapping-fault watch per process). Node accesses are not buffered in the
// process: such a write is in the file (its cache) when it returns. The
// stretches of nodes that the build holds in memory (open_node_window) may
// still be on their way to the file after they are closed;
// flush_swap_pool() waits for them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "keyindex/index_settings.h"
#include "keyindex/swap_file.h"
#include "util/number_format.h"
#include "util/run_status.h"

namespace tarvolisk {

using NodeRef = uint64_t;

constexpr int kMaxKeyBytes = 64;
constexpr int kSlotScratchBytes = 1 + kMaxKeyBytes + 8;        // 73
constexpr int kMaxNodeBytes = 2 * kMaxKeyBytes + 42;           // 170
constexpr uint64_t kSwapHeaderBytes = 14;
constexpr char kSwapFileName[] = "Grimbolton_64bit.swp";

// Sizes and offsets for key size n.
constexpr uint64_t node_size(int n) { return 2 * static_cast<uint64_t>(n) + 42; }
constexpr uint64_t slot_size(int n) { return static_cast<uint64_t>(n) + 9; }
constexpr uint64_t slot_offset(int n, int which) {
  return which == 0 ? 24 : static_cast<uint64_t>(n) + 33;
}
constexpr uint64_t child_offset(int which) { return 8 * static_cast<uint64_t>(which); }

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Three-way memcmp of n key bytes: negative, 0 or positive.
inline int compare_keys(const uint8_t* a, const uint8_t* b, int n) {
  return std::memcmp(a, b, static_cast<size_t>(n));
}

// Scratch slot image: zero-filled, length = n, the n key bytes behind it,
// lastseen 0. Its first n + 9 bytes are what goes into a tree.
struct KeySlot {
  uint8_t bytes[kSlotScratchBytes];

  void compose(const uint8_t* key, int n) {
    std::memset(bytes, 0, sizeof bytes);
    bytes[0] = static_cast<uint8_t>(n);
    std::memcpy(bytes + 1, key, static_cast<size_t>(n));
  }
  const uint8_t* key() const { return bytes + 1; }
};

// Node buffer: a copy of one node (the first node_size(n) bytes are used).
struct KeyNode {
  uint8_t bytes[kMaxNodeBytes];

  void clear() { std::memset(bytes, 0, sizeof bytes); }

  NodeRef child(int which) const { return load_le64(bytes + child_offset(which)); }
  void set_child(int which, NodeRef ref) { store_le64(bytes + child_offset(which), ref); }

  uint8_t* slot(int n, int which) { return bytes + slot_offset(n, which); }
  const uint8_t* slot(int n, int which) const { return bytes + slot_offset(n, which); }
  bool slot_used(int n, int which) const { return slot(n, which)[0] != 0; }
  void clear_slot_length(int n, int which) { slot(n, which)[0] = 0; }
  const uint8_t* key(int n, int which) const { return slot(n, which) + 1; }
  void set_slot(int n, int which, const uint8_t* image) {
    std::memcpy(slot(n, which), image, slot_size(n));
  }

  uint64_t lastseen(int n, int which) const { return load_le64(slot(n, which) + 1 + n); }
  void set_lastseen(int n, int which, uint64_t position) {
    store_le64(slot(n, which) + 1 + n, position);
  }
};

// The hash pools of tree roots. Always in memory; entries start on a 64-byte
// boundary inside a block of 80 x 2^H + 65 bytes.
struct RootTable {
  void* block = nullptr;        // as allocated (zero-filled, pages untouched)
  NodeRef* entries = nullptr;   // aligned start, 10 x 2^hashsize entries
  int32_t hashsize = 0;         // H
  uint64_t entry_count = 0;     // 10 x 2^H
  uint64_t rooted = 0;          // entries that are not 0
};

// Where nodes come from: bump allocation, never freed or moved.
// NodeRef values lie in [base, end); free bytes = end - pos; used = pos - base.
struct NodePool {
  int32_t treetype = kTreeTypeInternal;
  uint64_t capacity = 0;        // C: treesize x 2^20 + 79 (internal) or + 14 (external)
  void* block = nullptr;        // internal: the allocated block
  SwapFile swap;                // external: the open swap file
  uint64_t base = 0;            // first NodeRef: aligned block start, or 14
  uint64_t pos = 0;             // next free NodeRef
  uint64_t end = 0;             // end of the node area
  uint64_t reads = 0;           // external mode: counted node reads
  uint64_t writes = 0;          // external mode: counted node, slot and child writes
};

// Path of a descent: pairs (node, branch 0/1/2), 24,576 entries of 8 bytes.
struct PathStack {
  static constexpr int kEntries = 24576;
  static constexpr int kLimit = 24574;  // a push when more entries than this are held fails

  uint64_t entries[kEntries];
  int count = 0;                         // entries in use (two per pair)

  void clear() { count = 0; }
  bool empty() const { return count == 0; }
  // False (and nothing pushed) when the path is too deep.
  [[nodiscard]] bool push(NodeRef node, int branch) {
    if (count > kLimit) return false;
    entries[count++] = node;
    entries[count++] = static_cast<uint64_t>(branch);
    return true;
  }
  void pop(NodeRef* node, int* branch) {
    *branch = static_cast<int>(entries[--count]);
    *node = entries[--count];
  }
};

// The depth guard's failure.
inline RunStatus too_deep() { return run_failed(RunFailure::too_deep); }

class Reporter;

// The state of a build: its counters, its log, its reporter and its text buffers.
struct BuildState {
  uint64_t words = 0;
  uint64_t distinct = 0;
  uint64_t attempts = 0;
  uint64_t free_seen = 0;  // free bytes at the latest check
  bool log_failed = false;  // a block of this build's log could not be written (and was left out)
  bool grouped = false;     // a key size is inserted group by group: its failures are not final (no log)
  int32_t group_bits[kKeySizeCount] = {};  // log2 of the groups each key size was inserted in
  uint64_t windows = 0;     // stretches of nodes built in memory before the swap file took them
  Reporter* reporter = nullptr;  // while a build runs
  NumberText text[3];
  PathStack path;
};

// One key index: everything a build leaves behind, and the state of the
// build and of the reference sweep. Large (two descent paths): keep it
// on the heap. Releases what it holds when it goes.
struct KeyIndex {
  RootTable roots;
  NodePool pool;
  int32_t keysizes[kKeySizeCount] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64};
  BuildState build;
  PathStack sweep_path;     // the reference sweep's path

  KeyIndex() = default;
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  ~KeyIndex();
};

// Entry (k, s) of the root table.
inline NodeRef& root_entry(KeyIndex& index, int k, uint32_t s) {
  return index.roots.entries[(static_cast<uint64_t>(k) << index.roots.hashsize) + s];
}

// Node access (both modes; checked and counted in external mode).
[[nodiscard]] RunStatus read_node(KeyIndex& index, NodeRef ref, int n, KeyNode& node);
[[nodiscard]] RunStatus write_node(KeyIndex& index, NodeRef ref, int n, const KeyNode& node);
[[nodiscard]] RunStatus write_slot(KeyIndex& index, NodeRef ref, int n, int which, const uint8_t* image);
[[nodiscard]] RunStatus write_child(KeyIndex& index, NodeRef ref, int which, NodeRef child);

// Pool: free bytes now, and taking a node of `size` bytes (the caller has
// checked that size < free bytes).
inline uint64_t pool_free_bytes(const KeyIndex& index) { return index.pool.end - index.pool.pos; }
inline uint64_t pool_used_bytes(const KeyIndex& index) { return index.pool.pos - index.pool.base; }
inline NodeRef take_node(KeyIndex& index, uint64_t size) {
  NodeRef ref = index.pool.pos;
  index.pool.pos += size;
  return ref;
}

// Outcome of a descent for key K in one tree.
struct DescentResult {
  bool found = false;
  NodeRef node = 0;        // found: the node holding K; absent: the leaf where K belongs
  int which = 0;           // found: the slot (0 or 1) holding K
  uint32_t comparisons = 0;  // key comparisons made (one or two per visited node)
  RunStatus status;        // too_deep, or a swap-file failure: the rest is then meaningless
};

// Descends from `root` (not 0) for the n key bytes at `key` by the descent
// rule: slot0 > K: branch 0; equal: found; slot0 < K with slot1 empty: branch 1;
// else slot1 > K: branch 1, equal: found, less: branch 2; a zero child ends the
// descent at a leaf. Pushes (node, branch) for every node where a branch is
// taken (so the top of the path is the leaf when K is absent). On return
// `node` holds a copy of the last node read.
DescentResult descend(KeyIndex& index, NodeRef root, int n, const uint8_t* key, KeyNode& node, PathStack& path);

// Storage set-up, used by the build. Return false when memory is refused.
bool allocate_root_table(KeyIndex& index, int32_t hashsize);
bool allocate_memory_pool(KeyIndex& index, uint64_t capacity);
// Creates the swap file (header, then a node area of zeros, C bytes in all),
// printing its lines through `reporter`; with `uncached`, stretches of nodes
// built in memory are written past the file cache where the system can.
[[nodiscard]] RunStatus create_swap_pool(KeyIndex& index, uint64_t capacity, Reporter& reporter,
                                         bool uncached = true);
// Makes the pool's `size` bytes from `from` zero again (uncounted): nodes
// taken back must read as fresh ones when they are taken again. Waits for
// the stretches on their way to the swap file first.
[[nodiscard]] RunStatus clear_nodes(KeyIndex& index, NodeRef from, uint64_t size);
// External mode: holds the nodes that `keys` more keys of size n may take
// (one node per key at most, and no more than the pool's free bytes) in
// memory, from the pool's next free node on, when that bound is no more than
// a quarter of `memory_room` bytes; the build then takes no node outside
// them until close_node_window(). False (and nothing changed) otherwise, and
// in internal mode.
bool open_node_window(KeyIndex& index, uint64_t keys, int n, uint64_t memory_room);
// Writes the nodes taken in the window into the swap file, or starts that
// write, and closes it (nothing when none is open; its memory is kept for
// later windows until the build ends); a failed write, this window's or an
// earlier one's, is a swap_file failure. Counted reads and writes are those
// of the node accesses alone.
[[nodiscard]] RunStatus close_node_window(KeyIndex& index);
// Waits until every closed window's nodes are in the swap file (nothing in
// internal mode); a failed write is a swap_file failure. Before any other
// access of the nodes after a window, and before the build's outcome.
[[nodiscard]] RunStatus flush_swap_pool(KeyIndex& index);

// Frees the root table and the memory pool, closes the swap file (left on
// disk, with its last contents) and returns the index to its empty state.
void release_key_storage(KeyIndex& index);

}  // namespace tarvolisk
