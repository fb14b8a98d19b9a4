// Internals of FindSubstring, shared with its tests and benchmark.
#pragma once

#include <cstdint>

namespace tarvolisk {

// The search methods, chosen by needle and haystack length.
enum class SubstringMethod {
  kFirstByteSkip,     // A: needles below 20 bytes, haystacks below 777 bytes
  kTwoGramBitmap,     // B with the 65,536-bit presence bitmap: haystacks of 777 to 77,776 bytes
  kTwoGramByteTable,  // B with the 64 KB presence byte table: haystacks of 77,777 bytes and more
  kStretch,           // C: needles of 20 bytes and more
};

// The method FindSubstring uses for a haystack of h bytes and a needle of n >= 4 bytes.
SubstringMethod substring_method(uint64_t h, uint64_t n);

// The stretch of the needle that method C filters on: no 4-gram occurs twice in it.
struct NeedleStretch {
  uint64_t start = 0;   // offset of the stretch in the needle
  uint64_t length = 0;  // its length in bytes
};

// Chooses the stretch for a needle of n >= 5 bytes. Among the starts examined the longest
// stretch wins and, of equal lengths, the later start; the choice stops early once a stretch
// reaches the needle's end or is longer than 128 bytes. Needles longer than
// kStretchChoiceSpan bytes are chosen over their first kStretchChoiceSpan bytes only.
NeedleStretch choose_stretch(const uint8_t* needle, uint64_t n);

inline constexpr uint64_t kStretchChoiceSpan = 1024;

}  // namespace tarvolisk
