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

// The weights that search tries first, ascending: fixed, so that its stream
// too depends only on the input and the level.
inline constexpr double kSearchWeights[] = {0, 0.25, 0.4, 0.64, 1, 1.6, 2.5, 4, 6.4, 10, 16, 25, 40, 64};
constexpr int kRefinements = 2;

// Writes the stream of src[0, n) at a level other than kGreedyLevel into dst,
// which holds encode_bound(n) bytes. weight < 0: the level's default (the
// fast levels take none).
ParseResult encode_at_level(const uint8_t* src, uint64_t n, uint8_t* dst, int level, double weight);

// Writes into dst (encode_bound(n) bytes) the stream of an optimal level (6 to
// 9) of least decode cost found that is no longer than `given`, another
// stream of the same input (`given_size` bytes, in a buffer of
// encode_bound(n) bytes that the search then takes for its own). The size of
// the stream at a weight never falls as the weight rises: a search by halves
// finds the largest of kSearchWeights whose stream fits (four parses), and
// kRefinements more halve the gap to the next weight, in fixed point (1 /
// kWeightScale). Where no weight's stream fits, dst gets `given`. The parses
// share one sort and class tree of the input and price with `costs` (the
// benches weigh other decoders' tables with it). Memory: one parse's own.
ParseResult encode_within(const uint8_t* src, uint64_t n, uint8_t* dst, int level, uint8_t* given, uint64_t given_size,
                          const stream::DecodeCosts& costs = kParseCosts);

}  // namespace tarvolisk::parse
