// LZSSE2 optimal-parse compressor.
//
// Match finder: a 20-bit hash of 3 bytes selects a binary tree of earlier
// positions (one node per position in a 64 Ki ring, ordered by the bytes that
// follow each position; every insertion re-roots the tree at the new position).
// At each position the walk visits at most 2^level nodes within 65,535 bytes and
// keeps one match, the longest (later visited wins ties); offsets of 16 and less
// are capped at the offset. The fixed candidate 32 bytes back is tried last.
// The walk is a chain of dependent loads (node, then the candidate's bytes), so
// it is kept lean: 4-byte nodes whose links are 16-bit distances, the order of
// two strings from one 8-byte comparison, no budget count where the budget
// exceeds the window, and the walk in a function of its own (registers).
//
// Parse: arrival records (cost in bits, predecessor, offset) filled forward:
// literal 12 bits, literal pair 20, match 20 + 4 per further 15 bytes. Only a
// strictly cheaper arrival replaces a set one, and a pair only ever fills an
// unset record. Then the cheapest path is traced back and written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lzsse2/lzsse2.h"
#include "lzsse2/lzsse2_internal.h"

namespace tarvolisk::lzsse2_detail {
namespace {

constexpr unsigned kHashBits = 20;
constexpr size_t kHashSize = size_t(1) << kHashBits;
constexpr size_t kTreeSize = 65536;  // one node per position, ring of 64 Ki
constexpr size_t kTreeMask = kTreeSize - 1;
constexpr int64_t kWindow = 65535;   // farthest offset
constexpr size_t kMinInput = 32;     // shorter inputs are stored
constexpr size_t kTail = 16;         // raw bytes at the end of every stream
constexpr unsigned kMaxLevel = 17;
constexpr size_t kRootAhead = 16;  // the root of this later search is fetched ahead

constexpr uint64_t kLiteralCost = 12;
constexpr uint64_t kPairCost = 20;
constexpr uint64_t kMatchCost = 20;

// A tree node: its two links as distances back from the node's own position (a
// child is always older than its parent); 0 is no link. A child more than
// kWindow back is out of reach for every later search too, so such a link is
// stored as 0. Four bytes a node keep the whole ring (256 KiB) close to the core.
struct Node {
  uint16_t link[2];  // [0]: the smaller subtree, [1]: the larger one
};

// The link from `owner` to `child` (child < owner, or none).
inline uint16_t link_to(size_t owner, size_t child) {
  const size_t d = owner - child;
  return d <= size_t(kWindow) ? uint16_t(d) : uint16_t(0);
}

template <class Pos>
struct Arrival {
  uint64_t cost;  // bits so far; after the back-trace: the next position on the path
  Pos from;
  uint32_t offset;
};

inline uint32_t hash3(const uint8_t* p) {
  return (uint32_t(p[0]) * (4013u * 4013u) + uint32_t(p[1]) * 4013u + uint32_t(p[2])) & (kHashSize - 1);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the common prefix of a and b, known to be at least `from`, at most
// `limit`; a_less tells whether a's byte is the smaller one where they differ
// (meaningless when the result is limit). Bytes are compared 8 at a time: the
// byte order of the first difference is that of the two words read big-endian.
inline size_t compare_from(const uint8_t* a, const uint8_t* b, size_t from, size_t limit, bool& a_less) {
  size_t m = from;
  while (m + 8 <= limit) {
    const uint64_t x = load64(a + m), y = load64(b + m);
    if (x != y) {
      a_less = __builtin_bswap64(x) < __builtin_bswap64(y);
      return m + (size_t(__builtin_ctzll(x ^ y)) >> 3);
    }
    m += 8;
  }
  while (m < limit && a[m] == b[m]) ++m;
  a_less = m < limit && a[m] < b[m];
  return m;
}

// Length of the common prefix of a and b, known to be at least `from`, at most `limit`.
inline size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t from, size_t limit) {
  bool unused;
  return compare_from(a, b, from, limit, unused);
}

// Number of bytes from a equal to a[0], at most limit (limit >= 1).
inline size_t run_length(const uint8_t* a, size_t limit) {
  const uint64_t pattern = 0x0101010101010101ull * a[0];
  size_t m = 0;
  while (m + 8 <= limit) {
    const uint64_t x = load64(a + m) ^ pattern;
    if (x != 0) return m + (size_t(unsigned(__builtin_ctzll(x))) >> 3);
    m += 8;
  }
  while (m < limit && a[m] == a[0]) ++m;
  return m;
}

// Number of bytes before end equal to b (end[-1], end[-2], ...), at most limit.
inline size_t run_length_back(const uint8_t* end, uint8_t b, size_t limit) {
  const uint64_t pattern = 0x0101010101010101ull * b;
  size_t n = 0;
  while (n + 8 <= limit) {
    const uint64_t x = load64(end - n - 8) ^ pattern;
    if (x != 0) return n + (size_t(unsigned(__builtin_clzll(x))) >> 3);
    n += 8;
  }
  while (n < limit && end[-1 - std::ptrdiff_t(n)] == b) ++n;
  return n;
}

struct Match {
  size_t length;  // 0: none
  size_t offset;
};

inline uint64_t match_cost(size_t length) { return kMatchCost + 4 * uint64_t((length - 1) / 15); }

}  // namespace

// The state: hash roots, tree ring and arrival records, in one of two widths.
struct StateBase {
  size_t capacity;
  bool wide;
  bool shortcuts = true;  // the exact shortcuts against quadratic work in runs
};

}  // namespace tarvolisk::lzsse2_detail

struct LZSSE2_OptimalParseState : tarvolisk::lzsse2_detail::StateBase {
  void* roots;     // Pos[kHashSize]
  void* tree;      // Node[kTreeSize]
  void* arrivals;  // Arrival<Pos>[capacity]
};

namespace tarvolisk::lzsse2_detail {
namespace {

template <class Pos>
class Compressor {
 public:
  Compressor(LZSSE2_OptimalParseState& s, const uint8_t* in, size_t n)
      : roots_(static_cast<Pos*>(s.roots)),
        tree_(static_cast<Node*>(s.tree)),
        arr_(static_cast<Arrival<Pos>*>(s.arrivals)),
        in_(in),
        n_(n),
        end_(n - kTail),
        shortcuts_(s.shortcuts) {}

  // Writes the stream into out (room for n bytes); returns its length, or 0 to store.
  size_t run(uint8_t* out, unsigned level) {
    budget_ = size_t(1) << level;
    std::memset(roots_, 0xFF, sizeof(Pos) * kHashSize);  // every root -1
    for (size_t p = 0; p < 3; ++p) search(p);
    forward(level);
    if (arr_[end_].cost + 256 > 8 * uint64_t(n_)) return 0;
    trace_back();
    return emit(out);
  }

 private:
  // Inserts position p into its tree and returns its match (see the file comment).
  // For the walk at here (to_end bytes to the end) that has just visited cur (at
  // distance d, common prefix m, way `less`) and goes on to cur - 1: how many of
  // cur - 1, cur - 2, ... it would pass as described in find. run_k: the run
  // length of here[0], worked out on the first call of a walk.
  [[gnu::noinline]] size_t run_steps(const uint8_t* here, size_t to_end, size_t cur, size_t m, size_t d, bool less,
                                     size_t& run_k) const {
    if (run_k == 0) run_k = run_length(here, to_end);
    const uint8_t b = here[0];
    const unsigned far = less ? 0 : 1;  // the link the walk follows
    // How far: cur - i must stay within the window and start with fewer than
    // k b's, the bytes before cur must be b's, and every link a step of one.
    size_t limit = m + 1 < run_k ? run_k - m - 1 : 0;
    if (limit > size_t(kWindow) - d) limit = size_t(kWindow) - d;
    if (limit > cur) limit = cur;
    const size_t n = run_length_back(in_ + cur, b, limit);
    // The links, four nodes (16 bytes) at a time where the ring does not wrap.
    const uint64_t field = far ? 0xFFFF0000FFFF0000ull : 0x0000FFFF0000FFFFull;
    const uint64_t ones = far ? 0x0001000000010000ull : 0x0000000100000001ull;
    size_t i = 0;
    for (;;) {
      const size_t slot = (cur - i) & kTreeMask;
      if (i + 4 <= n && slot >= 3) {
        uint64_t v0, v1;
        std::memcpy(&v0, &tree_[slot - 3], 8);
        std::memcpy(&v1, &tree_[slot - 1], 8);
        if ((v0 & field) == ones && (v1 & field) == ones) {
          i += 4;
          continue;
        }
      }
      if (i < n && tree_[slot].link[far] == 1) {
        ++i;
        continue;
      }
      break;
    }
    return i;
  }

  // Budgeted: whether the budget can run out. A walk only goes to older
  // positions, so it visits at most kWindow nodes: from a budget of 2^16 on
  // it never does, and the walk need not count.
  template <bool Budgeted>
  [[gnu::noinline]] Match find(size_t p) {
    const size_t to_end = end_ - p;
    // What the previous position learnt bounds two prefix lengths here from below
    // (a common prefix of p-1 and c-1 of m bytes gives one of p and c of m-1):
    // in runs and short periods this keeps the comparisons from being quadratic.
    const bool follows = shortcuts_ && p == last_p_ + 1;
    last_p_ = p;
    Match best{0, 0};
    size_t best_length = 3;

    Pos* root = &roots_[hash3(in_ + p)];
    const Pos root_pos = *root;
    *root = Pos(p);
    // The walk: cur is the candidate, valid while p - cur <= kWindow (a root of -1
    // or an older one ends the walk at once).
    size_t cur = size_t(root_pos);
    bool live = root_pos >= 0 && p - cur <= size_t(kWindow);
    Node& node = tree_[p & kTreeMask];
    // The two pending links, [0] for the smaller side, [1] for the larger: where
    // the next candidate of that side goes, the position owning that link, and
    // the prefix length known on that side.
    uint16_t* pending[2] = {&node.link[0], &node.link[1]};
    size_t owner[2] = {p, p};
    size_t side_known[2] = {0, 0};
    const uint8_t* here = in_ + p;

    size_t first_known = 0;  // for the first candidate
    if (follows && int64_t(root_pos) == first_cur_ + 1 && first_length_ > 0) first_known = first_length_ - 1;
    first_cur_ = -2;
    first_length_ = 0;
    if (!live) {
      *pending[0] = 0;
      *pending[1] = 0;
    } else {
      bool less;
      size_t m = compare_from(here, in_ + cur, first_known, to_end, less);
      first_cur_ = int64_t(cur);
      first_length_ = m;
      size_t step = 0, predicted = 0;  // the last step down, and where the same step leads
      size_t run_k = 0;                // run length of p's first byte (up to to_end), once needed
      for (size_t visits = budget_;;) {
        const size_t d = p - cur;
        const size_t cap = (d <= 16 && d < to_end) ? d : to_end;
        const size_t t = m < cap ? m : cap;
        if (t >= best_length) {
          best_length = t;
          best = {t, d};
        }
        Node& cn = tree_[cur & kTreeMask];
        if (m == to_end) {  // cur leaves the tree, its subtrees take its place
          const Node below = cn;
          *pending[0] = below.link[0] == 0 ? uint16_t(0) : link_to(owner[0], cur - below.link[0]);
          *pending[1] = below.link[1] == 0 ? uint16_t(0) : link_to(owner[1], cur - below.link[1]);
          break;
        }
        // The next comparison starts from what was known before this one: a lower
        // bound all the same (they only grow), and it does not wait for this one.
        const size_t from = side_known[0] < side_known[1] ? side_known[0] : side_known[1];
        size_t next;
        if (less) {  // cur goes to the larger side, the walk on into its smaller subtree
          *pending[1] = uint16_t(owner[1] - cur);
          pending[1] = &cn.link[0];
          owner[1] = cur;
          side_known[1] = m;
          next = cn.link[0];
        } else {
          *pending[0] = uint16_t(owner[0] - cur);
          pending[0] = &cn.link[1];
          owner[0] = cur;
          side_known[0] = m;
          next = cn.link[1];
        }
        if ((Budgeted && --visits == 0) || next == 0 || d + next > size_t(kWindow)) {
          *pending[0] = 0;
          *pending[1] = 0;
          break;
        }
        // Down through an earlier run of p's first byte b, one position at a time:
        // with p starting with k b's and cur with m < k b's and then another byte,
        // cur - i starts with m + i b's and then that byte, so (while m + i < k)
        // its common prefix with p is m + i and the way goes on the same side.
        // Visiting those candidates one by one rewrites each link as it was and
        // makes each the best in turn (d > 16 here): only the last one counts.
        if (!Budgeted && shortcuts_ && next == 1 && d >= 16 && in_[cur - 1] == here[0] && here[m] == here[0]) {
          const size_t i = run_steps(here, to_end, cur, m, d, less, run_k);
          if (i > 1) {  // the generic step visits the last one, coming from the one before
            cur -= i;
            m += i;
            const unsigned near = less ? 1 : 0;  // the side cur goes to, the link it follows
            pending[near] = &tree_[(cur + 1) & kTreeMask].link[near ^ 1];
            owner[near] = cur + 1;
            step = 1;
            predicted = cur - 1;
            asm("" : "+r"(predicted));
            continue;
          }
        }
        // Through an earlier run or period the walk goes down by one same step many
        // times: taking the position computed ahead when the step repeats lets the
        // next loads start before this node's link has arrived.
        if (next == step) {
          cur = predicted;
        } else {
          cur -= next;
          step = next;
        }
        predicted = cur - step;
        asm("" : "+r"(predicted));  // keep it a value of its own, not cur - next
        m = compare_from(here, in_ + cur, from, to_end, less);
      }
    }

    if (p >= 32) {
      const size_t known = follows && back32_length_ > 0 ? back32_length_ - 1 : 0;
      size_t m = common_prefix(here, here - 32, known, to_end);
      back32_length_ = m;
      if (m >= best_length) best = {m, 32};
    } else {
      back32_length_ = 0;
    }
    return best;
  }

  Match search(size_t p) { return budget_ > size_t(kWindow) ? find<false>(p) : find<true>(p); }

  void set(size_t q, uint64_t cost, size_t from, uint32_t offset) {
    arr_[q].cost = cost;
    arr_[q].from = Pos(from);
    arr_[q].offset = offset;
  }

  void forward(unsigned level) {
    size_t frontier = 3;
    dom_reach_ = 0;
    set(3, 24, 3, 0);
    for (size_t p = 3; p < end_; ++p) {
      const uint64_t c = arr_[p].cost;
      if (p + 1 > frontier || c + kLiteralCost < arr_[p + 1].cost) {
        set(p + 1, c + kLiteralCost, p, 0);
        if (p + 1 > frontier) frontier = p + 1;
      }
      if (p == end_ - 1) continue;
      if (p + 2 > frontier) {
        set(p + 2, c + kPairCost, p, 0);
        frontier = p + 2;
      }
      // The root table is too large for the cache: fetch a later search's root.
      if (p + kRootAhead < end_) __builtin_prefetch(&roots_[hash3(in_ + p + kRootAhead)], 1);
      const Match mt = search(p);
      if (mt.length == 0) continue;
      const uint32_t off = uint32_t(mt.offset);
      // An earlier match from s reaching at least as far as p + 3: its arrivals
      // (or cheaper ones) are in place up to its reach, and from p they cost no
      // less when c - c(s) >= 4 * ceil((p - s) / 15). Only the lengths beyond its
      // reach can then improve anything (this keeps long runs from being quadratic).
      size_t length = 3;
      const bool dominated = shortcuts_ && dom_reach_ >= p + 3 && c >= dom_cost_ &&
                             c - dom_cost_ >= 4 * uint64_t((p - dom_pos_ + 14) / 15);
      if (dominated) length = dom_reach_ - p + 1;
      if (p + mt.length > dom_reach_) {
        dom_pos_ = p;
        dom_cost_ = c;
        dom_reach_ = p + mt.length;
      }
      // Lengths up to len in runs of equal cost (15 lengths per continuation nibble).
      while (length <= mt.length) {
        const uint64_t cost = c + match_cost(length);
        size_t run_end = ((length - 1) / 15 + 1) * 15;  // last length of this cost
        if (run_end > mt.length) run_end = mt.length;
        size_t q = p + length;
        const size_t q_end = p + run_end;
        for (; q <= q_end && q <= frontier; ++q)
          if (cost < arr_[q].cost) set(q, cost, p, off);
        for (; q <= q_end; ++q) set(q, cost, p, off);
        if (q_end > frontier) frontier = q_end;
        length = run_end + 1;
      }
      if (level < kMaxLevel && mt.length > 128) p += mt.length - 2;  // next p = p + len - 1
    }
  }

  // Turns the predecessor chain ending at end_ into forward links (in .cost).
  void trace_back() {
    size_t q = end_;
    arr_[q].cost = 0;
    while (q != 3) {
      size_t p = size_t(arr_[q].from);
      arr_[p].cost = q;
      q = p;
    }
  }

  size_t emit(uint8_t* out) {
    std::memcpy(out, in_, 3);
    size_t pos = 3;
    size_t block = 0;
    unsigned used = 32;  // nibbles used in the current block; 32 makes the first reservation
    // Reserves a zeroed block at the current end when the current one is full; the
    // zeroing makes the stream independent of what out held.
    auto reserve_if_full = [&] {
      if (used < 32) return false;
      block = pos;
      std::memset(out + block, 0, 16);
      pos += 16;
      used = 0;
      return true;
    };
    auto nibble = [&](unsigned v) {
      out[block + used / 2] |= uint8_t(v << (4 * (used & 1)));
      ++used;
    };
    reserve_if_full();

    bool nop_block = false;  // last nibble: a 0 continuation opening a fresh block
    size_t prev_offset = 3;
    for (size_t p = 3; p != end_;) {
      const size_t q = size_t(arr_[p].cost);
      const size_t d = q - p;
      nop_block = false;
      reserve_if_full();
      if (d <= 2) {
        nibble(unsigned(d - 1));
        for (size_t i = 0; i < d; ++i) out[pos++] = in_[p + i] ^ in_[p + i - prev_offset];
      } else {
        const size_t off = arr_[q].offset;
        const size_t w = off ^ prev_offset;
        out[pos++] = uint8_t(w);
        out[pos++] = uint8_t(w >> 8);
        prev_offset = off;
        if (d <= 15) {
          nibble(unsigned(d - 1));
        } else {
          nibble(15);
          for (size_t r = d - 16;; r -= 15) {
            const bool fresh = reserve_if_full();
            const unsigned v = r >= 15 ? 15u : unsigned(r);
            nibble(v);
            if (v < 15) {
              nop_block = fresh && v == 0;
              break;
            }
          }
        }
      }
      p = q;
    }
    if (nop_block) pos -= 16;  // the decoder stops before that block
    std::memcpy(out + pos, in_ + n_ - kTail, kTail);
    return pos + kTail;
  }

  Pos* roots_;
  Node* tree_;
  Arrival<Pos>* arr_;
  const uint8_t* in_;
  size_t n_;
  size_t end_;
  size_t budget_ = 0;
  bool shortcuts_;
  size_t dom_pos_ = 0;  // the match reaching farthest so far: its position,
  uint64_t dom_cost_ = 0;  // the arrival cost there, and its end
  size_t dom_reach_ = 0;
  size_t last_p_ = size_t(-2);  // position of the previous search
  int64_t first_cur_ = -2;      // its first candidate, and their common prefix
  size_t first_length_ = 0;
  size_t back32_length_ = 0;    // its common prefix with 32 bytes back
};

LZSSE2_OptimalParseState* make_state(size_t size, bool wide) {
  const size_t pos_size = wide ? 8 : 4;
  const size_t record = wide ? sizeof(Arrival<int64_t>) : sizeof(Arrival<int32_t>);
  if (size > (SIZE_MAX - 64) / record) return nullptr;
  auto* s = new (std::nothrow) LZSSE2_OptimalParseState;
  if (s == nullptr) return nullptr;
  s->capacity = size;
  s->wide = wide;
  s->roots = std::malloc(pos_size * kHashSize);
  s->tree = std::malloc(sizeof(Node) * kTreeSize);
  s->arrivals = std::malloc(record * (size + 1));
  if (s->roots == nullptr || s->tree == nullptr || s->arrivals == nullptr) {
    std::free(s->roots);
    std::free(s->tree);
    std::free(s->arrivals);
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace

LZSSE2_OptimalParseState* make_wide_state(size_t bufferSize) { return make_state(bufferSize, true); }

void set_shortcuts(LZSSE2_OptimalParseState* state, bool on) { state->shortcuts = on; }

}  // namespace tarvolisk::lzsse2_detail

using namespace tarvolisk::lzsse2_detail;

LZSSE2_OptimalParseState* LZSSE2_MakeOptimalParseState(size_t bufferSize) {
  return make_state(bufferSize, bufferSize >= kNarrowLimit);
}

void LZSSE2_FreeOptimalParseState(LZSSE2_OptimalParseState* state) {
  if (state == nullptr) return;
  std::free(state->roots);
  std::free(state->tree);
  std::free(state->arrivals);
  delete state;
}

size_t LZSSE2_CompressOptimalParse(LZSSE2_OptimalParseState* state, const void* input, size_t inputLength,
                                   void* output, size_t outputLength, unsigned int level) {
  if (state == nullptr || level > kMaxLevel) return 0;
  if (outputLength < inputLength || inputLength > state->capacity) return 0;
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  if (inputLength == 0) return 0;
  size_t length = 0;
  if (inputLength >= kMinInput) {
    length = state->wide ? Compressor<int64_t>(*state, in, inputLength).run(out, level)
                         : Compressor<int32_t>(*state, in, inputLength).run(out, level);
  }
  if (length == 0) {
    std::memcpy(out, in, inputLength);
    length = inputLength;
  }
  return length;
}
