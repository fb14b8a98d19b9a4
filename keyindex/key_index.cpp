#include "keyindex/key_index.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keyindex/key_hash.h"
#include "keyindex/key_tree.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "util/number_format.h"
#include "util/reporter.h"

namespace tarvolisk {

namespace {

// How many positions ahead the main loop hashes, and its ring of slots.
constexpr uint64_t kAhead = 16;
constexpr uint64_t kAheadRing = 32;

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Every cache line of the node at `ref` (in memory) of key size n.
inline void prefetch_node(NodeRef ref, int n) {
  const uintptr_t last = (static_cast<uintptr_t>(ref) + node_size(n) - 1) & ~uintptr_t{63};
  for (uintptr_t line = static_cast<uintptr_t>(ref) & ~uintptr_t{63}; line <= last; line += 64)
    prefetch(reinterpret_cast<const void*>(line));
}

// Hands a block of lines to the reporter's log, which takes it whole or not at
// all (the log is a by-product: the build goes on without it).
void log_block(BuildState& build, const std::string& block) {
  if (build.reporter->active() && !build.reporter->record_index_log(block)) build.log_failed = true;
}

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void add_line(std::string& block, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  block += line;
}

// Console output of the build, through its reporter (which may show nothing).
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void say(BuildState& build, const char* format, ...) {
  if (!build.reporter->active()) return;
  va_list arguments;
  va_start(arguments, format);
  build.reporter->vprint(format, arguments);
  va_end(arguments);
}
void say_line(BuildState& build, const char* text) { say(build, "%s\n", text); }

const char* plain(BuildState& build, uint64_t value, int buffer) { return format_plain(value, build.text[buffer]); }
const char* padded(BuildState& build, uint64_t value, int buffer, int from) {
  return format_padded(value, build.text[buffer]) + from;
}

// The pool cannot give a node: the failure block in the log (when there is
// one), then the failure. The word-count line is left out when an inner node
// was being split.
RunStatus fail_pool(KeyIndex& index, const RunSettings& settings, bool word_count_line) {
  BuildState& build = index.build;
  const RunStatus failure = run_failed(RunFailure::pool_full);
  // A silent build keeps no log; a grouped key size is inserted again in
  // input order, whose failure is the one logged.
  if (!build.reporter->active() || build.grouped) return failure;
  std::string block;
  if (word_count_line)
    add_line(block, "Word count: %s of them %s distinct\n", plain(build, build.words, 0),
             plain(build, build.distinct, 1));
  add_line(block, "Allocated memory: %s bytes\n", plain(build, index.pool.capacity, 0));
  add_line(block, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n", plain(build, build.attempts, 0));
  add_line(block, "Used value for third parameter in KB: %lu\n", static_cast<unsigned long>(settings.treesize));
  block += "Grimbolton: Failure! Increment 'Memory for B-trees'!\n\n";
  log_block(build, block);
  return failure;
}

// Takes a node of `size` bytes into *ref when it is less than the free bytes.
RunStatus take_checked(KeyIndex& index, const RunSettings& settings, uint64_t size, bool word_count_line,
                       NodeRef* ref) {
  index.build.free_seen = pool_free_bytes(index);
  if (index.build.free_seen <= size) return fail_pool(index, settings, word_count_line);
  *ref = take_node(index, size);
  return run_ok();
}

// Inserts the key whose slot image is `key` into the tree of root entry `entry`.
RunStatus insert_key(KeyIndex& index, const RunSettings& settings, NodeRef& entry, int n, const KeySlot& key) {
  BuildState& build = index.build;
  const uint64_t size = node_size(n);
  if (entry == 0) {
    NodeRef fresh = 0;
    TARVOLISK_TRY(take_checked(index, settings, size, true, &fresh));
    TARVOLISK_TRY(write_slot(index, fresh, n, 0, key.bytes));
    entry = fresh;
    ++index.roots.rooted;
    ++build.distinct;
    return run_ok();
  }

  KeyNode node;
  PathStack& path = build.path;
  path.clear();
  const DescentResult descent = descend(index, entry, n, key.key(), node, path);
  TARVOLISK_TRY(descent.status);
  build.attempts += descent.comparisons;
  --build.attempts;
  if (descent.found) {
    // Written back whole and unchanged: through a swap file that is a counted
    // write; in memory it changes nothing.
    if (index.pool.treetype == kTreeTypeExternal) TARVOLISK_TRY(write_node(index, descent.node, n, node));
    return run_ok();
  }

  NodeRef leaf;
  int branch;
  path.pop(&leaf, &branch);
  TARVOLISK_TRY(read_node(index, leaf, n, node));
  ++build.distinct;

  const uint64_t slot_bytes = slot_size(n);
  if (!node.slot_used(n, 1)) {
    if (branch == 0) {
      node.set_slot(n, 1, node.slot(n, 0));
      node.set_slot(n, 0, key.bytes);
      TARVOLISK_TRY(write_node(index, leaf, n, node));
    } else {
      TARVOLISK_TRY(write_slot(index, leaf, n, 1, key.bytes));
    }
    return run_ok();
  }

  // Leaf split: L keeps the lowest key, R takes the highest, the middle one rises.
  NodeRef right = 0;
  TARVOLISK_TRY(take_checked(index, settings, size, true, &right));
  KeySlot separator;
  KeySlot right_key;
  if (branch == 0) {
    std::memcpy(separator.bytes, node.slot(n, 0), slot_bytes);
    std::memcpy(right_key.bytes, node.slot(n, 1), slot_bytes);
    node.set_slot(n, 0, key.bytes);
  } else if (branch == 1) {
    std::memcpy(separator.bytes, key.bytes, slot_bytes);
    std::memcpy(right_key.bytes, node.slot(n, 1), slot_bytes);
  } else {
    std::memcpy(separator.bytes, node.slot(n, 1), slot_bytes);
    std::memcpy(right_key.bytes, key.bytes, slot_bytes);
  }
  node.clear_slot_length(n, 1);
  TARVOLISK_TRY(write_node(index, leaf, n, node));
  TARVOLISK_TRY(write_slot(index, right, n, 0, right_key.bytes));
  NodeRef split = leaf;

  // Carry (separator, right) upward from the split node.
  KeyNode upper;
  for (;;) {
    if (path.empty()) {
      NodeRef root = 0;
      TARVOLISK_TRY(take_checked(index, settings, size, true, &root));
      TARVOLISK_TRY(write_slot(index, root, n, 0, separator.bytes));
      TARVOLISK_TRY(write_child(index, root, 0, split));
      TARVOLISK_TRY(write_child(index, root, 1, right));
      entry = root;
      return run_ok();
    }
    NodeRef parent;
    path.pop(&parent, &branch);
    TARVOLISK_TRY(read_node(index, parent, n, node));
    if (!node.slot_used(n, 1)) {
      if (branch == 0) {
        node.set_slot(n, 1, node.slot(n, 0));
        node.set_slot(n, 0, separator.bytes);
        node.set_child(2, node.child(1));
        node.set_child(1, right);
      } else {
        node.set_slot(n, 1, separator.bytes);
        node.set_child(2, right);
      }
      TARVOLISK_TRY(write_node(index, parent, n, node));
      return run_ok();
    }

    // Inner split: the parent keeps its left part, U takes the right part.
    NodeRef fresh = 0;
    TARVOLISK_TRY(take_checked(index, settings, size, false, &fresh));
    upper.clear();
    KeySlot rising;
    if (branch == 0) {
      std::memcpy(rising.bytes, node.slot(n, 0), slot_bytes);
      node.set_slot(n, 0, separator.bytes);
      upper.set_slot(n, 0, node.slot(n, 1));
      upper.set_child(0, node.child(1));
      upper.set_child(1, node.child(2));
      node.set_child(1, right);
    } else if (branch == 1) {
      std::memcpy(rising.bytes, separator.bytes, slot_bytes);
      upper.set_slot(n, 0, node.slot(n, 1));
      upper.set_child(0, right);
      upper.set_child(1, node.child(2));
    } else {
      std::memcpy(rising.bytes, node.slot(n, 1), slot_bytes);
      upper.set_slot(n, 0, separator.bytes);
      upper.set_child(0, node.child(2));
      upper.set_child(1, right);
    }
    node.clear_slot_length(n, 1);
    TARVOLISK_TRY(write_node(index, parent, n, node));
    TARVOLISK_TRY(write_node(index, fresh, n, upper));
    std::memcpy(separator.bytes, rising.bytes, slot_bytes);
    right = fresh;
    split = parent;
  }
}

// One key size's keys as one pass sees them.
struct KeyRun {
  int k = 0;              // key-size index
  int n = 0;              // key size
  int32_t hashsize = 0;   // H
  int32_t passbits = 0;   // B
  uint64_t pass = 0;      // the pass: slots whose top H - B bits are this
};

// The keys at the positions at(0), at(1), ... at(count - 1), in increasing
// order: each is counted as a word, and those whose slot belongs to the pass
// are inserted.
template <class PositionAt>
RunStatus insert_positions(KeyIndex& index, const RunSettings& settings, const uint8_t* input, const KeyRun& run,
                           uint64_t count, PositionAt at) {
  BuildState& build = index.build;
  const int k = run.k;
  const int n = run.n;
  const auto in_pass = [&run](uint32_t slot) { return (static_cast<uint64_t>(slot) >> run.passbits) == run.pass; };
  // Root nodes are fetched early where they lie in memory: in the pool, or
  // in the swap file's window or mapping (where a reference is an offset).
  const uint64_t node_base = index.pool.swap.hint_base();
  const bool prefetch_nodes = index.pool.treetype != kTreeTypeExternal || node_base != 0;
  // Slots are hashed kAhead positions early so that the root entries (and
  // the root nodes) are on their way into the cache when their keys come up;
  // the keys are still inserted strictly in order. The key bytes are fetched
  // a ring further ahead (the positions of a group lie far apart).
  uint32_t ahead[kAheadRing];
  for (uint64_t j = 0; j < count && j < kAhead; ++j) {
    ahead[j] = key_hash_bits(input + at(j), n, run.hashsize);
    if (in_pass(ahead[j])) prefetch(&root_entry(index, k, ahead[j]));
  }
  KeySlot key;
  for (uint64_t j = 0; j < count; ++j) {
    if (j + kAheadRing < count) {
      const uint8_t* bytes = input + at(j + kAheadRing);
      prefetch(bytes);
      prefetch(bytes + n - 1);
    }
    if (j + kAhead < count) {
      const uint32_t later = key_hash_bits(input + at(j + kAhead), n, run.hashsize);
      ahead[(j + kAhead) % kAheadRing] = later;
      if (in_pass(later)) prefetch(&root_entry(index, k, later));
    }
    if (prefetch_nodes && j + kAhead / 2 < count) {
      const uint32_t soon = ahead[(j + kAhead / 2) % kAheadRing];
      const NodeRef root = in_pass(soon) ? root_entry(index, k, soon) : 0;
      if (root != 0) prefetch_node(node_base + root, n);
    }
    const uint32_t slot = ahead[j % kAheadRing];
    ++build.words;
    if (!in_pass(slot)) continue;
    key.compose(input + at(j), n);
    TARVOLISK_TRY(insert_key(index, settings, root_entry(index, k, slot), n, key));
  }
  return run_ok();
}

// `insert` (the insertion of at most `keys` keys of size n), with the nodes
// it takes held in a window of memory where that fits in `memory_room`
// (external mode): they lie together from the pool's next free node on, as
// a key size's or a group's nodes do. The window is on its way to the file
// (build_key_index waits for it before it returns); without one the nodes
// are changed in the file itself, once the windows before are there.
template <class Insert>
RunStatus in_node_window(KeyIndex& index, uint64_t keys, int n, uint64_t memory_room, Insert insert) {
  const bool windowed = open_node_window(index, keys, n, memory_room);
  if (windowed) {
    ++index.build.windows;
  } else {
    TARVOLISK_TRY(flush_swap_pool(index));
  }
  const RunStatus inserted = insert();
  if (windowed) TARVOLISK_TRY(close_node_window(index));
  return inserted;
}

// A key size's keys in 2^bits groups of trees: the positions sorted by group
// (a stable counting sort into `order`, one entry per position), then each
// group's keys in input order. The swap file lets go of each group's nodes
// when the group is done: no later key size touches them.
template <class Position>
RunStatus insert_grouped(KeyIndex& index, const RunSettings& settings, const uint8_t* input, const KeyRun& run,
                         uint64_t positions, int32_t bits, Position* order, uint64_t memory_room) {
  const int32_t shift = run.hashsize - bits;
  const uint64_t groups = uint64_t{1} << bits;
  std::vector<uint64_t> starts(groups + 1, 0);
  for (uint64_t i = 0; i < positions; ++i) ++starts[(key_hash_bits(input + i, run.n, run.hashsize) >> shift) + 1];
  for (uint64_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
  std::vector<uint64_t> next(starts.begin(), starts.end() - 1);
  for (uint64_t i = 0; i < positions; ++i)
    order[next[key_hash_bits(input + i, run.n, run.hashsize) >> shift]++] = static_cast<Position>(i);
  for (uint64_t g = 0; g < groups; ++g) {
    const NodeRef first = index.pool.pos;
    const Position* group = order + starts[g];
    const uint64_t count = starts[g + 1] - starts[g];
    TARVOLISK_TRY(in_node_window(index, count, run.n, memory_room, [&] {
      return insert_positions(index, settings, input, run, count,
                              [group](uint64_t j) { return static_cast<uint64_t>(group[j]); });
    }));
    if (index.pool.treetype == kTreeTypeExternal) index.pool.swap.let_go(first, index.pool.pos - first);
  }
  return run_ok();
}

// What a key size changes, as it was at its start.
struct KeySizeStart {
  uint64_t words, distinct, attempts, reads, writes, pos, rooted, free_seen;
};

KeySizeStart key_size_start(const KeyIndex& index) {
  const BuildState& build = index.build;
  return {build.words,       build.distinct, build.attempts,     index.pool.reads,
          index.pool.writes, index.pool.pos, index.roots.rooted, build.free_seen};
}

// Takes back all that key-size index k did since `start`: its trees, its
// nodes (zero again, as fresh nodes must be) and the counters.
RunStatus undo_key_size(KeyIndex& index, int k, const KeySizeStart& start) {
  std::memset(&root_entry(index, k, 0), 0, sizeof(NodeRef) << index.roots.hashsize);
  TARVOLISK_TRY(clear_nodes(index, start.pos, index.pool.pos - start.pos));
  BuildState& build = index.build;
  build.words = start.words;
  build.distinct = start.distinct;
  build.attempts = start.attempts;
  build.free_seen = start.free_seen;
  index.pool.reads = start.reads;
  index.pool.writes = start.writes;
  index.pool.pos = start.pos;
  index.roots.rooted = start.rooted;
  return run_ok();
}

// The node bytes that one group may span: a part of the memory free, so that
// the pages being changed stay in memory and are written back about once.
constexpr uint64_t kMinGroupSpan = uint64_t{64} << 20;
constexpr uint64_t kMaxGroupSpan = uint64_t{1} << 30;
constexpr int32_t kMaxGroupBits = 12;

}  // namespace

int32_t chosen_group_bits(uint64_t positions, int n, uint64_t pool_free, int32_t hashsize, uint64_t position_bytes,
                          uint64_t memory_free) {
  const uint64_t size = node_size(n);
  const uint64_t may_take = positions > pool_free / size ? pool_free : positions * size;
  const uint64_t span = std::clamp(memory_free / 16, kMinGroupSpan, kMaxGroupSpan);
  if (position_bytes == 0 || positions > memory_free / 4 / position_bytes) return 0;
  int32_t bits = 0;
  while (bits < hashsize && bits < kMaxGroupBits && (span << bits) < may_take) ++bits;
  return bits;
}

namespace {

// "bytes", "KB" or "MB" form of one hash pool's size (8 x 2^H bytes).
void print_hash_layout(BuildState& build, int32_t hashsize, bool external_mode) {
  const uint64_t pool_bytes = uint64_t{8} << hashsize;
  const char* unit = "bytes";
  uint64_t shown = pool_bytes;
  if (hashsize >= 17) {
    unit = "MB";
    shown = pool_bytes >> 20;
  } else if (hashsize >= 7) {
    unit = "KB";
    shown = pool_bytes / 1024;
  }
  say(build, "Grimbolton: In this revision %s%s %d-way hash is used which results in %d x %s %s "
      "B-Trees of order 3.\n",
      plain(build, shown, 0), unit, kKeySizeCount, kKeySizeCount, plain(build, uint64_t{1} << hashsize, 1),
      external_mode ? "external" : "internal");
}

uint64_t elapsed_seconds(int64_t start) {
  const int64_t elapsed = platform::wall_seconds() - start;
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

}  // namespace

KeyIndex::~KeyIndex() { release_key_index(*this); }

void release_key_index(KeyIndex& index) {
  release_key_storage(index);
  BuildState& build = index.build;
  build.log_failed = false;
  build.words = 0;
  build.distinct = 0;
  build.attempts = 0;
  build.free_seen = 0;
  build.grouped = false;
  std::fill(std::begin(build.group_bits), std::end(build.group_bits), 0);
  build.windows = 0;
}

void release_key_memory(KeyIndex& index) {
  platform::free_zeroed(index.roots.block);
  index.roots = RootTable{};
  platform::free_zeroed(index.pool.block);
  index.pool.block = nullptr;
  index.pool.swap.release_window_memory();
  index.pool.swap.unmap();
}

KeyIndexStats key_index_stats(const KeyIndex& index) {
  KeyIndexStats stats;
  stats.words = index.build.words;
  stats.distinct = index.build.distinct;
  stats.attempts = index.build.attempts;
  stats.reads = index.pool.reads;
  stats.writes = index.pool.writes;
  stats.used_bytes = index.pool.pos - index.pool.base;
  stats.rooted = index.roots.rooted;
  std::copy(std::begin(index.build.group_bits), std::end(index.build.group_bits), stats.group_bits);
  stats.windows = index.build.windows;
  stats.uncached_bytes = index.pool.swap.uncached_bytes();
  return stats;
}

namespace {

RunStatus build_steps(KeyIndex& index, const RunSettings& settings, const uint8_t* input, uint64_t length,
                      Reporter& reporter, const BuildLayout& layout) {
  release_key_index(index);
  BuildState& build = index.build;
  // The reporter is the build's only while it runs.
  struct ReporterScope {
    BuildState& build;
    ~ReporterScope() { build.reporter = nullptr; }
  } scope{build};
  build.reporter = &reporter;

  int32_t hashsize = settings.hashsize;
  if (hashsize < 0) hashsize = 0;
  if (hashsize > kMaxHashSize) hashsize = kMaxHashSize;
  int32_t passbits = settings.passhashsize;
  if (passbits < 0) passbits = 0;
  if (passbits > hashsize) passbits = hashsize;
  const uint64_t treesize = settings.treesize > 0 ? static_cast<uint64_t>(settings.treesize) : 0;
  const bool external_mode = settings.treetype == kTreeTypeExternal;
  const uint64_t passes = uint64_t{1} << (hashsize - passbits);

  for (int k = 0; k < kKeySizeCount; ++k) {
    const int32_t n = settings.keysizes[k];
    if (n < 1 || n > kMaxKeyBytes) return run_failed(RunFailure::key_size, nullptr, static_cast<uint64_t>(n));
    index.keysizes[k] = n;
  }

  say(build, "Grimbolton: Memory pool for B-tress is %s MB.\n", plain(build, treesize, 0));
  print_hash_layout(build, hashsize, external_mode);
  if (passes == 1) {
    say(build, "Grimbolton: In this revision, %s pass is to be executed.\n", plain(build, passes, 0));
  } else {
    say(build, "Grimbolton: In this revision, %s passes are to be executed.\n", plain(build, passes, 0));
  }

  // A silent build keeps no log (and the failure block is then not written).
  if (reporter.active() && !reporter.open_index_log()) return run_failed(RunFailure::log_file);

  const uint64_t root_bytes = (static_cast<uint64_t>(kKeySizeCount) << hashsize) * sizeof(NodeRef);
  say(build, "Grimbolton: Allocating HASH memory %s bytes ... ", plain(build, root_bytes + 65, 0));
  reporter.flush();
  if (!allocate_root_table(index, hashsize)) return run_failed(RunFailure::memory);
  say_line(build, "OK");

  if (external_mode) {
    TARVOLISK_TRY(create_swap_pool(index, (treesize << 20) + kSwapHeaderBytes, reporter, layout.uncached_writes));
  } else {
    const uint64_t capacity = (treesize << 20) + 79;
    say(build, "Grimbolton: Allocating memory for B-tress %llu MB ... ",
        static_cast<unsigned long long>((capacity >> 20) + 1));
    reporter.flush();
    if (!allocate_memory_pool(index, capacity)) return run_failed(RunFailure::memory);
    say_line(build, "OK");
  }

  log_block(build, "Grimbolton report:\n");
  say(build, "Grimbolton: Size of input file: %s\n", plain(build, length, 0));
  say(build, "\n");
  const int64_t start = platform::wall_seconds();

  // Groups come into question with one pass in external mode (or when asked for).
  const bool choose_groups = layout.group_bits == BuildLayout::kChoose && passes == 1 && external_mode;
  const uint64_t memory_free = choose_groups ? platform::memory_room().bytes : 0;
  // The memory a window of nodes may take (see open_node_window): asked at
  // every key size, as the file's cache grows with the build.
  uint64_t window_room = 0;
  const bool wide_positions = length > UINT32_MAX;
  const uint64_t position_bytes = wide_positions ? sizeof(uint64_t) : sizeof(uint32_t);
  // The sort's order of positions, taken at the first grouped key size.
  struct Order {
    void* pages = nullptr;
    uint64_t bytes = 0;
    ~Order() { platform::unmap_pages(pages, bytes); }
  } order;
  for (int k = 0; k < kKeySizeCount; ++k) {
    const int n = index.keysizes[k];
    build.free_seen = pool_free_bytes(index);
    const uint64_t positions = length >= static_cast<uint64_t>(n) ? length - n + 1 : 0;
    if (external_mode && positions != 0)
      window_room = layout.window_memory != BuildLayout::kFromSystem ? layout.window_memory
                                                                     : platform::memory_room().bytes;
    int32_t group_bits = 0;
    if (passes == 1 && positions != 0) {
      if (choose_groups)
        group_bits = chosen_group_bits(positions, n, pool_free_bytes(index), hashsize, position_bytes, memory_free);
      else if (layout.group_bits > 0) group_bits = std::min(layout.group_bits, hashsize);
    }
    if (group_bits > 0 && order.pages == nullptr) {
      order.bytes = length * position_bytes;
      order.pages = platform::map_pages(order.bytes);
      if (order.pages == nullptr) order.bytes = 0;
    }
    if (order.pages == nullptr) group_bits = 0;
    for (uint64_t pass = 0; pass < passes; ++pass) {
      say(build,
          "Grimbolton: Inserting keys/BBs of order %s into B-trees, free RAM in B-tree pool is "
          "%s MB; Pass #%s of %llu ... %s",
          padded(build, static_cast<uint64_t>(n), 0, 23), padded(build, build.free_seen >> 20, 1, 16),
          padded(build, pass + 1, 2, 23), static_cast<unsigned long long>(passes),
          pass + 1 < passes ? "\r" : "");
      reporter.flush();
      const KeyRun run{k, n, hashsize, passbits, pass};
      if (group_bits > 0) {
        const KeySizeStart at_start = key_size_start(index);
        build.grouped = true;
        const RunStatus grouped =
            wide_positions
                ? insert_grouped(index, settings, input, run, positions, group_bits,
                                 static_cast<uint64_t*>(order.pages), window_room)
                : insert_grouped(index, settings, input, run, positions, group_bits,
                                 static_cast<uint32_t*>(order.pages), window_room);
        build.grouped = false;
        if (grouped.ok()) continue;
        if (grouped.failure != RunFailure::pool_full && grouped.failure != RunFailure::too_deep) return grouped;
        // Again in input order, to fail at the key that fails there.
        TARVOLISK_TRY(undo_key_size(index, k, at_start));
        group_bits = 0;
      }
      TARVOLISK_TRY(in_node_window(index, positions, n, window_room, [&] {
        return insert_positions(index, settings, input, run, positions, [](uint64_t i) { return i; });
      }));
    }
    build.group_bits[k] = group_bits;
    say(build, "DONE; %s B-trees have been rooted so far.\n", padded(build, index.roots.rooted, 0, 12));
  }
  say(build, "\n");
  // The memory the nodes were built in goes back before the encoding, once
  // they are in the file.
  if (external_mode) {
    TARVOLISK_TRY(flush_swap_pool(index));
    index.pool.swap.release_window_memory();
  }

  const uint64_t elapsed = elapsed_seconds(start);
  const uint64_t snips =
      static_cast<uint64_t>(static_cast<double>(build.words) / static_cast<double>(elapsed + 1));
  say(build, "Grimbolton: Total Searches-n-Inserts Per Second: %s SNIPS\n", plain(build, snips, 0));
  const uint64_t used = pool_used_bytes(index);
  // An empty input has no ratio to show: 0.
  const uint64_t ratio = length != 0 ? (used + 1) / length : 0;
  say(build, "Grimbolton: RAM needed to house B-trees (relative to the file being ripped): %sN = %sMB\n",
      plain(build, ratio, 0), plain(build, ((used + 1) >> 20) + 1, 1));
  if (external_mode) {
    const uint64_t io_elapsed = elapsed_seconds(start);
    const uint64_t operations = index.pool.reads + index.pool.writes;
    const uint64_t iops = static_cast<uint64_t>(static_cast<double>(operations) /
                                                static_cast<double>(io_elapsed + 1));
    say(build,
        "Grimbolton: Total IOPS for %s 'freads' and %s 'fwrites' (of packets %d bytes long) "
        "during loading traversing all orders: %s IOPS\n",
        plain(build, index.pool.reads, 0), plain(build, index.pool.writes, 1), kMaxNodeBytes,
        plain(build, iops, 2));
  }
  say(build, "\n");
  if (build.log_failed) say(build, "Grimbolton: Can't write file %s; its lines of this run are left out.\n", kIndexLogName);
  reporter.flush();
  return run_ok();
}

}  // namespace

RunStatus build_key_index(KeyIndex& index, const RunSettings& settings, const uint8_t* input, uint64_t length,
                          Reporter& reporter, const BuildLayout& layout) {
  const RunStatus built = build_steps(index, settings, input, length, reporter, layout);
  // Whatever the outcome, the swap file holds every stretch of nodes that was
  // built before it returns; a failed write outweighs the outcome.
  if (index.pool.treetype == kTreeTypeExternal) TARVOLISK_TRY(flush_swap_pool(index));
  return built;
}

}  // namespace tarvolisk
