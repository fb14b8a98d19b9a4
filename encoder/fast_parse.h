// The fast parse: one hash table of the latest positions of each 4-byte key,
// the last distance tried first, one step lazy for the shorter matches; each match written
// as the token that saves the most stream bytes for its distance and length,
// what it leaves over taken at the next position with the same distance.
// A match may start before the position, in the literals not yet written.
// Memory: 4 bytes per table entry; nothing per input byte.
#pragma once

#include <cstdint>

#include "encoder/optimal_parse.h"

namespace tarvolisk::parse {

struct FastSettings {
  unsigned hash_bits = 16;  // table buckets: 2^hash_bits
  unsigned ways = 1;        // latest positions per bucket
  unsigned lazy_below = 0;  // a match shorter than this may lose to one at the next position
  unsigned skip_shift = 0;  // not 0: after 2^skip_shift misses in a row, step 2 bytes, and so on
};

// Writes the stream of src[0, n) to dst, which holds encode_bound(n) bytes.
ParseResult fast_parse(const uint8_t* src, uint64_t n, uint8_t* dst, const FastSettings& settings);

}  // namespace tarvolisk::parse
