// The match finder: for one input position, the index sweep and the 66-row ladder.
#pragma once

#include <cstdint>
#include <memory>

#include "matchfinder/match_chains.h"
#include "util/run_status.h"

namespace tarvolisk {

struct KeyIndex;
class PreviousOccurrences;
class Reporter;

struct MatchResult {
  int32_t length = 0;    // T: bytes covered by the token and its repeat markers; 0 = none
  uint64_t token = 0;    // the token value, written little-endian
  int32_t sizecode = 0;  // 1..4; 3336..3339 (0x03 prefix); 10005 (0x93 prefix)
  int32_t repeats = 0;   // R: repeat markers after the token
  RunStatus status;      // a failure of the index sweep: the rest is then meaningless
};

// The state of one encoding pass over an input, kept by its match finder.
struct RunState {
  const uint8_t* indexcursor = nullptr;  // first position the match finder has not swept
  int64_t starttime = 0;                 // calendar second at which the match finder was made
};

// The match finder over one input held as the compress run holds it (the
// input and its reversed copy, each followed by the decoder's margin), with
// the key index built over it. It sweeps that index as it goes (the index is
// its alone while it lives) and keeps its own caches: the chains of the
// three longest gate keys, the latest run of one byte value, and the block of
// sweep results ahead of the current position. Positions must be asked for
// in increasing order. One finder belongs to one thread at a time; finders
// over different indexes are independent.
//
// Instead of sweeping the index, a finder can take the same answers from a
// previous-occurrence source of its own (matchfinder/previous_occurrences.h),
// built over its input with the index's key sizes: the index is then neither
// read nor changed, and need not be built at all (an empty KeyIndex gives the
// key sizes).
class MatchFinder {
 public:
  // `reporter` hears of the chains' memory being refused (once).
  MatchFinder(KeyIndex& index, const uint8_t* source, const uint8_t* reversed, uint64_t sourcesize,
              Reporter& reporter, SearchMode mode = SearchMode::automatic);
  ~MatchFinder();
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // The match for the position `cur` (window_start: the lowest position a
  // match may reach back to).
  [[nodiscard]] MatchResult FindMatch(const uint8_t* window_start, const uint8_t* cur);

  // Builds the previous-occurrence source over this finder's input and takes
  // every later sweep's answers from it. Call it before the first FindMatch.
  // False when its memory is refused or a position was asked for already:
  // the finder then sweeps the index as before.
  [[nodiscard]] bool use_previous_occurrences();
  // The previous-occurrence source that answers, or nullptr while the index does.
  const PreviousOccurrences* previous_occurrences() const;

  const RunState& state() const;
  const uint8_t* source() const;
  const uint8_t* reversed() const;
  uint64_t sourcesize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// First occurrence of the needle (n >= 4 bytes) in the haystack, or nullptr.
const uint8_t* FindSubstring(const uint8_t* haystack, const uint8_t* needle, uint64_t h, uint64_t n);

}  // namespace tarvolisk
