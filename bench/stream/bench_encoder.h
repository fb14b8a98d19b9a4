// A small greedy encoder for the decoder benchmarks: it writes valid token
// streams of realistic make-up from real data. It tries the token forms in the
// same order of preference as the program's encoder (densest first), but finds
// its candidates with a bounded hash chain instead of the exhaustive key index,
// so its streams are close to, not equal to, the program's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvolisk::bench {

using Bytes = std::vector<uint8_t>;

struct TokenCounts {
  uint64_t literal_runs = 0, literal_bytes = 0;
  uint64_t short_matches = 0, even_matches = 0, stride_matches = 0;
  uint64_t match24 = 0, match18or28 = 0, match64 = 0, markers = 0;
  uint64_t near_matches = 0;  // offset below 48: reads what the last copies wrote
  std::string summary() const;
};

struct EncodedStream {
  Bytes stream;
  TokenCounts counts;
};

// chain_depth: candidates looked at per position (nearest first).
EncodedStream greedy_encode(const Bytes& input, unsigned chain_depth = 32);

// English-like text of `length` bytes, the same for a seed.
Bytes synthetic_text(uint64_t seed, size_t length);

}  // namespace tarvolisk::bench
