/*
 * Builds the key index under test and checks it against a second, much simpler construction of the
 * same trees. The fixture turns test settings into a real build, then one walker per root reads
 * the finished nodes back, checks them and writes each tree as a shape string. The model inserts
 * the same input windows into 2-3 trees held in vectors, writes shapes in the same encoding and
 * counts the expected accesses along the way. Both sides use key_hash_bits and node_size, so an
 * error in either would not show up as a difference between them.
 */
#include "key_index_model.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/console_reporter.h"
#include "driver/failure_exit.h"
#include "keyindex/index_settings.h"
#include "keyindex/key_hash.h"
#include "keyindex/key_index.h"
#include "keyindex/key_tree.h"

namespace tarvolisk::keyindex_test {

namespace fs = std::filesystem;

// The old directory is saved before the switch, because TearDown needs it to get back.
void IndexTest::SetUp() {
  saved_cwd_ = fs::current_path();
  fs::current_path(dir_.path());
}

void IndexTest::TearDown() {
  // The index is released while its working directory is still current. The process then leaves
  // that directory before dir_ is destroyed with the fixture.
  release_key_index(*index_);
  fs::current_path(saved_cwd_);
}

// Settings not copied here keep their defaults, among them the key sizes, which distinct_keys and
// model_build also take from a default RunSettings.
RunStatus IndexTest::build_uncaptured(const Bytes& input, const Settings& s) {
  RunSettings settings;
  settings.hashsize = s.hashsize;
  settings.passhashsize = s.passhashsize;
  settings.treesize = s.treesize;
  settings.treetype = s.treetype;
  BuildLayout layout;
  layout.group_bits = s.group_bits;
  layout.window_memory = s.window_memory;
  layout.uncached_writes = s.uncached_writes;
  ConsoleReporter console;
  return build_key_index(*index_, settings, input.data(), input.size(), console, layout);
}

void IndexTest::build_or_exit(const Bytes& input, const Settings& s) {
  if (const int status = report_failure(build_uncaptured(input, s))) std::exit(status);
}

std::string IndexTest::build_captured(const Bytes& input, const Settings& s, RunStatus* status) {
  ::testing::internal::CaptureStdout();
  *status = build_uncaptured(input, s);
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

std::string IndexTest::build(const Bytes& input, const Settings& s) {
  RunStatus status;
  std::string out = build_captured(input, s, &status);
  // An expectation rather than an assertion, so the captured output is still returned after a
  // failed build.
  EXPECT_TRUE(status.ok()) << "the build failed: " << static_cast<int>(status.failure);
  return out;
}

namespace {

// The length byte keeps shapes unambiguous even when a key contains a parenthesis: "ab" becomes
// the bytes 02 61 62.
std::string key_text(const uint8_t* key, int n) {
  std::string out;
  out.push_back(static_cast<char>(n));
  out.append(reinterpret_cast<const char*>(key), static_cast<size_t>(n));
  return out;
}

// Serves a single tree: seen and leaf_depth must start afresh at each root, while out gathers
// results over all trees. A key stored in two trees of one key size is still caught, through
// out->keys[k].
struct Walker {
  int k = 0;
  int n = 0;
  uint32_t slot = 0;
  bool lastseen_zero = true;
  int leaf_depth = -1;
  std::set<NodeRef> seen;
  IndexContents* out = nullptr;
  KeyIndex* index = nullptr;

  // Checks the subtree at `ref`, whose keys must lie strictly between lo and hi
  // (empty strings: unbounded), and returns its shape.
  std::string walk(NodeRef ref, const std::string& lo, const std::string& hi, int depth) {
    EXPECT_GE(ref, index->pool.base);
    EXPECT_LE(ref + node_size(n), index->pool.pos);
    // Failed expectations do not stop the walk, so the range is tested again to return before a
    // node outside the pool is read.
    if (ref < index->pool.base || ref + node_size(n) > index->pool.pos) return "?";
    EXPECT_TRUE(seen.insert(ref).second) << "node reached twice";
    EXPECT_LT(depth, 64);
    // Ends the recursion if child references form a loop. A sound tree cannot get here, since 64
    // full levels below it would take at least 2^64 - 1 nodes.
    if (depth >= 64) return "?";
    ++out->nodes;
    out->node_bytes += node_size(n);

    KeyNode node;
    EXPECT_TRUE(read_node(*index, ref, n, node).ok());
    const int used = node.slot_used(n, 1) ? 2 : 1;
    EXPECT_TRUE(node.slot_used(n, 0));
    std::string keys[2];
    for (int w = 0; w < used; ++w) {
      EXPECT_EQ(node.slot(n, w)[0], n);
      keys[w] = std::string(reinterpret_cast<const char*>(node.key(n, w)), n);
      if (lastseen_zero) {
        EXPECT_EQ(node.lastseen(n, w), 0u);
      }
      EXPECT_EQ(key_hash_bits(node.key(n, w), n, index->roots.hashsize), slot);
      EXPECT_TRUE(out->keys[k].insert(keys[w]).second) << "key stored twice";
    }
    // std::string compares bytes as unsigned, so 0x80 sorts after 0x7F. The model's string_view
    // keys follow the same order.
    EXPECT_TRUE(lo.empty() || lo < keys[0]);
    EXPECT_TRUE(used == 1 || keys[0] < keys[1]);
    EXPECT_TRUE(hi.empty() || keys[used - 1] < hi);

    std::string shape = "(";
    for (int w = 0; w < used; ++w) shape += key_text(node.key(n, w), n);
    // A zero first child marks a leaf, and then the other two must be zero as well.
    if (node.child(0) == 0) {
      EXPECT_EQ(node.child(1), 0u);
      EXPECT_EQ(node.child(2), 0u);
      if (leaf_depth < 0) leaf_depth = depth;
      EXPECT_EQ(depth, leaf_depth) << "leaves at different depths";
    } else {
      EXPECT_NE(node.child(1), 0u);
      shape += walk(node.child(0), lo, keys[0], depth + 1);
      if (used == 1) {
        // With one key only children 0 and 1 count. A leftover third reference is tallied, not
        // failed, and never followed.
        if (node.child(2) != 0) ++out->stale_child2;
        shape += walk(node.child(1), keys[0], hi, depth + 1);
      } else {
        EXPECT_NE(node.child(2), 0u);
        shape += walk(node.child(1), keys[0], keys[1], depth + 1);
        shape += walk(node.child(2), keys[1], hi, depth + 1);
      }
    }
    return shape + ")";
  }
};

// --- the model -----------------------------------------------------------

struct MNode {
  // Views into the input bytes, so the input must outlive the tree.
  std::vector<std::string_view> keys;
  // Indices into MTree::nodes rather than pointers, since that vector may move as it grows. Empty
  // for a leaf, otherwise one more than the keys.
  std::vector<int> kids;
};

struct MTree {
  std::vector<MNode> nodes;
  int root = -1;
};

std::string model_shape(const MTree& tree, int at) {
  const MNode& node = tree.nodes[at];
  std::string shape = "(";
  for (std::string_view key : node.keys) {
    shape.push_back(static_cast<char>(key.size()));
    shape.append(key);
  }
  for (int kid : node.kids) shape += model_shape(tree, kid);
  return shape + ")";
}

struct Model {
  ModelResult* r = nullptr;
  int k = 0;
  uint64_t pass = 0;
  uint64_t stop_after = 0;
  bool stopped = false;

  // Records a node being taken; returns false once the model has stopped.
  bool take(uint64_t size, bool inner) {
    // The snapshot precedes the insertion's remaining updates. For a tree's first key, distinct
    // does not yet include that key; for a split it does.
    TakeEvent e;
    e.size = size;
    e.inner_split = inner;
    e.words = r->words;
    e.distinct = r->distinct;
    e.attempts = r->attempts;
    e.k = k;
    e.pass = pass;
    r->takes.push_back(e);
    r->used += size;
    // With 40-byte nodes and a limit of 100, the third take reaches 120 and stops the model, yet
    // is still recorded.
    if (stop_after != 0 && r->used >= stop_after) stopped = true;
    return !stopped;
  }

  // Searches down to a leaf while remembering the path, then splits full nodes back up along it.
  // Every take comes before the change it pays for, so a stop can leave a split without its parent
  // updated.
  void insert(MTree& t, std::string_view key, uint64_t size) {
    if (t.root < 0) {
      if (!take(size, false)) return;
      t.nodes.push_back({{key}, {}});
      t.root = 0;
      r->writes += 1;  // one slot
      r->distinct += 1;
      return;
    }
    std::vector<std::pair<int, int>> path;
    uint64_t comparisons = 0;
    int at = t.root;
    for (;;) {
      r->reads += 1;
      const MNode& node = t.nodes[at];
      int branch;
      if (key < node.keys[0]) {
        comparisons += 1;
        branch = 0;
      } else if (key == node.keys[0]) {
        comparisons += 1;
        branch = -1;
      } else if (node.keys.size() == 1) {
        comparisons += 1;
        branch = 1;
      } else {
        // Passing the first key of a two-key node costs a second comparison, whether the key then
        // matches, goes between or goes right.
        comparisons += 2;
        branch = key < node.keys[1] ? 1 : key == node.keys[1] ? -1 : 2;
      }
      if (branch < 0) {
        r->writes += 1;  // the unchanged node
        // Attempts exclude the first comparison of a search: two nodes costing 2 and 1 add 2.
        r->attempts += comparisons - 1;
        r->found += 1;
        return;
      }
      path.push_back({at, branch});
      if (node.kids.empty()) break;
      at = node.kids[branch];
    }
    r->attempts += comparisons - 1;
    r->reads += 1;  // the leaf again
    r->distinct += 1;
    auto [leaf, b] = path.back();
    path.pop_back();
    if (t.nodes[leaf].keys.size() == 1) {
      r->leaf_room[b] += 1;
      t.nodes[leaf].keys.insert(t.nodes[leaf].keys.begin() + b, key);
      r->writes += 1;
      return;
    }
    if (!take(size, false)) return;
    r->leaf_split[b] += 1;
    r->writes += 2;  // the leaf, then the new node's slot
    // Adding c to a leaf holding b and d gives b, c, d: the leaf keeps b, the new node gets d and
    // c moves up as separator.
    std::vector<std::string_view> all = t.nodes[leaf].keys;
    all.insert(all.begin() + b, key);
    t.nodes[leaf].keys = {all[0]};
    t.nodes.push_back({{all[2]}, {}});
    int right = static_cast<int>(t.nodes.size()) - 1;
    std::string_view separator = all[1];
    int split = leaf;
    for (;;) {
      // An empty path means the node just split was the root, so the tree grows one level and all
      // leaves stay equally deep.
      if (path.empty()) {
        if (!take(size, false)) return;
        r->new_roots += 1;
        r->writes += 3;  // slot, child0, child1
        t.nodes.push_back({{separator}, {split, right}});
        t.root = static_cast<int>(t.nodes.size()) - 1;
        return;
      }
      auto [parent, pb] = path.back();
      path.pop_back();
      r->reads += 1;
      MNode& q = t.nodes[parent];
      if (q.keys.size() == 1) {
        r->parent_room[pb] += 1;
        // The new node goes directly right of the one that split. With key d and kids L, R, a
        // split of L at branch 0 with separator b gives keys b, d and kids L, right, R.
        q.keys.insert(q.keys.begin() + pb, separator);
        q.kids.insert(q.kids.begin() + pb + 1, right);
        r->writes += 1;
        return;
      }
      if (!take(size, true)) return;
      r->parent_split[pb] += 1;
      r->writes += 2;
      // Works on copies holding three keys and four kids, which are then shared out two kids to
      // each side. The reference q is not used after the push_back below, which may move the
      // nodes.
      std::vector<std::string_view> keys = q.keys;
      std::vector<int> kids = q.kids;
      keys.insert(keys.begin() + pb, separator);
      kids.insert(kids.begin() + pb + 1, right);
      q.keys = {keys[0]};
      q.kids = {kids[0], kids[1]};
      t.nodes.push_back({{keys[2]}, {kids[2], kids[3]}});
      right = static_cast<int>(t.nodes.size()) - 1;
      separator = keys[1];
      split = parent;
    }
  }
};

}  // namespace

IndexContents walk_index(KeyIndex& index, bool lastseen_zero) {
  IndexContents contents;
  // Held in 64 bits, as is the loop counter, so that 32 hash bits give 2^32 slots and the loop
  // still ends.
  const uint64_t per_size = uint64_t{1} << index.roots.hashsize;
  for (int k = 0; k < kKeySizeCount; ++k) {
    for (uint64_t s = 0; s < per_size; ++s) {
      const NodeRef root = root_entry(index, k, static_cast<uint32_t>(s));
      if (root == 0) continue;
      Walker walker;
      walker.index = &index;
      walker.k = k;
      walker.n = index.keysizes[k];
      walker.slot = static_cast<uint32_t>(s);
      walker.lastseen_zero = lastseen_zero;
      walker.out = &contents;
      contents.shapes[{k, static_cast<uint32_t>(s)}] = walker.walk(root, "", "", 0);
    }
  }
  return contents;
}

std::vector<std::set<std::string>> distinct_keys(const Bytes& input) {
  std::vector<std::set<std::string>> keys(kKeySizeCount);
  const RunSettings defaults;
  for (int k = 0; k < kKeySizeCount; ++k) {
    const size_t n = static_cast<size_t>(defaults.keysizes[k]);
    // Adding n to i, instead of subtracting it from the size, yields no keys for an input shorter
    // than n rather than wrapping around.
    for (size_t i = 0; i + n <= input.size(); ++i) {
      keys[k].insert(std::string(reinterpret_cast<const char*>(input.data() + i), n));
    }
  }
  return keys;
}

ModelResult model_build(const Bytes& input, const Settings& s, uint64_t stop_after_bytes) {
  ModelResult result;
  Model model;
  model.r = &result;
  model.stop_after = stop_after_bytes;
  const RunSettings defaults;
  // Requires hashsize to be at least passhashsize. With 12 and 10 there are 4 passes, and slot
  // 0xC05 belongs to pass 3, its top two bits.
  const uint64_t passes = uint64_t{1} << (s.hashsize - s.passhashsize);
  for (int k = 0; k < kKeySizeCount && !model.stopped; ++k) {
    const int n = defaults.keysizes[k];
    std::map<uint32_t, MTree> trees;
    const uint64_t used_before = result.used;
    for (uint64_t pass = 0; pass < passes && !model.stopped; ++pass) {
      model.k = k;
      model.pass = pass;
      for (size_t i = 0; i + n <= input.size() && !model.stopped; ++i) {
        const uint32_t slot = key_hash_bits(input.data() + i, n, s.hashsize);
        // Counted before the pass filter, so every pass counts all windows: 100 input bytes with
        // 8-byte keys give 93 words per pass, 372 over four passes.
        result.words += 1;
        if ((uint64_t{slot} >> s.passhashsize) != pass) continue;
        model.insert(trees[slot], std::string_view(reinterpret_cast<const char*>(input.data() + i), n),
                     node_size(n));
        if (passes == 1) result.bytes_after[k].push_back(result.used - used_before);
      }
    }
    for (const auto& [slot, tree] : trees) {
      // Shapes are left out whenever a stop was requested, and a tree whose first node was never
      // taken has no root to print.
      if (tree.root >= 0 && stop_after_bytes == 0) result.shapes[{k, slot}] = model_shape(tree, tree.root);
    }
  }
  return result;
}

void expect_same_counts(const KeyIndexStats& stats, const KeyIndexStats& expected) {
  EXPECT_EQ(stats.words, expected.words);
  EXPECT_EQ(stats.distinct, expected.distinct);
  EXPECT_EQ(stats.attempts, expected.attempts);
  EXPECT_EQ(stats.reads, expected.reads);
  EXPECT_EQ(stats.writes, expected.writes);
  EXPECT_EQ(stats.used_bytes, expected.used_bytes);
  EXPECT_EQ(stats.rooted, expected.rooted);
}

// Masks just the first occurrence and returns the text unchanged if either marker is missing. With
// prefix "took " and suffix " ms", "took 12 ms" becomes "took # ms"; what lies between is not
// checked to be a number.
std::string mask_number(std::string text, const std::string& prefix, const std::string& suffix) {
  const size_t start = text.find(prefix);
  if (start == std::string::npos) return text;
  const size_t from = start + prefix.size();
  const size_t to = text.find(suffix, from);
  if (to == std::string::npos) return text;
  std::string out(text, 0, from);
  out.push_back('#');
  out.append(text, to, std::string::npos);
  return out;
}

}  // namespace tarvolisk::keyindex_test
