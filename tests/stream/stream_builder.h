// Test helpers for the token stream: token writers, a byte-by-byte model decoder,
// a generator of valid streams, and buffers allocated to the exact slack so that
// AddressSanitizer sees any access outside.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "stream/decode.h"
#include "stream/token_format.h"

namespace tarvolisk::stream::testing {

using Bytes = std::vector<uint8_t>;
using DecodeFn = uint64_t (*)(uint8_t*, const uint8_t*, uint64_t);

// ---- Token writers (fields as the format lays them out) ----

Bytes literal_run(const Bytes& literals);                  // 1..7 literals
Bytes short_match(unsigned bytes, unsigned unit, uint64_t d);  // bytes 1..3, unit 4..16
Bytes even_match(unsigned unit, uint64_t d);               // unit 6..16, even
Bytes stride_match(unsigned bytes, unsigned unit, uint64_t d);  // bytes 2..3, unit 6/14/22/30
Bytes match24(unsigned bytes, uint64_t d);                 // bytes 2..4
Bytes match18or28(unsigned bytes, unsigned unit, uint64_t d);  // bytes 3..6, unit 18/28
Bytes match64(uint64_t d, uint8_t first = kMatch64Byte);   // first 0x93 or 0x83
Bytes markers(unsigned count);

// Largest offset a form can carry.
uint64_t max_offset(unsigned offset_bits);

// Literal runs carrying `data` (as many runs as needed).
Bytes literal_runs(const Bytes& data);

void append(Bytes& to, const Bytes& from);

// ---- Model ----

// Decodes a valid stream one byte at a time, as the format defines the copies.
Bytes model_decode(const Bytes& stream);

// ---- Generator ----

struct GeneratedStream {
  Bytes stream;
  uint64_t decoded_size = 0;
};

// A valid stream of every token kind and form, with repeat counts up to long
// marker runs, 0x83 opening a Match64 where no marker can stand, offsets from T
// up to the form's limit, and 0x83 bytes inside tokens and literals.
GeneratedStream generate_stream(uint64_t seed, uint64_t target_output);

// ---- Damage ----

// A byte that opens a rare token or stands for a marker one time in three,
// else any byte.
uint8_t damage_byte(std::mt19937_64& rng);

// The ways `damage` spoils a stream.
enum class Damage { bytes_changed, bits_flipped, markers_put_in, cut };

// A copy of the (non-empty) stream, spoilt one way at places `rng` picks: one
// to three bytes changed, one or two bits flipped, one to four markers put
// in, or cut to a shorter length.
Bytes damage(const Bytes& stream, Damage how, std::mt19937_64& rng);

// ---- Buffers with exact slack ----

// The stream with exactly `front` bytes before it and `tail` bytes after it;
// the slack bytes hold `fill`.
class PaddedStream {
 public:
  PaddedStream(const Bytes& stream, uint64_t front, uint64_t tail, uint8_t fill);
  const uint8_t* data() const { return block_.get() + front_; }
  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  uint64_t front_;
  uint64_t size_;
};

// An output buffer of exactly size + slack bytes, all set to `fill`.
class OutputBuffer {
 public:
  OutputBuffer(uint64_t size, uint64_t slack, uint8_t fill);
  uint8_t* data() { return block_.get(); }
  Bytes prefix(uint64_t n) const { return Bytes(block_.get(), block_.get() + n); }
  uint64_t capacity() const { return capacity_; }
  const uint8_t* begin() const { return block_.get(); }

 private:
  std::unique_ptr<uint8_t[]> block_;
  uint64_t capacity_;
};

}  // namespace tarvolisk::stream::testing
