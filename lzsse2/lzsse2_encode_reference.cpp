// LZSSE2 optimal-parse compressor in its first, plain form: the yardstick the
// tuned compressor of lzsse2_encode.cpp is checked against (tests and bench only;
// the program never calls it). Kept as it was; change it only to fix it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lzsse2/lzsse2_internal.h"

namespace tarvolisk::lzsse2_reference {
namespace {

constexpr unsigned kHashBits = 20;
constexpr size_t kHashSize = size_t(1) << kHashBits;
constexpr size_t kTreeSize = 65536;  // one node per position, ring of 64 Ki
constexpr int64_t kWindow = 65535;   // farthest offset
constexpr size_t kMinInput = 32;     // shorter inputs are stored
constexpr size_t kTail = 16;         // raw bytes at the end of every stream
constexpr unsigned kMaxLevel = 17;

constexpr uint64_t kLiteralCost = 12;
constexpr uint64_t kPairCost = 20;
constexpr uint64_t kMatchCost = 20;

template <class Pos>
struct Node {
  Pos smaller;
  Pos larger;
};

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

// Length of the common prefix of a and b, known to be at least `from`, at most `limit`.
inline size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t from, size_t limit) {
  size_t m = from;
  while (m + 8 <= limit) {
    uint64_t x = load64(a + m) ^ load64(b + m);
    if (x != 0) return m + (size_t(__builtin_ctzll(x)) >> 3);
    m += 8;
  }
  while (m < limit && a[m] == b[m]) ++m;
  return m;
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

struct ReferenceState : StateBase {
  void* roots;     // Pos[kHashSize]
  void* tree;      // Node<Pos>[kTreeSize]
  void* arrivals;  // Arrival<Pos>[capacity]
};

namespace {

template <class Pos>
class Compressor {
 public:
  Compressor(ReferenceState& s, const uint8_t* in, size_t n)
      : roots_(static_cast<Pos*>(s.roots)),
        tree_(static_cast<Node<Pos>*>(s.tree)),
        arr_(static_cast<Arrival<Pos>*>(s.arrivals)),
        in_(in),
        n_(n),
        end_(n - kTail),
        shortcuts_(s.shortcuts) {}

  // Writes the stream into out (room for n bytes); returns its length, or 0 to store.
  size_t run(uint8_t* out, unsigned level) {
    budget_ = size_t(1) << level;
    std::memset(roots_, 0xFF, sizeof(Pos) * kHashSize);  // every root -1
    for (size_t p = 0; p < 3; ++p) find(p);
    forward(level);
    if (arr_[end_].cost + 256 > 8 * uint64_t(n_)) return 0;
    trace_back();
    return emit(out);
  }

 private:
  // Inserts position p into its tree and returns its match (see the file comment).
  Match find(size_t p) {
    const size_t to_end = end_ - p;
    // What the previous position learnt bounds two prefix lengths here from below
    // (a common prefix of p-1 and c-1 of m bytes gives one of p and c of m-1):
    // in runs and short periods this keeps the comparisons from being quadratic.
    const bool follows = shortcuts_ && p == last_p_ + 1;
    last_p_ = p;
    const int64_t oldest = int64_t(p) > kWindow ? int64_t(p) - kWindow : 0;
    Match best{0, 0};
    size_t best_length = 3;

    Pos* root = &roots_[hash3(in_ + p)];
    int64_t cur = int64_t(*root);
    *root = Pos(p);
    Node<Pos>& node = tree_[p & (kTreeSize - 1)];
    Pos* larger_link = &node.larger;
    Pos* smaller_link = &node.smaller;
    size_t larger_known = 0, smaller_known = 0;
    const uint8_t* here = in_ + p;

    size_t first_known = 0;  // for the first candidate
    if (follows && cur == first_cur_ + 1 && first_length_ > 0) first_known = first_length_ - 1;
    first_cur_ = -2;
    first_length_ = 0;

    for (size_t visits = budget_;; --visits) {
      if (visits == 0 || cur < oldest) {
        *larger_link = Pos(-1);
        *smaller_link = Pos(-1);
        break;
      }
      const uint8_t* cur_bytes = in_ + cur;
      size_t known = larger_known < smaller_known ? larger_known : smaller_known;
      const bool first = visits == budget_;
      if (first) known = first_known;
      size_t m = common_prefix(here, cur_bytes, known, to_end);
      if (first) {
        first_cur_ = cur;
        first_length_ = m;
      }
      size_t d = p - size_t(cur);
      size_t cap = (d <= 16 && d < to_end) ? d : to_end;
      size_t t = m < cap ? m : cap;
      if (t >= best_length) {
        best_length = t;
        best = {t, d};
      }
      Node<Pos>& cn = tree_[size_t(cur) & (kTreeSize - 1)];
      if (m == to_end) {
        *larger_link = cn.larger;
        *smaller_link = cn.smaller;
        break;
      }
      if (here[m] < cur_bytes[m]) {
        *larger_link = Pos(cur);
        larger_link = &cn.smaller;
        cur = int64_t(cn.smaller);
        larger_known = m;
      } else {
        *smaller_link = Pos(cur);
        smaller_link = &cn.larger;
        cur = int64_t(cn.larger);
        smaller_known = m;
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
      const Match mt = find(p);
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
  Node<Pos>* tree_;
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

ReferenceState* make_state(size_t size, bool wide) {
  const size_t pos_size = wide ? 8 : 4;
  const size_t record = wide ? sizeof(Arrival<int64_t>) : sizeof(Arrival<int32_t>);
  if (size > (SIZE_MAX - 64) / record) return nullptr;
  auto* s = new (std::nothrow) ReferenceState;
  if (s == nullptr) return nullptr;
  s->capacity = size;
  s->wide = wide;
  s->roots = std::malloc(pos_size * kHashSize);
  s->tree = std::malloc(2 * pos_size * kTreeSize);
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


void free_state(ReferenceState* s) {
  std::free(s->roots);
  std::free(s->tree);
  std::free(s->arrivals);
  delete s;
}

}  // namespace

size_t reference_compress(const void* input, size_t inputLength, void* output, size_t outputLength, unsigned level,
                          bool wide, bool shortcuts) {
  if (level > kMaxLevel || outputLength < inputLength || inputLength == 0) return 0;
  ReferenceState* state = make_state(inputLength, wide);
  if (state == nullptr) return 0;
  state->shortcuts = shortcuts;
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  size_t length = 0;
  if (inputLength >= kMinInput) {
    length = wide ? Compressor<int64_t>(*state, in, inputLength).run(out, level)
                  : Compressor<int32_t>(*state, in, inputLength).run(out, level);
  }
  if (length == 0) {
    std::memcpy(out, in, inputLength);
    length = inputLength;
  }
  free_state(state);
  return length;
}

}  // namespace tarvolisk::lzsse2_reference
