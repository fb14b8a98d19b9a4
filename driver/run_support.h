// Pieces shared by the runs of the driver: timing, messages that end the run,
// buffers with the decoder's margins, and complete-or-nothing output files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvolisk {

// Starts a millisecond-timed section on a fresh clock tick and returns its start.
int64_t await_clock_tick();

// Rate in bytes per second of `bytes` over the ticks from t0 to t1 (32-bit signed
// difference, plus one), truncated to an unsigned 64-bit integer.
uint64_t rate_per_second(uint64_t bytes, int64_t t0, int64_t t1);

// Rate of `repeats` passes at `rate` bytes per second in units of 2^20 bytes per
// second, computed in unsigned 64-bit integers (the product wraps before the division).
uint64_t rate_mb(uint64_t rate, uint64_t repeats);

// a / b in double precision; for b = 0, 1.0 when a is 0 too (two empty sizes), else a.
double quotient(uint64_t a, uint64_t b);

// Prints a message and ends the process with the status.
[[noreturn]] void end_run(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A block from the general allocator with `front` bytes before the usable start.
struct Buffer {
  uint8_t* block = nullptr;
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Allocates size usable bytes (zero-filled, untouched until used) with `front`
// zero bytes before them. Returns false when the memory cannot be had.
bool allocate_buffer(Buffer& buffer, uint64_t size, uint64_t front = 0);
void release_buffer(Buffer& buffer);

// Writes `size` bytes to a new file `name`: through a temporary file in the same
// folder, in pieces of 1 MiB, renamed into place only when everything is written
// and closed. On failure nothing is left at `name` that was not there before.
bool write_whole_file(const std::string& name, const uint8_t* data, uint64_t size);

// Reads exactly `size` bytes; false on a short read.
bool read_exactly(std::FILE* file, uint8_t* data, uint64_t size);

}  // namespace tarvolisk
