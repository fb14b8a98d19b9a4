// The optimal parse: the stream whose price, stream bytes + weight x decode
// cost (stream/decode_costs.h: the checked decoder's), is the least over the matches that the
// nearest occurrences of a set of length classes give, found by a forward
// dynamic programme over the positions.
//
// Matches: for every position and every length class N (a key size of the
// previous-occurrence source, matchfinder/previous_occurrences.h), the exact
// nearest earlier position whose N bytes are equal, extended byte by byte up
// to the densest token's 704 bytes; where that occurrence overlaps the
// position (a period shorter than N), the nearest multiples of the period that
// do not. Each candidate serves the totals that no nearer one reaches, in
// every form of the token table whose window holds its distance, with 0 to 10
// markers on the repeatable ones. A match of `take_whole` bytes or more is
// taken whole: no match starts inside it.
//
// Literals: a stretch of k literals between two matches is written in
// ceil(k / 7) runs (never more: the stream never exceeds encode_bound), 7s
// first and back to back, the rest in runs of 1 to 6, with as many 7s as its
// decode cost asks for (encoder/token_forms.h). The programme prices each
// stretch exactly, by its length (short stretches one by one, long ones by
// their length modulo 7).
//
// Memory: 26 bytes per input byte for the programme, and the previous-
// occurrence source's (at most 18 while it is built, 13 after; 34 and 25 from
// 4 GiB on), besides the input and the destination.
#pragma once

#include <cstdint>

#include "encoder/token_forms.h"
#include "matchfinder/previous_occurrences.h"

namespace tarvolisk::parse {

struct OptimalSettings {
  const int32_t* classes = nullptr;  // length classes, ascending, each 4..64
  int class_count = 0;               // 1..16
  unsigned take_whole = 256;         // matches this long are taken whole
  double weight = 0;                 // decode weight (0 .. kMaxWeight)
  stream::DecodeCosts costs = kParseCosts;
  // The suffix sort where the build has it; the comparison sort (the
  // Windows build's) gives the same occurrences, so the same stream.
  bool comparison_sort = false;
};

struct ParseResult {
  bool ok = false;    // false: memory refused
  uint64_t size = 0;  // the stream's length
  int64_t price = 0;  // the optimal parse: the stream's price (kByteScale per byte)
};

// Writes the stream of src[0, n) to dst, which holds encode_bound(n) bytes.
ParseResult optimal_parse(const uint8_t* src, uint64_t n, uint8_t* dst, const OptimalSettings& settings);

// The same over previous occurrences already built over src[0, n) with the
// settings' classes (build_previous), which it restarts: several parses of one
// input (other weights) share one sort and one class tree.
ParseResult optimal_parse(const uint8_t* src, uint64_t n, uint8_t* dst, const OptimalSettings& settings,
                          PreviousOccurrences& previous);
// Builds `previous` for the parses of src[0, n) with `settings`; false when
// the memory is refused.
bool build_previous(const uint8_t* src, uint64_t n, const OptimalSettings& settings, PreviousOccurrences& previous);

}  // namespace tarvolisk::parse
