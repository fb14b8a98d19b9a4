// Compression levels: 1 to 4 the fast parse, 5 the greedy pass over the match
// ladder (encoder/encoder.h: the stream of the Tarvolisk program), 6 to 9 the
// optimal parse with more length classes and longer matches weighed as the
// level grows. Each level's stream depends only on the input, the level and
// the decode weight: not on threads, processor or memory.
#pragma once

#include <cstdint>

#include "encoder/optimal_parse.h"

namespace tarvolisk::parse {

constexpr int kMinLevel = 1;
constexpr int kGreedyLevel = 5;
constexpr int kMaxLevel = 9;

// The decode weight the optimal levels take when none is given, and the one
// that gives the fastest decoding at about the greedy pass's size.
constexpr double kDefaultWeight = 0.5;
constexpr double kFastestDecodingWeight = 2.0;

// Writes the stream of src[0, n) at a level other than kGreedyLevel into dst,
// which holds encode_bound(n) bytes. weight < 0: the level's default (the
// fast levels take none).
ParseResult encode_at_level(const uint8_t* src, uint64_t n, uint8_t* dst, int level, double weight);

}  // namespace tarvolisk::parse
