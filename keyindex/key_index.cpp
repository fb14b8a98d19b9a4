#include "keyindex/key_index.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "driver/run_settings.h"
#include "keyindex/key_hash.h"
#include "keyindex/key_tree.h"
#include "platform/platform.h"
#include "util/number_format.h"

namespace tarvolisk {

namespace {

constexpr char kLogName[] = "Grimbolton.LOG";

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

// State of the build: its counters, its log and its three text buffers.
struct Build {
  uint64_t words = 0;
  uint64_t distinct = 0;
  uint64_t attempts = 0;
  uint64_t free_seen = 0;  // free bytes at the latest check
  std::FILE* log = nullptr;
  int64_t log_start = -1;  // length of the log before this build wrote to it
  NumberText text[3];
  PathStack path;
};

Build build;

// Flushes the log; lines that a full disk cut off are taken out again (the log
// is a by-product: the build goes on without them). True when all was written.
bool flush_log() {
  if (std::fflush(build.log) == 0 && std::ferror(build.log) == 0) return true;
  std::error_code ec;
  if (build.log_start >= 0) std::filesystem::resize_file(kLogName, static_cast<uintmax_t>(build.log_start), ec);
  std::clearerr(build.log);
  return false;
}

// Console output of the build; nothing in quiet mode.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char* format, ...) {
  if (run_reporting.quiet) return;
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}
void say_line(const char* text) {
  if (!run_reporting.quiet) std::puts(text);
}

const char* plain(uint64_t value, int buffer) { return format_plain(value, build.text[buffer]); }
const char* padded(uint64_t value, int buffer, int from) {
  return format_padded(value, build.text[buffer]) + from;
}

[[noreturn]] void fail_memory() {
  report_failure(RunFailure::memory);
  std::puts("\nGrimbolton: Needed memory allocation denied!\n");
  std::fflush(stdout);
  std::exit(kExitIndexFailure);
}

// The pool cannot give a node: console line, failure block in the log, status 7.
// The word-count line is left out when an inner node was being split.
[[noreturn]] void fail_pool(bool word_count_line) {
  report_failure(RunFailure::pool_full);
  std::puts("\nGrimbolton: Failure! Increment 'Memory for B-trees'!");
  std::fflush(stdout);
  if (build.log == nullptr) std::exit(kExitIndexFailure);  // quiet mode: no log
  if (word_count_line) {
    std::fprintf(build.log, "Word count: %s of them %s distinct\n", plain(build.words, 0),
                 plain(build.distinct, 1));
  }
  std::fprintf(build.log, "Allocated memory: %s bytes\n", plain(key_index.pool.capacity, 0));
  std::fprintf(build.log, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
               plain(build.attempts, 0));
  std::fprintf(build.log, "Used value for third parameter in KB: %lu\n",
               static_cast<unsigned long>(run_settings.treesize));
  std::fputs("Grimbolton: Failure! Increment 'Memory for B-trees'!\n\n", build.log);
  flush_log();
  std::exit(kExitIndexFailure);
}

// Takes a node of `size` bytes, which must be less than the free bytes.
NodeRef take_checked(uint64_t size, bool word_count_line) {
  build.free_seen = pool_free_bytes();
  if (build.free_seen <= size) fail_pool(word_count_line);
  return take_node(size);
}

// Inserts the key whose slot image is `key` into the tree of root entry `entry`.
void insert_key(NodeRef& entry, int n, const KeySlot& key) {
  const uint64_t size = node_size(n);
  if (entry == 0) {
    const NodeRef fresh = take_checked(size, true);
    write_slot(fresh, n, 0, key.bytes);
    entry = fresh;
    ++key_index.roots.rooted;
    ++build.distinct;
    return;
  }

  KeyNode node;
  PathStack& path = build.path;
  path.clear();
  const DescentResult descent = descend(entry, n, key.key(), node, path);
  build.attempts += descent.comparisons;
  --build.attempts;
  if (descent.found) {
    // Written back whole and unchanged: through a swap file that is a counted
    // write; in memory it changes nothing.
    if (key_index.pool.treetype == kTreeTypeExternal) write_node(descent.node, n, node);
    return;
  }

  NodeRef leaf;
  int branch;
  path.pop(&leaf, &branch);
  read_node(leaf, n, node);
  ++build.distinct;

  const uint64_t slot_bytes = slot_size(n);
  if (!node.slot_used(n, 1)) {
    if (branch == 0) {
      node.set_slot(n, 1, node.slot(n, 0));
      node.set_slot(n, 0, key.bytes);
      write_node(leaf, n, node);
    } else {
      write_slot(leaf, n, 1, key.bytes);
    }
    return;
  }

  // Leaf split: L keeps the lowest key, R takes the highest, the middle one rises.
  NodeRef right = take_checked(size, true);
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
  write_node(leaf, n, node);
  write_slot(right, n, 0, right_key.bytes);
  NodeRef split = leaf;

  // Carry (separator, right) upward from the split node.
  KeyNode upper;
  for (;;) {
    if (path.empty()) {
      const NodeRef root = take_checked(size, true);
      write_slot(root, n, 0, separator.bytes);
      write_child(root, 0, split);
      write_child(root, 1, right);
      entry = root;
      return;
    }
    NodeRef parent;
    path.pop(&parent, &branch);
    read_node(parent, n, node);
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
      write_node(parent, n, node);
      return;
    }

    // Inner split: the parent keeps its left part, U takes the right part.
    const NodeRef fresh = take_checked(size, false);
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
    write_node(parent, n, node);
    write_node(fresh, n, upper);
    std::memcpy(separator.bytes, rising.bytes, slot_bytes);
    right = fresh;
    split = parent;
  }
}

// "bytes", "KB" or "MB" form of one hash pool's size (8 x 2^H bytes).
void print_hash_layout(int32_t hashsize, bool external_mode) {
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
  say("Grimbolton: In this revision %s%s %d-way hash is used which results in %d x %s %s "
      "B-Trees of order 3.\n",
      plain(shown, 0), unit, kKeySizeCount, kKeySizeCount, plain(uint64_t{1} << hashsize, 1),
      external_mode ? "external" : "internal");
}

uint64_t elapsed_seconds() {
  const int64_t elapsed = platform::wall_seconds() - run_state.starttime;
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

}  // namespace

void release_key_index() {
  release_key_storage();
  if (build.log != nullptr) std::fclose(build.log);
  build.log = nullptr;
  build.words = 0;
  build.distinct = 0;
  build.attempts = 0;
  build.free_seen = 0;
}

KeyIndexStats key_index_stats() {
  KeyIndexStats stats;
  stats.words = build.words;
  stats.distinct = build.distinct;
  stats.attempts = build.attempts;
  stats.reads = key_index.pool.reads;
  stats.writes = key_index.pool.writes;
  stats.used_bytes = key_index.pool.pos - key_index.pool.base;
  stats.rooted = key_index.roots.rooted;
  return stats;
}

void build_key_index(const uint8_t* input, uint64_t length) {
  release_key_index();

  const RunSettings& settings = run_settings;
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
    if (n < 1 || n > kMaxKeyBytes) {
      report_failure(RunFailure::key_size);
      std::printf("Grimbolton: Failure! Key size %d is outside 1..%d.\n", n, kMaxKeyBytes);
      std::fflush(stdout);
      std::exit(kExitIndexFailure);
    }
    key_index.keysizes[k] = n;
  }

  say("Grimbolton: Memory pool for B-tress is %s MB.\n", plain(treesize, 0));
  print_hash_layout(hashsize, external_mode);
  if (passes == 1) {
    say("Grimbolton: In this revision, %s pass is to be executed.\n", plain(passes, 0));
  } else {
    say("Grimbolton: In this revision, %s passes are to be executed.\n", plain(passes, 0));
  }

  // Quiet mode keeps no log (and the failure block is then not written).
  if (!run_reporting.quiet) build.log = platform::open_file(kLogName, "a+");
  if (build.log == nullptr && !run_reporting.quiet) {
    report_failure(RunFailure::log_file);
    std::printf("Grimbolton: Can't open file %s.\n", kLogName);
    std::fflush(stdout);
    std::exit(kExitIndexFailure);
  }
  build.log_start = -1;
  if (build.log != nullptr && platform::seek64(build.log, 0, SEEK_END) == 0)
    build.log_start = platform::tell64(build.log);

  const uint64_t root_bytes = (static_cast<uint64_t>(kKeySizeCount) << hashsize) * sizeof(NodeRef);
  say("Grimbolton: Allocating HASH memory %s bytes ... ", plain(root_bytes + 65, 0));
  std::fflush(stdout);
  if (!allocate_root_table(hashsize)) fail_memory();
  say_line("OK");

  if (external_mode) {
    create_swap_pool((treesize << 20) + kSwapHeaderBytes);
  } else {
    const uint64_t capacity = (treesize << 20) + 79;
    say("Grimbolton: Allocating memory for B-tress %llu MB ... ",
        static_cast<unsigned long long>((capacity >> 20) + 1));
    std::fflush(stdout);
    if (!allocate_memory_pool(capacity)) fail_memory();
    say_line("OK");
  }

  if (build.log != nullptr) std::fputs("Grimbolton report:\n", build.log);
  say("Grimbolton: Size of input file: %s\n", plain(length, 0));
  say("\n");
  run_state.starttime = platform::wall_seconds();

  // Root nodes are fetched early where they lie in memory: in the pool, or
  // in the mapped swap file (where a reference is an offset).
  const uint64_t node_base = reinterpret_cast<uintptr_t>(key_index.pool.swap.data());
  const bool prefetch_nodes = !external_mode || node_base != 0;
  KeySlot key;
  for (int k = 0; k < kKeySizeCount; ++k) {
    const int n = key_index.keysizes[k];
    build.free_seen = pool_free_bytes();
    const uint64_t positions = length >= static_cast<uint64_t>(n) ? length - n + 1 : 0;
    for (uint64_t pass = 0; pass < passes; ++pass) {
      say(
          "Grimbolton: Inserting keys/BBs of order %s into B-trees, free RAM in B-tree pool is "
          "%s MB; Pass #%s of %llu ... %s",
          padded(static_cast<uint64_t>(n), 0, 23), padded(build.free_seen >> 20, 1, 16),
          padded(pass + 1, 2, 23), static_cast<unsigned long long>(passes),
          pass + 1 < passes ? "\r" : "");
      std::fflush(stdout);
      // Slots are hashed kAhead positions early so that the root entries
      // (and, in memory, the root nodes) are on their way into the cache when
      // their keys come up; the keys are still inserted strictly in order.
      uint32_t ahead[kAheadRing];
      for (uint64_t j = 0; j < positions && j < kAhead; ++j) {
        ahead[j] = key_hash_bits(input + j, n, hashsize);
        if ((static_cast<uint64_t>(ahead[j]) >> passbits) == pass) prefetch(&root_entry(k, ahead[j]));
      }
      for (uint64_t i = 0; i < positions; ++i) {
        if (i + kAhead < positions) {
          const uint32_t later = key_hash_bits(input + i + kAhead, n, hashsize);
          ahead[(i + kAhead) % kAheadRing] = later;
          if ((static_cast<uint64_t>(later) >> passbits) == pass) prefetch(&root_entry(k, later));
        }
        if (prefetch_nodes && i + kAhead / 2 < positions) {
          const uint32_t soon = ahead[(i + kAhead / 2) % kAheadRing];
          const NodeRef root = (static_cast<uint64_t>(soon) >> passbits) == pass ? root_entry(k, soon) : 0;
          if (root != 0) prefetch_node(node_base + root, n);
        }
        const uint32_t slot = ahead[i % kAheadRing];
        ++build.words;
        if ((static_cast<uint64_t>(slot) >> passbits) != pass) continue;
        key.compose(input + i, n);
        insert_key(root_entry(k, slot), n, key);
      }
    }
    say("DONE; %s B-trees have been rooted so far.\n", padded(key_index.roots.rooted, 0, 12));
  }
  say("\n");

  const uint64_t elapsed = elapsed_seconds();
  const uint64_t snips =
      static_cast<uint64_t>(static_cast<double>(build.words) / static_cast<double>(elapsed + 1));
  say("Grimbolton: Total Searches-n-Inserts Per Second: %s SNIPS\n", plain(snips, 0));
  const uint64_t used = pool_used_bytes();
  // An empty input has no ratio to show: 0.
  const uint64_t ratio = length != 0 ? (used + 1) / length : 0;
  say("Grimbolton: RAM needed to house B-trees (relative to the file being ripped): %sN = %sMB\n",
      plain(ratio, 0), plain(((used + 1) >> 20) + 1, 1));
  if (external_mode) {
    flush_swap_pool();
    // The sweep that follows the build visits the nodes at random.
    key_index.pool.swap.expect_random_access();
    const uint64_t io_elapsed = elapsed_seconds();
    const uint64_t operations = key_index.pool.reads + key_index.pool.writes;
    const uint64_t iops = static_cast<uint64_t>(static_cast<double>(operations) /
                                                static_cast<double>(io_elapsed + 1));
    say(
        "Grimbolton: Total IOPS for %s 'freads' and %s 'fwrites' (of packets %d bytes long) "
        "during loading traversing all orders: %s IOPS\n",
        plain(key_index.pool.reads, 0), plain(key_index.pool.writes, 1), kMaxNodeBytes,
        plain(iops, 2));
  }
  say("\n");
  if (build.log != nullptr && !flush_log())
    say("Grimbolton: Can't write file %s; its lines of this run are left out.\n", kLogName);
  std::fflush(stdout);
}

}  // namespace tarvolisk
