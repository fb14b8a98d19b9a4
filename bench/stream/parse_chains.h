// Experiment: decoders with a second parse chain, and a copy-only pass; see
// parse_chains.cpp. They need the avx_bmi level and decode_fast()'s slack.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvolisk::bench {

// An exact chain that copies and a speculative chain a chunk ahead that records.
uint64_t chained_pair(uint8_t* output, const uint8_t* stream, uint64_t length);
// The same with three exact tokens to one speculative.
uint64_t chained_pair_3to1(uint8_t* output, const uint8_t* stream, uint64_t length);
// Two recording chains and a copying stage.
uint64_t chained_pipe(uint8_t* output, const uint8_t* stream, uint64_t length);
// With chunks of 64 bytes, so that short streams go through many meetings.
uint64_t chained_pair_small(uint8_t* output, const uint8_t* stream, uint64_t length);
uint64_t chained_pipe_small(uint8_t* output, const uint8_t* stream, uint64_t length);

// The copies of a stream worked out beforehand: a source (an offset back from
// the output position, or a stream position for literals) and a unit each.
struct CopyList {
  struct Copy {
    int64_t source;
    uint32_t unit;
    uint32_t literal;
  };
  std::vector<Copy> copies;
  uint64_t decoded_size = 0;
};
CopyList copy_list(const uint8_t* stream, uint64_t length);

// The copies alone, one 32-byte move each, no parse: a bound for any decoder
// that moves 32 bytes a token.
uint64_t copy_only(uint8_t* output, const uint8_t* stream, const CopyList& list);

}  // namespace tarvolisk::bench
