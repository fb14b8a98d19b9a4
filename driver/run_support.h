// Pieces shared by the runs of the driver: timing, messages that end the run,
// buffers with the decoder's margins, and complete-or-nothing output files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/atomic_output.h"
#include "platform/file_safety.h"
#include "stream/token_format.h"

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

// Prints a run's failure message and returns its exit status, for the step to
// return (the runs end only in main).
int fail_run(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The fixed target of a decode (and of the decode benchmark): 5,120 MiB and
// the decoder's margin, unless the output needs more.
constexpr uint64_t kFixedTargetMiB = 5120;
constexpr uint64_t kFixedTarget = kFixedTargetMiB * 1048576 + stream::kBufferMargin;

// A block from the general allocator with `front` bytes before the usable start;
// released at the latest when it goes (a run that fails returns with its
// buffers still held).
struct Buffer {
  uint8_t* block = nullptr;
  uint8_t* data = nullptr;
  uint64_t size = 0;

  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
};

// Allocates size usable bytes (zero-filled, untouched until used) with `front`
// zero bytes before them. Returns false when the memory cannot be had.
bool allocate_buffer(Buffer& buffer, uint64_t size, uint64_t front = 0);
void release_buffer(Buffer& buffer);

// An output of a run: written whole without a name (or under a short temporary
// name) in the folder of its final name, flushed to the disk, and given the
// final name only when the run has done everything else. Until then an
// interrupt removes it.
struct StagedOutput {
  std::string name;              // the final name
  platform::AtomicOutput file;   // the complete file, open until it is named
  platform::TempName backup;     // a link to the file it replaced, while that can still come back
  bool existed = false;          // a file had the name before
  bool committed = false;        // it has the final name
};

// Writes `size` bytes in pieces of 1 MiB to a new temporary file beside `name`,
// with the mode (and owner) of the file it is to replace, or `new_mode` when
// there is none, and flushes it to the disk. On failure the file is gone and
// false is returned.
bool stage_output(StagedOutput& out, const std::string& name, const uint8_t* data, uint64_t size,
                  const platform::FileMode& new_mode);

// Whether every staged output can take its name: none is held by a folder or
// anything else that is not a regular file, and none is too long for its file
// system. `failed` is the first that cannot.
bool outputs_can_take_names(std::vector<StagedOutput*> const& outs, std::string& failed);

// Gives the staged outputs their final names, in order, each existing file kept
// under a temporary link. If one cannot take its name, the ones before it get
// their old files back, every temporary file is removed, and `failed` is the
// name that failed.
bool commit_outputs(std::vector<StagedOutput*> const& outs, std::string& failed);

// After commit_outputs: the old files back under their names (and the names
// that were new removed).
void roll_back_outputs(std::vector<StagedOutput*> const& outs);

// After commit_outputs, once nothing can fail any more: drops the links to the
// replaced files and flushes the folders' entries to the disk.
void finish_outputs(std::vector<StagedOutput*> const& outs);

// Removes the files of outputs that were not committed.
void discard_outputs(std::vector<StagedOutput*> const& outs);

// One output, staged and committed at once (the decompress run). False when it
// could not be written or could not take its name; nothing is left behind then.
bool write_whole_file(const std::string& name, const uint8_t* data, uint64_t size, const platform::FileMode& new_mode);

// Opens an input for binary reading only if it is a regular file (or a link to
// one): a folder, a device, a pipe or a socket is refused before it is opened,
// and `not_regular` (if given) tells that case apart from a file that is missing
// or cannot be opened.
std::FILE* open_regular_input(const std::string& name, bool* not_regular = nullptr);

// Reads exactly `size` bytes; false on a short read.
bool read_exactly(std::FILE* file, uint8_t* data, uint64_t size);

}  // namespace tarvolisk
