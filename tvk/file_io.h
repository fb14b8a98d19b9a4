// Files of the command: inputs mapped or read whole, outputs written under a
// temporary name and renamed into place when complete, the progress line.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/atomic_output.h"
#include "tvk/codec.h"

namespace tvk {

// The text of errno.
std::string errno_text(int error);

// Reads a file descriptor (EINTR retried).
class FdSource : public Source {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  long long read(uint8_t* buffer, size_t size) override;
  std::string error() const override { return error_; }

 private:
  int fd_;
  std::string name_;
  std::string error_;
};

// Writes to a file descriptor (short writes and EINTR handled).
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  bool write(const uint8_t* data, size_t size) override;
  std::string error() const override { return error_; }

 private:
  int fd_;
  std::string name_;
  std::string error_;
};

// A whole input in memory: a regular file is mapped, anything else is read
// to its end. tail_readable() bytes after the end may be read.
class InputBytes {
 public:
  InputBytes() = default;
  ~InputBytes();
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  bool load(int fd, const struct stat& st, const std::string& name, std::string& error);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t tail_readable() const { return tail_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t tail_ = 0;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  std::vector<uint8_t> copy_;
};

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
