// The key index's sweep of its lastseen fields, kept as the suites' reference
// for the previous occurrences: a second source of the same answers, read
// from the B-trees that a build left (in memory or in the swap file). Part of
// tarvolisk_test_oracles only, never of the program or the library, which
// take their answers from the class tree (matchfinder/previous_occurrences.h).
#pragma once

#include <cstdint>

#include "keyindex/key_tree.h"
#include "matchfinder/previous_source.h"
#include "util/run_status.h"

namespace tarvolisk {

// Sweep of one key: looks up the key of size keysizes[k] at `key` (which must
// lie wholly inside the input), and when present sets *previous to its old
// lastseen (nullptr when 0), stores `key` as the new lastseen and writes the
// whole node back; *present (when given) tells whether the key is present.
// When absent, *previous is nullptr and nothing is written. The descent is the
// build's, with its depth guard (a too_deep failure past 12,288 pairs).
[[nodiscard]] RunStatus sweep_key(KeyIndex& index, int k, const uint8_t* key, const uint8_t** previous,
                                  bool* present = nullptr);

// Sweep of one position for all ten key sizes; keys that would run past
// `end` (one past the input's last byte) are not looked up. previous[k] as in
// sweep_key.
[[nodiscard]] RunStatus sweep_position(KeyIndex& index, const uint8_t* position, const uint8_t* end,
                                       const uint8_t* previous[kKeySizeCount]);

// Sweep of every position from `first` up to and including `last`, in order;
// previous[] then holds what sweep_position gave for `last`. Nothing is swept
// when last < first (previous[] is then all nullptr).
[[nodiscard]] RunStatus sweep_through(KeyIndex& index, const uint8_t* first, const uint8_t* last,
                                      const uint8_t* end, const uint8_t* previous[kKeySizeCount]);

// The sweep as a source of previous occurrences for a match finder, over the
// index built on source[0, size). A failure of the sweep (a descent too deep,
// the swap file) is kept in status(): from then on every answer is none.
class KeyIndexSweep final : public PreviousOccurrenceSource {
 public:
  KeyIndexSweep(KeyIndex& index, const uint8_t* source, uint64_t size) : index_(index), source_(source), size_(size) {}

  void sweep(uint64_t p, uint64_t answers[]) override;
  void prefetch(uint64_t, int) const override {}

  const RunStatus& status() const { return status_; }

 private:
  KeyIndex& index_;
  const uint8_t* source_;
  uint64_t size_;
  RunStatus status_;
};

}  // namespace tarvolisk
