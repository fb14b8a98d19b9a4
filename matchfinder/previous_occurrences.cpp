#include "matchfinder/previous_occurrences.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/platform.h"

#if defined(TARVOLISK_HAVE_DIVSUFSORT)
#include <divsufsort.h>
#include <divsufsort64.h>
#endif

namespace tarvolisk {

namespace {

// One node of the class tree: its parent (0 = the root, which stands for no
// key size), the latest swept position in it plus 1 (0 = none yet), and how
// many of the distinct key sizes, from the shortest on, its positions share.
template <class T>
struct __attribute__((packed)) Node {
  T parent;
  T last;
  uint8_t level;
};

// Common bytes at a and b, up to limit.
inline int common_prefix(const uint8_t* a, const uint8_t* b, int limit) {
  int i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + __builtin_ctzll(x ^ y) / 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Sorts the positions 0..size-1 by their first `longest` bytes (a position
// whose remaining bytes are a prefix of another's comes first); equal ones in
// any order.
template <class S>
void comparison_sort(const uint8_t* source, uint64_t size, int longest, S* order) {
  for (uint64_t i = 0; i < size; ++i) order[i] = static_cast<S>(i);
  std::sort(order, order + size, [source, size, longest](S a, S b) {
    const uint64_t la = size - static_cast<uint64_t>(a), lb = size - static_cast<uint64_t>(b);
    const uint64_t shorter = std::min(la, lb);
    const int limit = shorter < static_cast<uint64_t>(longest) ? static_cast<int>(shorter) : longest;
    const int same = common_prefix(source + a, source + b, limit);
    if (same < limit) return source[a + same] < source[b + same];
    if (limit == longest) return false;
    return la < lb;
  });
}

template <class S>
bool suffix_sort(const uint8_t* source, uint64_t size, S* order) {
#if defined(TARVOLISK_HAVE_DIVSUFSORT)
  if constexpr (sizeof(S) == sizeof(saidx_t)) {
    return divsufsort(source, reinterpret_cast<saidx_t*>(order), static_cast<saidx_t>(size)) == 0;
  } else {
    return divsufsort64(source, reinterpret_cast<saidx64_t*>(order), static_cast<saidx64_t>(size)) == 0;
  }
#else
  (void)source;
  (void)size;
  (void)order;
  return false;
#endif
}

template <class T>
inline Node<T>* node_table(void* table) {
  return static_cast<Node<T>*>(table);
}

}  // namespace

PreviousOccurrences::~PreviousOccurrences() { release(); }

bool PreviousOccurrences::has_suffix_sort() {
#if defined(TARVOLISK_HAVE_DIVSUFSORT)
  return true;
#else
  return false;
#endif
}

void PreviousOccurrences::release() {
  platform::free_zeroed(node_of_);
  platform::free_zeroed(nodes_table_);
  node_of_ = nullptr;
  nodes_table_ = nullptr;
  nodes_capacity_ = 0;
  nodes_ = 0;
  size_ = 0;
  count_ = 0;
  levels_ = 0;
}

uint64_t PreviousOccurrences::held_bytes() const {
  if (!built()) return 0;
  const uint64_t index = wide_ ? 8 : 4;
  return size_ * index + nodes_capacity_ * (2 * index + 1);
}

uint64_t PreviousOccurrences::build_bytes(uint64_t size, bool wide) {
  const uint64_t index = wide || size >= UINT32_MAX ? 8 : 4;
  const uint64_t slots = size > 0 ? size : 1;
  const uint64_t order = size < static_cast<uint64_t>(INT32_MAX) && index == 4 ? 4 : 8;
  return slots * index + slots * (2 * index + 1) + size * order + size + 1;
}

bool PreviousOccurrences::build(const uint8_t* source, uint64_t size, const int32_t* keysizes, int count, Sort sort,
                                bool wide) {
  release();
  if (count < 1 || count > kMaxKeySizes) return false;
  int32_t sorted[kMaxKeySizes];
  for (int k = 0; k < count; ++k) {
    if (keysizes[k] < 1 || keysizes[k] > kMaxKeyBytes) return false;
    sorted[k] = keysizes[k];
  }
  std::sort(sorted, sorted + count);
  const int distinct = static_cast<int>(std::unique(sorted, sorted + count) - sorted);
  for (int k = 0; k < count; ++k)
    level_of_key_[k] = static_cast<uint8_t>(std::lower_bound(sorted, sorted + distinct, keysizes[k]) - sorted + 1);
  levels_ = distinct;
  std::copy(sorted, sorted + distinct, distinct_sizes_);
  longest_ = sorted[distinct - 1];
  count_ = count;
  wide_ = wide || size >= UINT32_MAX;
  const bool ok = wide_ ? build_as<uint64_t>(source, size, sort) : build_as<uint32_t>(source, size, sort);
  if (!ok) release();
  return ok;
}

template <class T>
bool PreviousOccurrences::build_as(const uint8_t* source, uint64_t size, Sort sort) {
  size_ = size;
  const uint64_t slots = size > 0 ? size : 1;
  node_of_ = platform::alloc_zeroed(slots * sizeof(T));
  // At most size - 1 nodes, numbered from 1; pages are touched only as nodes come.
  nodes_capacity_ = slots;
  nodes_table_ = platform::alloc_zeroed(nodes_capacity_ * sizeof(Node<T>));
  if (!node_of_ || !nodes_table_) return false;
  if (size < 2) return true;

  // Level of a common-prefix length: how many distinct key sizes it covers.
  uint8_t level_of_length[kMaxKeyBytes + 1] = {};
  for (int length = 0; length <= kMaxKeyBytes; ++length) {
    int level = 0;
    while (level < levels_ && distinct_sizes_[level] <= length) ++level;
    level_of_length[length] = static_cast<uint8_t>(level);
  }

  // The sorted positions, then the level shared by each with the one before it.
  const bool narrow_sort = sizeof(T) == 4 && size < static_cast<uint64_t>(INT32_MAX);
  const uint64_t order_bytes = size * (narrow_sort ? 4 : 8);
  void* order_block = platform::alloc_zeroed(order_bytes);
  uint8_t* shared = static_cast<uint8_t*>(platform::alloc_zeroed(size + 1));
  if (!order_block || !shared) {
    platform::free_zeroed(order_block);
    platform::free_zeroed(shared);
    return false;
  }
  const auto fill = [&](auto* order) {
    using S = std::remove_pointer_t<decltype(order)>;
    const bool suffixes = sort == Sort::automatic && suffix_sort<S>(source, size, order);
    if (!suffixes) comparison_sort<S>(source, size, longest_, order);
    constexpr uint64_t kAhead = 8;
    for (uint64_t i = 1; i < size; ++i) {
      if (i + kAhead < size) __builtin_prefetch(source + order[i + kAhead]);
      const uint64_t a = static_cast<uint64_t>(order[i - 1]), b = static_cast<uint64_t>(order[i]);
      const uint64_t shorter = size - std::max(a, b);
      const int limit = shorter < static_cast<uint64_t>(longest_) ? static_cast<int>(shorter) : longest_;
      shared[i] = level_of_length[common_prefix(source + a, source + b, limit)];
    }
    shared[0] = 0;
    shared[size] = 0;
    return order;
  };

  // The class tree from the levels, in one pass with a stack of open classes:
  // a class opens where the shared level rises and closes where it falls below
  // its own; a closed class hangs under the open one it falls to, or under the
  // class that opens at that very boundary.
  struct Open {
    uint8_t level;
    T id;
  };
  Node<T>* nodes = node_table<T>(nodes_table_);
  T* node_of = static_cast<T*>(node_of_);
  uint64_t made = 0;
  const auto make = [&](uint8_t level) {
    const T id = static_cast<T>(++made);
    nodes[id].level = level;
    return id;
  };
  const auto grow = [&](auto* order) {
    std::vector<Open> open;
    open.reserve(static_cast<size_t>(levels_) + 2);
    open.push_back(Open{0, 0});
    for (uint64_t i = 1; i <= size; ++i) {
      const uint8_t h = shared[i];
      // The deepest class holding order[i - 1] is the one it shares with its
      // left neighbour, unless it shares a deeper one with its right neighbour.
      const T before = open.back().id;
      const uint8_t before_level = open.back().level;
      T pending = 0;
      while (h < open.back().level) {
        const Open closed = open.back();
        open.pop_back();
        if (h > open.back().level) {
          if (pending == 0) pending = make(h);
          nodes[closed.id].parent = pending;
        } else {
          nodes[closed.id].parent = open.back().id;
        }
      }
      if (h > open.back().level) {
        if (pending == 0) pending = make(h);
        nodes[pending].parent = open.back().id;
        open.push_back(Open{h, pending});
      }
      node_of[order[i - 1]] = h > before_level ? pending : before;
    }
  };
  if (narrow_sort) grow(fill(static_cast<int32_t*>(order_block)));
  else grow(fill(static_cast<int64_t*>(order_block)));
  platform::free_zeroed(order_block);
  platform::free_zeroed(shared);
  nodes_ = made;
  return true;
}

void PreviousOccurrences::prefetch(uint64_t p, int up) const {
  if (wide_) prefetch_as<uint64_t>(p, up);
  else prefetch_as<uint32_t>(p, up);
}

template <class T>
void PreviousOccurrences::prefetch_as(uint64_t p, int up) const {
  const Node<T>* nodes = node_table<T>(nodes_table_);
  T v = static_cast<const T*>(node_of_)[p];
  for (; up > 0 && v != 0; --up) v = nodes[v].parent;
  if (v != 0) __builtin_prefetch(nodes + v);
}

void PreviousOccurrences::restart() {
  if (!built()) return;
  if (wide_) restart_as<uint64_t>();
  else restart_as<uint32_t>();
}

template <class T>
void PreviousOccurrences::restart_as() {
  Node<T>* nodes = node_table<T>(nodes_table_);
  for (uint64_t v = 1; v <= nodes_; ++v) nodes[v].last = 0;
}

void PreviousOccurrences::sweep(uint64_t p, uint64_t answers[]) {
  if (wide_) sweep_as<uint64_t>(p, answers);
  else sweep_as<uint32_t>(p, answers);
}

template <class T>
void PreviousOccurrences::sweep_as(uint64_t p, uint64_t answers[]) {
  Node<T>* nodes = node_table<T>(nodes_table_);
  // The path from the position's deepest class up, levels falling.
  T path[kMaxKeySizes];
  uint8_t level[kMaxKeySizes];
  int depth = 0;
  for (T v = static_cast<const T*>(node_of_)[p]; v != 0; v = nodes[v].parent) {
    path[depth] = v;
    level[depth] = nodes[v].level;
    ++depth;
  }
  // Key size of level t: the highest class on the path whose level is t or more.
  for (int k = 0; k < count_; ++k) {
    const uint8_t t = level_of_key_[k];
    int j = depth - 1;
    while (j >= 0 && level[j] < t) --j;
    answers[k] = j >= 0 ? static_cast<uint64_t>(nodes[path[j]].last) : 0;
  }
  for (int j = 0; j < depth; ++j) nodes[path[j]].last = static_cast<T>(p + 1);
}

}  // namespace tarvolisk
