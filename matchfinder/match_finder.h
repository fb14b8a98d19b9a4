// The match finder: for one input position, the index sweep and the 66-row ladder.
#pragma once

#include <cstdint>

namespace tarvolisk {

struct MatchResult {
  int32_t length = 0;    // T: bytes covered by the token and its repeat markers; 0 = none
  uint64_t token = 0;    // the token value, written little-endian
  int32_t sizecode = 0;  // 1..4; 3336..3339 (0x03 prefix); 10005 (0x93 prefix)
  int32_t repeats = 0;   // R: repeat markers after the token
};

MatchResult FindMatch(const uint8_t* window_start, const uint8_t* cur, const uint8_t* source,
                      const uint8_t* reversed, uint64_t sourcesize);

// First occurrence of the needle (n >= 4 bytes) in the haystack, or nullptr.
const uint8_t* FindSubstring(const uint8_t* haystack, const uint8_t* needle, uint64_t h, uint64_t n);

}  // namespace tarvolisk
