// Previous occurrences of the keys at every position, without the key index.
//
// For one input and a set of key sizes, a sweep over positions P in
// increasing order answers, for each key size N, the nearest earlier swept
// position whose N bytes equal the N bytes at P, or none: the same answers
// the key index's sweep gives from the lastseen fields of its B-trees (keys
// that would run past the end of the input give none and are not recorded).
//
// How: the positions are sorted by their first bytes (up to the largest key
// size; a suffix sort where libdivsufsort is available, a comparison sort
// otherwise), and the common-prefix lengths of neighbours in that order give
// the tree of classes of equal keys: a class of key size N is a maximal run of
// sorted positions whose neighbours share at least N bytes, and the classes of
// a longer key nest inside those of a shorter one. Classes that are equal for
// several key sizes are one node, so there are fewer nodes than positions.
// Each position knows the deepest node holding it; each node its parent, the
// number of key sizes it stands for, and the latest swept position in it. The
// sweep of one position walks from its node to the root (at most one node per
// key size), reads the latest positions and then stores its own.
//
// Memory, per input byte, below 4 GiB: 4 bytes for the node of each position
// and 9 for each node (at most one node per position): at most 13 bytes,
// less on inputs with many repeats; while building, the sort's 4 bytes and 1
// byte of prefix lengths come on top (at most 18). From 4 GiB on (64-bit
// positions): 8 + 17 = 25 held, 34 while building.
//
// One thread; the sweep changes the latest positions, so one object serves one
// pass over its input at a time (restart() begins another).
#pragma once

#include <cstdint>

#include "matchfinder/previous_source.h"

namespace tarvolisk {

class PreviousOccurrences final : public PreviousOccurrenceSource {
 public:
  static constexpr int kMaxKeySizes = 16;
  static constexpr int kMaxKeyBytes = 64;

  // How the positions are sorted; both give the same answers.
  enum class Sort {
    automatic,   // the suffix sort where the build has it, else the comparison sort
    comparison,  // std::sort over the first bytes
  };

  PreviousOccurrences() = default;
  ~PreviousOccurrences() override;
  PreviousOccurrences(const PreviousOccurrences&) = delete;
  PreviousOccurrences& operator=(const PreviousOccurrences&) = delete;

  // Prepares the answers for source[0, size) and `count` key sizes (1..16 of
  // them, each 1..64; repeats allowed). Anything held before is released. False
  // when the memory is refused or the sizes are not valid (then nothing is held).
  // Positions are 64-bit from 4 GiB on, or always with `wide` (for tests).
  bool build(const uint8_t* source, uint64_t size, const int32_t* keysizes, int count, Sort sort = Sort::automatic,
             bool wide = false);

  // Sweeps position p (p < size, each position at most once, in increasing
  // order): answers[k] = 1 + the nearest earlier swept position with the same
  // key of size keysizes[k], or 0 for none. Then p is the latest position of
  // each of its keys.
  void sweep(uint64_t p, uint64_t answers[]) override;

  // Forgets every swept position, so that a new sweep can start again from
  // position 0 and get the answers a fresh build would give (the sort and the
  // tree are kept: another pass over the same input for their cost).
  void restart();

  // Asks for position p's deepest node (up = 0), or the node `up` steps above
  // it, to be brought towards the cache for a sweep of p soon: the nodes below
  // it are read, so they should have been asked for earlier. Changes nothing.
  void prefetch(uint64_t p, int up = 0) const override;

  // An upper bound of the bytes build() asks for at once over `size` bytes of
  // input (the peak, while the positions are sorted).
  static uint64_t build_bytes(uint64_t size, bool wide = false);

  // Bytes held now (allocated; the untouched tail of the node table is counted too).
  uint64_t held_bytes() const;
  // Nodes of the class tree.
  uint64_t nodes() const { return nodes_; }
  bool built() const { return node_of_ != nullptr; }
  uint64_t size() const { return size_; }
  bool wide() const { return wide_; }

  // Whether this build has the suffix sort.
  static bool has_suffix_sort();

 private:
  template <class T>
  bool build_as(const uint8_t* source, uint64_t size, Sort sort);
  template <class T>
  void sweep_as(uint64_t p, uint64_t answers[]);
  template <class T>
  void prefetch_as(uint64_t p, int up) const;
  template <class T>
  void restart_as();
  void release();

  uint64_t size_ = 0;
  bool wide_ = false;
  int count_ = 0;
  uint8_t level_of_key_[kMaxKeySizes] = {};  // 1-based rank of each key size among the distinct ones
  int levels_ = 0;                           // distinct key sizes
  int32_t distinct_sizes_[kMaxKeySizes] = {};  // ascending
  int32_t longest_ = 0;
  void* node_of_ = nullptr;  // per position: its deepest node (0 = none)
  void* nodes_table_ = nullptr;
  uint64_t nodes_capacity_ = 0;
  uint64_t nodes_ = 0;
};

}  // namespace tarvolisk
