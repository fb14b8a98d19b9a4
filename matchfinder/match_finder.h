// The match finder: for one input position, the sweep of the previous
// occurrences and the 66-row ladder.
#pragma once

#include <cstdint>
#include <memory>

#include "matchfinder/match_chains.h"
#include "util/key_sizes.h"

namespace tarvolisk {

class PreviousOccurrenceSource;
class Reporter;

// The sizecode of a token: 1 to 4 for a token of that many bytes; above
// kSizecodePrefix03 a token whose first byte is 0x03 (3336 to 3339 for 3 to 6
// bytes), above kSizecodePrefix93 one whose first byte is 0x93 (10005, 6 bytes).
constexpr int32_t kSizecodePrefix03 = 3333;
constexpr int32_t kSizecodePrefix93 = 9999;
constexpr int32_t sizecode_prefix03(int32_t bytes) { return kSizecodePrefix03 + bytes; }
constexpr int32_t kSizecodeMatch64 = kSizecodePrefix93 + 6;  // 10005

struct MatchResult {
  int32_t length = 0;    // T: bytes covered by the token and its repeat markers; 0 = none
  uint64_t token = 0;    // the token value, written little-endian
  int32_t sizecode = 0;  // 1..4; 3336..3339 (0x03 prefix); 10005 (0x93 prefix)
  int32_t repeats = 0;   // R: repeat markers after the token
};

// The state of one encoding pass over an input, kept by its match finder.
struct RunState {
  const uint8_t* indexcursor = nullptr;  // first position the match finder has not swept
  int64_t starttime = 0;                 // calendar second at which the match finder was made
};

// The match finder over one input held as the compress run holds it (the
// input and its reversed copy, each followed by the decoder's margin), with
// the ten key sizes of its gates and a source of previous occurrences built
// over that input with those key sizes (the finder sweeps it as it goes: the
// source is its alone while it lives). It keeps its own caches: the chains of
// the three longest gate keys, the latest run of one byte value, and the
// block of sweep results ahead of the current position. Positions must be
// asked for in increasing order. One finder belongs to one thread at a time.
class MatchFinder {
 public:
  // `reporter` hears of the chains' memory being refused (once).
  MatchFinder(const uint8_t* source, const uint8_t* reversed, uint64_t sourcesize,
              const int32_t keysizes[kKeySizeCount], PreviousOccurrenceSource& answers, Reporter& reporter,
              SearchMode mode = SearchMode::automatic);
  ~MatchFinder();
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // The match for the position `cur` (window_start: the lowest position a
  // match may reach back to).
  [[nodiscard]] MatchResult FindMatch(const uint8_t* window_start, const uint8_t* cur);

  const RunState& state() const;
  const uint8_t* source() const;
  const uint8_t* reversed() const;
  uint64_t sourcesize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The byte-reversed copy of len bytes that the match finder searches:
// reversed[k] = input[len - 1 - k].
void reverse_copy(uint8_t* reversed, const uint8_t* input, uint64_t len);

// First occurrence of the needle (n >= 4 bytes) in the haystack, or nullptr.
const uint8_t* FindSubstring(const uint8_t* haystack, const uint8_t* needle, uint64_t h, uint64_t n);

}  // namespace tarvolisk
