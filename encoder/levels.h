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

// The decode weight the optimal levels take when none is given.
constexpr double kDefaultWeight = 0.5;

// Not a weight but a search (encode_within), taken where a weight is: the
// optimal level's fastest-decoding stream that is no larger than the greedy
// pass's stream of the same input. Above kMaxWeight, so no weight means it.
constexpr double kFastestDecodingWeight = 100.0;
static_assert(kFastestDecodingWeight > kMaxWeight);

// The weights that search tries, ascending: fixed, so that its stream too
// depends only on the input and the level.
inline constexpr double kSearchWeights[] = {0,   0.25, 0.32, 0.4, 0.5, 0.64, 0.8, 1,  1.25, 1.6, 2,  2.5,  3.2,
                                            4,   5,    6.4,  8,   10,  12.5, 16,  20, 25,   32,  40, 50, 64};

// Writes the stream of src[0, n) at a level other than kGreedyLevel into dst,
// which holds encode_bound(n) bytes. weight < 0: the level's default (the
// fast levels take none).
ParseResult encode_at_level(const uint8_t* src, uint64_t n, uint8_t* dst, int level, double weight);

// Writes into dst (encode_bound(n) bytes) the stream of an optimal level (6 to
// 9) at the largest of kSearchWeights whose stream is no longer than `given`,
// another stream of the same input (`given_size` bytes, in a buffer of
// encode_bound(n) bytes that the search then takes for its own): the one of
// least decode cost among them. The size of the stream at a weight never
// falls as the weight rises, so a search by halves finds it in five parses.
// Where no weight's stream is that short, dst gets `given`. Memory: the
// parse's own.
ParseResult encode_within(const uint8_t* src, uint64_t n, uint8_t* dst, int level, uint8_t* given, uint64_t given_size);

}  // namespace tarvolisk::parse
