// Where the match finder's gates take their answers from: for each position,
// the nearest earlier position holding the same key, at each key size.
#pragma once

#include <cstdint>

namespace tarvolisk {

// A source of previous occurrences over one input and a set of key sizes,
// swept once over the input in increasing order of position. The product's
// source is the class tree of matchfinder/previous_occurrences.h; the suites
// check it against a second one over the key index's B-trees.
class PreviousOccurrenceSource {
 public:
  virtual ~PreviousOccurrenceSource() = default;

  // Sweeps position p (each position at most once, in increasing order):
  // answers[k] = 1 + the nearest earlier swept position whose key of the k-th
  // key size equals the one at p, or 0 for none (also where that key would run
  // past the end of the input). Then p is the latest position of its keys.
  virtual void sweep(uint64_t p, uint64_t answers[]) = 0;

  // A hint that position p is swept soon: with up = 0 its deepest data, with
  // up > 0 data that many steps further from it (to be asked for after the
  // nearer ones). Changes nothing.
  virtual void prefetch(uint64_t p, int up = 0) const = 0;
};

}  // namespace tarvolisk
