// The decode benchmark of the two-argument decompress run: warm-up, timed batches
// with idling pauses, the peak, and a clock-rate estimate.
#pragma once

#include <cstdint>

namespace tarvolisk {

// A decoder under test: (stream, stream length, output, capacity) -> bytes produced.
using BenchDecoder = uint64_t (*)(const uint8_t* stream, uint64_t length, uint8_t* output, uint64_t capacity);

// Decodes per timed batch of the two-argument run.
constexpr int32_t kBenchmarkTrials = 64;

struct BenchmarkPlan {
  int32_t trials = 1;         // decodes per timed batch (raised for small outputs)
  int batches = 128;          // timed batches
  int group = 16;             // batches per printed line, each line followed by idling
  int64_t idle_ticks = 17000; // milliseconds of idling after every group
};

struct BenchmarkResult {
  uint64_t count = 0;  // bytes produced by the last decode
  uint64_t peak = 0;   // best batch, 2^20 bytes per second
};

// Runs warm-up and batches with plan.trials decodes each (raising plan.trials to
// 8192 for outputs below 1 MiB, for this benchmark and the ones after it). With
// chain_capacity, each decode gets the size returned by the one before as its
// capacity, the first `capacity`.
BenchmarkResult run_decode_benchmark(BenchDecoder decoder, const uint8_t* stream, uint64_t length, uint8_t* output,
                                     uint64_t capacity, bool chain_capacity, BenchmarkPlan& plan);

// The two decoders as benchmark callables.
uint64_t bench_tarvolisk_decode(const uint8_t* stream, uint64_t length, uint8_t* output, uint64_t capacity);
uint64_t bench_lzsse2_decode(const uint8_t* stream, uint64_t length, uint8_t* output, uint64_t capacity);

// Before anything is written: 0 when the comparison file is a regular file that
// can be opened and read, else the failure's status after its message ("Can't
// open", 13).
int check_comparison_file(const char* comparison_name);

// The comparison benchmark after the decompressed file is written: reads the
// ".L17.LZSSE2" file beside the input, checks that it decodes to decoded_size
// bytes (with the hash `expected_hash`, when given), benchmarks the LZSSE2
// decoder on it and prints the closing comparison. Returns the exit status; a
// file that decodes to anything else fails the run with status 13.
int comparison_benchmark(const char* comparison_name, uint64_t length, uint64_t decoded_size,
                         const BenchmarkResult& tarvolisk, BenchmarkPlan& plan,
                         const uint32_t* expected_hash = nullptr);

}  // namespace tarvolisk
