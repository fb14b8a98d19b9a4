// The fast parse: one hash table of the latest position of each 4-byte key,
// the last distance tried first, greedy or one step lazy; each match written
// as the token that saves the most stream bytes for its distance and length,
// what it leaves over taken at the next position with the same distance.
// Memory: 4 bytes per table entry; nothing per input byte.
#pragma once

#include <cstdint>

#include "encoder/optimal_parse.h"

namespace tarvolisk::parse {

struct FastSettings {
  unsigned hash_bits = 16;  // table entries: 2^hash_bits
  bool lazy = false;        // a match at the next position may win
  unsigned skip_shift = 0;  // not 0: after 2^skip_shift misses in a row, step 2 bytes, and so on
};

// Writes the stream of src[0, n) to dst, which holds encode_bound(n) bytes.
ParseResult fast_parse(const uint8_t* src, uint64_t n, uint8_t* dst, const FastSettings& settings);

}  // namespace tarvolisk::parse
