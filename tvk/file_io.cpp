/*
 * Moves bytes between file descriptors and the frame code, brings finished output to its final
 * name and draws a progress line on stderr. The source and sink report failure by return value and
 * keep the text in error_. A sparse sink carries zero bytes as a pending hole from one write() to
 * the next, so finish() has to follow the last write, or zeros at the end would be missing. An
 * output is created first and committed once its content is written; a commit that fails discards
 * it.
 */
#include "tvk/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_safety.h"
#include "platform/stat_times.h"
#include "tvk/messages.h"

namespace tvk {

namespace {
constexpr int kPipeSize = 1 << 20;
}  // namespace

std::string errno_text(int error) { return std::strerror(error); }

// start_ is wherever the descriptor stands now, not necessarily 0; it is negative for one that
// cannot seek, such as a pipe, and rewind() then refuses.
FdSource::FdSource(int fd, std::string name, std::optional<uint64_t> expected_size)
    : fd_(fd), name_(std::move(name)), expected_(expected_size), start_(lseek(fd, 0, SEEK_CUR)) {
#ifdef F_SETPIPE_SZ
  // A larger pipe: fewer switches between the writer and this reader. Where refused, the pipe stays as it is.
  struct stat st;
  if (fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(fd_, F_SETPIPE_SZ, kPipeSize);
#endif
}

long long FdSource::read(uint8_t* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) got_ += static_cast<uint64_t>(n);
    // An end before the expected size is a failure, not an end: 600 bytes of an expected 1000 give
    // -1. A request for 0 bytes also returns 0, hence the test of size.
    if (n == 0 && size > 0 && expected_ && got_ < *expected_) {
      error_ = shrank_text(got_, *expected_);
      return -1;
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error_ = text_of(msg::kCannotRead, name_.c_str(), errno_text(errno).c_str());
    return -1;
  }
}

bool FdSource::rewind() {
  if (start_ < 0 || lseek(fd_, start_, SEEK_SET) != start_) return false;
  // Without this the second pass would start with the first one's count, and a file that shrank in
  // between would pass the check in read().
  got_ = 0;
  return true;
}

namespace {

// Zero bytes are sought over a unit (a file system block) at a time.
constexpr uint64_t kSparseUnit = 4096;

// Takes 64 bytes per step, copied into words because p may have any alignment, then the last few
// bytes singly.
bool all_zero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w[8];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

// offset_ starts at the descriptor's position, so units line up with the file and not with the
// first byte written here. Without a position to seek from, zeros are written out.
FdSink::FdSink(int fd, std::string name, bool sparse) : fd_(fd), name_(std::move(name)), sparse_(sparse) {
  if (sparse_) {
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0)
      sparse_ = false;
    else
      offset_ = static_cast<uint64_t>(at);
  }
}

bool FdSink::write_all(const uint8_t* data, size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked, so the rest is offered again.
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = text_of(msg::kCannotWrite, name_.c_str(), errno_text(errno).c_str());
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Seeking writes nothing: the skipped range reads as zeros only if the file held no other data
// there, and the file grows only with the next write.
bool FdSink::skip_hole() {
  if (hole_ == 0) return true;
  if (lseek(fd_, static_cast<off_t>(hole_), SEEK_CUR) < 0) {
    error_ = text_of(msg::kCannotWrite, name_.c_str(), errno_text(errno).c_str());
    return false;
  }
  hole_ = 0;
  return true;
}

bool FdSink::write(const uint8_t* data, size_t size) {
  if (!sparse_) return write_all(data, size);
  // Pieces up to the next unit boundary of the file; consecutive pieces with
  // data go out in one write.
  const uint8_t* run = data;
  size_t run_size = 0;
  while (size > 0) {
    // With offset_ at 4000 and 9000 bytes to write, the pieces are 96, 4096, 4096 and 712 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kSparseUnit - offset_ % kSparseUnit));
    if (all_zero(data, n)) {
      // The run lies before this hole, so it has to go out before the descriptor is moved past it.
      if (run_size && !write_all(run, run_size)) return false;
      run_size = 0;
      hole_ += n;
    } else {
      if (run_size == 0) {
        if (!skip_hole()) return false;
        run = data;
      }
      run_size += n;
    }
    data += n;
    size -= n;
    // Within the loop the descriptor itself lags behind offset_ by hole_ + run_size bytes.
    offset_ += n;
  }
  return run_size == 0 || write_all(run, run_size);
}

bool FdSink::finish() {
  if (!sparse_ || hole_ == 0) return true;
  // A hole at the end: the file is given its size.
  if (!skip_hole()) return false;
  struct stat st;
  // Only a file shorter than offset_ is extended; one that already reaches further is not cut.
  if (fstat(fd_, &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) < offset_ && ftruncate(fd_, static_cast<off_t>(offset_)) != 0)) {
    error_ = text_of(msg::kCannotWrite, name_.c_str(), errno_text(errno).c_str());
    return false;
  }
  return true;
}

namespace platform = tarvolisk::platform;

bool sparse_allowed(int fd) { return platform::can_write_sparse(fd); }

void install_signal_cleanup() { platform::remove_temporaries_on_interrupt(platform::InterruptEnd::by_signal); }

TempOutput::~TempOutput() { discard(); }

bool TempOutput::create(const std::string& destination, std::string& error) {
  if (!platform::create_output(destination, out_)) {
    error = text_of(msg::kCannotCreate, destination.c_str(), errno_text(errno).c_str());
    return false;
  }
  return true;
}

void TempOutput::discard() { platform::discard_output(out_); }

bool TempOutput::commit(const struct stat* source, bool replace, std::string& error) {
  const std::string& destination = out_.final_name;
  // The message is built before discard(), whose own calls may change errno.
  auto fail = [&](const char* format) {
    error = text_of(format, destination.c_str(), errno_text(errno).c_str());
    discard();
    return false;
  };
  if (source) {
    // The source's owner where the system permits it, else its group alone.
    platform::FileMode mode;
    mode.known = true;
    // Only the permission bits are taken; set-user-ID, set-group-ID and sticky bits are dropped.
    mode.mode = source->st_mode & 0777;
    mode.owner = source->st_uid;
    mode.group = source->st_gid;
    platform::apply_mode(out_.fd, mode);
    const platform::StatTime accessed = platform::accessed_time(*source), modified = platform::modified_time(*source);
    if (!platform::set_file_times(out_.fd, accessed.s, accessed.ns, modified.s, modified.ns))
      return fail(msg::kCannotSetTimes);
  } else {
    // The file was made readable by its owner only; now the mode a new file gets.
    if (!platform::give_new_file_mode(out_.fd)) return fail(msg::kCannotSetMode);
  }
  // Content, mode and times are settled before the file gets its name, so the name does not appear
  // on a half-prepared file.
  if (!platform::sync_output(out_)) return fail(msg::kCannotWrite);
  switch (platform::name_output(out_, replace)) {
    case platform::NameResult::named: break;
    case platform::NameResult::name_taken:
      // fail() prints errno, so this result is given a fitting one.
      errno = EEXIST;
      return fail(msg::kAppearedMeanwhile);
    case platform::NameResult::unwritten:
      return fail(msg::kCannotWrite);
    case platform::NameResult::failed:
      return fail(replace ? msg::kCannotRename : msg::kCannotCreate);
  }
  // The new name is an entry of the folder, which can be synced only once it exists.
  platform::sync_folder(platform::folder_of(destination));
  return true;
}

// Divides by 1024 until the value is below it, so 1536 gives "1.5 KiB"; TiB is the last unit,
// however large the number.
std::string human_size(uint64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0)
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  else
    snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

Progress::Progress(bool enabled, std::string label, uint64_t total, bool total_known)
    : enabled_(enabled), label_(std::move(label)), total_(total), total_known_(total_known) {
  start_ = last_ = std::chrono::steady_clock::now();
}

void Progress::update(uint64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Nothing for work of a moment; then a few refreshes a second.
  if (elapsed < 1.0 || (shown_width_ && now - last_ < std::chrono::milliseconds(200))) return;
  last_ = now;
  // elapsed is at least 1 second here, so the division is sound.
  const double speed = done / elapsed;
  char line[256];
  int n;
  if (total_known_ && total_ > 0) {
    // done is capped at total_, as the unsigned difference would wrap. With 100 of 300 MB done in
    // 10 s, the speed is 10 MB/s and 20 s are left.
    const double left = speed > 0 ? (total_ - std::min(done, total_)) / speed : 0;
    const unsigned long long secs = static_cast<unsigned long long>(left + 0.5);
    char eta[48];
    if (secs >= 60)
      snprintf(eta, sizeof eta, "%llu min %02llu s left", secs / 60, secs % 60);
    else
      snprintf(eta, sizeof eta, "%llu s left", secs);
    n = snprintf(line, sizeof line, "%s: %s of %s (%.0f%%), %.2f MB/s, %s", label_.c_str(), human_size(done).c_str(),
                 human_size(total_).c_str(), 100.0 * std::min(done, total_) / total_, speed / 1e6, eta);
  } else {
    n = snprintf(line, sizeof line, "%s: %s, %.2f MB/s", label_.c_str(), human_size(done).c_str(), speed / 1e6);
  }
  if (n < 0) return;
  // snprintf returns the length the whole line would have had, which a long label can push past
  // the buffer.
  size_t width = std::min(static_cast<size_t>(n), sizeof line - 1);
  std::string text(1, '\r');
  text.append(line, width);
  // Spaces cover what a longer earlier line left on the terminal; shown_width_ keeps the widest so
  // far.
  if (width < shown_width_) text += std::string(shown_width_ - width, ' ');
  shown_width_ = std::max(width, shown_width_);
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

void Progress::finish() {
  if (!enabled_ || shown_width_ == 0) return;
  fprintf(stderr, "\r%s\r", std::string(shown_width_, ' ').c_str());
  fflush(stderr);
  // A second call then does nothing, and a later update() may draw at once.
  shown_width_ = 0;
}

}  // namespace tvk
