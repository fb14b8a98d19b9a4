// What one token costs the decoder, in units of a common token (a token that
// the fast loops take on their common path), for the parses that weigh decode
// time against size. Fitted by timing the decoder on streams made of one
// kind of token each; refit them whenever the decoder's loops change.
#pragma once

namespace tarvolisk::parse {

struct DecodeCosts {
  double common = 1.0;           // ShortMatch, EvenMatch, StrideMatch, Match24, a run of 1 to 6 literals
  double literal7 = 4.0;         // a run of 7 literals that follows anything else
  double literal7_after7 = 1.0;  // a run of 7 literals right after another (taken four at a time)
  double wide_match = 10.0;      // Match18or28 and Match64, off the common path
  double marker_group = 5.0;     // repeat markers after a token: once per group
  double marker = 1.0;           // and once per marker
};

inline constexpr DecodeCosts kDecodeCosts{};

// The largest decode weight a parse takes (decode cost units per stream byte).
constexpr double kMaxWeight = 64.0;

}  // namespace tarvolisk::parse
