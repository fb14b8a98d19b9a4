// Files of the command: inputs read in pieces, outputs written (sparse where
// asked) under a temporary name and renamed into place when complete, the
// progress line.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/atomic_output.h"
#include "tvk/byte_io.h"

namespace tvk {

// The text of errno.
std::string errno_text(int error);

// Reads a file descriptor (EINTR retried). With `expected_size` (a regular
// file's size when opened), an end found before it is a failure: the input
// shrank while it was read. Rewinds to where it began when the descriptor can seek.
class FdSource : public Source {
 public:
  FdSource(int fd, std::string name, std::optional<uint64_t> expected_size = std::nullopt);
  long long read(uint8_t* buffer, size_t size) override;
  std::string error() const override { return error_; }
  bool rewind() override;

 private:
  int fd_;
  std::string name_;
  std::optional<uint64_t> expected_;
  uint64_t got_ = 0;
  off_t start_;
  std::string error_;
};

// Writes to a file descriptor (short writes and EINTR handled). Sparse: runs
// of zero bytes are sought over instead of written, and finish() sets the
// final size, so that they take no room on disk; only for a regular file
// with nothing after the descriptor's offset (see sparse_allowed).
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name, bool sparse = false);
  bool write(const uint8_t* data, size_t size) override;
  bool finish() override;
  std::string error() const override { return error_; }

 private:
  bool write_all(const uint8_t* data, size_t size);
  bool skip_hole();
  int fd_;
  std::string name_;
  bool sparse_;
  uint64_t offset_ = 0;  // of the next byte, when sparse
  uint64_t hole_ = 0;    // zero bytes not yet sought over
  std::string error_;
};

// Whether `fd` may be written sparse: a regular file, not in append mode,
// ending at or before its offset (so that what is sought over is new).
bool sparse_allowed(int fd);

// An output file made without a name (or under a short temporary name) in
// the destination's folder (platform/atomic_output.h); commit() syncs it,
// gives it its mode and times and its name, the destination (which is
// replaced only when `replace`). Dropped without commit, the file is removed,
// as it is when an interrupt ends the process.
class TempOutput {
 public:
  TempOutput() = default;
  ~TempOutput();
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  bool create(const std::string& destination, std::string& error);
  int fd() const { return out_.fd; }
  // `source`: the mode and times to give the output (nullptr: the default mode).
  bool commit(const struct stat* source, bool replace, std::string& error);
  void discard();

 private:
  tarvolisk::platform::AtomicOutput out_;
};

// Removes the temporary output on SIGINT, SIGTERM, SIGHUP and SIGBUS, then
// dies of the signal.
void install_signal_cleanup();

// The progress line on standard error: shown only when it is enabled (a
// terminal, not quiet) and the work has taken more than a moment.
class Progress {
 public:
  Progress(bool enabled, std::string label, uint64_t total, bool total_known);
  ~Progress() { finish(); }
  void update(uint64_t done);
  void finish();

 private:
  bool enabled_;
  std::string label_;
  uint64_t total_;
  bool total_known_;
  std::chrono::steady_clock::time_point start_, last_;
  size_t shown_width_ = 0;
};

// Bytes as "12.3 MiB".
std::string human_size(uint64_t bytes);

}  // namespace tvk
