#include "keyindex/key_tree.h"

#include "keyindex/key_hash.h"
#include "platform/file_safety.h"
#include "platform/platform.h"
#include "util/number_format.h"
#include "util/reporter.h"

namespace tarvolisk {

namespace {

RunStatus fail_swap(const char* what, uint64_t offset) { return run_failed(RunFailure::swap_file, what, offset); }

// Offsets beyond what a file position can hold come only from a damaged tree.
RunStatus check_offset(uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail_swap("position in", offset);
  return run_ok();
}

RunStatus swap_write(KeyIndex& index, uint64_t offset, const uint8_t* bytes, uint64_t size) {
  TARVOLISK_TRY(check_offset(offset));
  if (!index.pool.swap.write(offset, bytes, size)) return fail_swap("write", offset);
  ++index.pool.writes;
  return run_ok();
}

// A fault in the mapped swap file (see keyindex/swap_file.h). It cannot be
// returned from, so it ends the process as the program ends on a failed read
// or write of the swap file: the same line, status 7.
constexpr int kSwapFaultStatus = 7;
void swap_fault(bool writing, uint64_t offset) {
  std::printf("\nGrimbolton: Failure! Can't %s swap file '%s' at offset %llu.\n", writing ? "write" : "read",
              kSwapFileName, static_cast<unsigned long long>(offset));
  std::fflush(stdout);
  std::_Exit(kSwapFaultStatus);
}

inline uint8_t* node_address(NodeRef ref) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(ref));
}

inline bool external(const KeyIndex& index) { return index.pool.treetype == kTreeTypeExternal; }

}  // namespace

RunStatus read_node(KeyIndex& index, NodeRef ref, int n, KeyNode& node) {
  const uint64_t size = node_size(n);
  if (!external(index)) {
    std::memcpy(node.bytes, node_address(ref), size);
    return run_ok();
  }
  TARVOLISK_TRY(check_offset(ref));
  if (!index.pool.swap.read(ref, node.bytes, size)) return fail_swap("read", ref);
  ++index.pool.reads;
  return run_ok();
}

RunStatus write_node(KeyIndex& index, NodeRef ref, int n, const KeyNode& node) {
  if (!external(index)) {
    std::memcpy(node_address(ref), node.bytes, node_size(n));
    return run_ok();
  }
  return swap_write(index, ref, node.bytes, node_size(n));
}

RunStatus write_slot(KeyIndex& index, NodeRef ref, int n, int which, const uint8_t* image) {
  const NodeRef at = ref + slot_offset(n, which);
  if (!external(index)) {
    std::memcpy(node_address(at), image, slot_size(n));
    return run_ok();
  }
  return swap_write(index, at, image, slot_size(n));
}

RunStatus write_child(KeyIndex& index, NodeRef ref, int which, NodeRef child) {
  uint8_t field[8];
  store_le64(field, child);
  const NodeRef at = ref + child_offset(which);
  if (!external(index)) {
    std::memcpy(node_address(at), field, sizeof field);
    return run_ok();
  }
  return swap_write(index, at, field, sizeof field);
}

namespace {

// Big-endian loads: comparing them as integers is comparing the bytes in memcmp order.
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}

// compare_keys without a call (from 4 bytes on): whole 8-byte (or 4-byte) pieces,
// the last one ending at byte n and overlapping bytes already found equal.
inline int compare_inline(const uint8_t* a, const uint8_t* b, int n) {
  if (n < 4) return compare_keys(a, b, n);
  if (n < 8) {
    uint32_t x = load_be32(a), y = load_be32(b);
    if (x == y) x = load_be32(a + n - 4), y = load_be32(b + n - 4);
    return (x > y) - (x < y);
  }
  int i = 0;
  for (; i + 8 < n; i += 8) {
    const uint64_t x = load_be64(a + i), y = load_be64(b + i);
    if (x != y) return x > y ? 1 : -1;
  }
  const uint64_t x = load_be64(a + n - 8), y = load_be64(b + n - 8);
  return (x > y) - (x < y);
}

// The descent rule over nodes that `fetch(ref)` makes readable (where they
// lie in memory, or read into the node buffer; nullptr when it cannot be
// read). `taken(ref, branch)` is called for every node where a branch is
// taken, before its child is followed, and returns false to stop the walk
// there. On return `at` is the last node visited; `stopped` tells a walk that
// fetch or taken ended.
struct Walk {
  uint8_t* at = nullptr;
  NodeRef ref = 0;
  bool found = false;
  bool stopped = false;
  int which = 0;
  uint32_t comparisons = 0;
};

// kFetchFails: whether fetch can return nullptr (nodes in memory are always there).
template <bool kFetchFails, class Fetch, class Taken>
Walk walk_tree(NodeRef root, int n, const uint8_t* key, Fetch fetch, Taken taken) {
  Walk result;
  for (NodeRef ref = root;;) {
    uint8_t* at = fetch(ref);
    if (kFetchFails && at == nullptr) {
      result.stopped = true;
      return result;
    }
    result.at = at;
    result.ref = ref;
    int branch;
    const int first = compare_inline(at + slot_offset(n, 0) + 1, key, n);
    if (first > 0) {
      ++result.comparisons;
      branch = 0;
    } else if (first == 0) {
      ++result.comparisons;
      result.found = true;
      return result;
    } else if (at[slot_offset(n, 1)] == 0) {
      ++result.comparisons;
      branch = 1;
    } else {
      result.comparisons += 2;
      const int second = compare_inline(at + slot_offset(n, 1) + 1, key, n);
      if (second == 0) {
        result.found = true;
        result.which = 1;
        return result;
      }
      branch = second > 0 ? 1 : 2;
    }
    if (!taken(ref, branch)) {
      result.stopped = true;
      return result;
    }
    const NodeRef child = load_le64(at + child_offset(branch));
    if (child == 0) return result;
    ref = child;
  }
}

}  // namespace

DescentResult descend(KeyIndex& index, NodeRef root, int n, const uint8_t* key, KeyNode& node, PathStack& path) {
  const auto record = [&path](NodeRef ref, int branch) { return path.push(ref, branch); };
  Walk walk;
  DescentResult result;
  if (!external(index)) {
    // In memory the nodes are compared where they lie; only the last one is
    // copied into the node buffer.
    walk = walk_tree<false>(root, n, key, [](NodeRef ref) { return node_address(ref); }, record);
    if (walk.stopped) result.status = too_deep();
    std::memcpy(node.bytes, walk.at, node_size(n));
  } else {
    // Nodes of a mapped swap file are compared where they lie too: each one
    // visited is still one counted read.
    RunStatus read;
    walk = walk_tree<true>(root, n, key, [&index, n, &node, &read](NodeRef ref) -> uint8_t* {
      uint8_t* at = index.pool.swap.at(ref, node_size(n), false);
      if (at != nullptr) {
        ++index.pool.reads;
        return at;
      }
      read = read_node(index, ref, n, node);
      return read.ok() ? node.bytes : nullptr;
    }, record);
    if (walk.stopped) result.status = read.ok() ? too_deep() : read;
    if (walk.at != nullptr && walk.at != node.bytes) std::memcpy(node.bytes, walk.at, node_size(n));
  }
  result.found = walk.found;
  result.node = walk.ref;
  result.which = walk.which;
  result.comparisons = walk.comparisons;
  return result;
}

bool allocate_root_table(KeyIndex& index, int32_t hashsize) {
  RootTable& roots = index.roots;
  const uint64_t entries = static_cast<uint64_t>(kKeySizeCount) << hashsize;
  const uint64_t bytes = entries * sizeof(NodeRef);
  void* block = platform::alloc_zeroed(bytes + 65);
  if (block == nullptr) return false;
  // The start moves up to the next multiple of 64, by 1 to 64 bytes.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 64) & ~uintptr_t{63};
  roots.block = block;
  roots.entries = reinterpret_cast<NodeRef*>(start);
  roots.hashsize = hashsize;
  roots.entry_count = entries;
  roots.rooted = 0;
  return true;
}

bool allocate_memory_pool(KeyIndex& index, uint64_t capacity) {
  NodePool& pool = index.pool;
  void* block = platform::alloc_zeroed(capacity + 64);
  if (block == nullptr) return false;
  // The usable part starts on a 64-byte boundary and offers all C bytes.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 64) & ~uintptr_t{63};
  pool.treetype = kTreeTypeInternal;
  pool.capacity = capacity;
  pool.block = block;
  pool.swap = SwapFile{};
  pool.base = static_cast<uint64_t>(start);
  pool.pos = pool.base;
  pool.end = pool.base + capacity;
  pool.reads = 0;
  pool.writes = 0;
  return true;
}

RunStatus create_swap_pool(KeyIndex& index, uint64_t capacity, Reporter& reporter, bool uncached) {
  NodePool& pool = index.pool;
  // Locked before it is emptied: a second run in the same folder must not wipe
  // the nodes of the first.
  const platform::SwapOpen opened = pool.swap.open(kSwapFileName, swap_fault);
  if (opened == platform::SwapOpen::busy) return run_failed(RunFailure::swap_busy);
  if (opened != platform::SwapOpen::opened) return run_failed(RunFailure::swap_file);
  pool.treetype = kTreeTypeExternal;
  pool.capacity = capacity;
  pool.block = nullptr;
  pool.reads = 0;
  pool.writes = 0;

  NumberText text;
  reporter.print("Grimbolton: Allocating/ZEROing %s bytes swap file ... ", format_plain(capacity, text));
  reporter.flush();

  // The node area is made of zeros by extending the file where the file
  // system can, and by writing them out elsewhere; then the header.
  static const uint8_t header[kSwapHeaderBytes] = {'D', 'U', 'Z', 'O', 'R', 'U', 'D',
                                                   'E', 'V', 'U', 'R', 'U', 'V', 0x1A};
  uint64_t failed_at = 0;
  if (!pool.swap.create(capacity, header, sizeof header, &failed_at, SwapFile::Zeroing::reserve, uncached))
    return fail_swap("write", failed_at);
  // Creation writes are not counted.
  pool.writes = 0;
  pool.base = kSwapHeaderBytes;
  pool.pos = kSwapHeaderBytes;
  pool.end = capacity;
  reporter.print("OK\n");
  return run_ok();
}

RunStatus clear_nodes(KeyIndex& index, NodeRef from, uint64_t size) {
  if (size == 0) return run_ok();
  if (!external(index)) {
    std::memset(node_address(from), 0, size);
    return run_ok();
  }
  TARVOLISK_TRY(check_offset(from));
  TARVOLISK_TRY(flush_swap_pool(index));
  if (!index.pool.swap.zero(from, size)) return fail_swap("write", from);
  return run_ok();
}

bool open_node_window(KeyIndex& index, uint64_t keys, int n, uint64_t memory_room) {
  if (!external(index) || keys == 0) return false;
  const uint64_t size = node_size(n);
  const uint64_t free_bytes = pool_free_bytes(index);
  const uint64_t bound = keys > free_bytes / size ? free_bytes : keys * size;
  if (bound > memory_room / 4) return false;
  // Room for the largest nodes too: the later key sizes' windows fit.
  const uint64_t largest = keys > free_bytes / kMaxNodeBytes ? free_bytes : keys * kMaxNodeBytes;
  return index.pool.swap.open_window(index.pool.pos, bound, largest <= memory_room / 4 ? largest : bound,
                                     memory_room / 4);
}

RunStatus close_node_window(KeyIndex& index) {
  uint64_t failed_at = 0;
  if (!index.pool.swap.close_window(index.pool.pos, &failed_at)) return fail_swap("write", failed_at);
  return run_ok();
}

RunStatus flush_swap_pool(KeyIndex& index) {
  uint64_t failed_at = 0;
  if (external(index) && !index.pool.swap.finish_writes(&failed_at)) return fail_swap("write", failed_at);
  return run_ok();
}

void release_key_storage(KeyIndex& index) {
  RootTable& roots = index.roots;
  platform::free_zeroed(roots.block);
  roots = RootTable{};
  NodePool& pool = index.pool;
  platform::free_zeroed(pool.block);
  pool.swap.close();
  pool = NodePool{};
}

}  // namespace tarvolisk
