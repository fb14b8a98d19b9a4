#include "tvk/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_safety.h"
#include "tvk/messages.h"

namespace tvk {

std::string errno_text(int error) { return std::strerror(error); }

long long FdSource::read(uint8_t* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error_ = text_of(msg::kCannotRead, name_.c_str(), errno_text(errno).c_str());
    return -1;
  }
}

bool FdSink::write(const uint8_t* data, size_t size) {
  while (size > 0) {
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

InputBytes::~InputBytes() {
  if (map_) munmap(map_, map_size_);
}

bool InputBytes::load(int fd, const struct stat& st, const std::string& name, std::string& error) {
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = static_cast<size_t>(st.st_size);
    // Not populated here: the decoding threads map the pages they read, in parallel.
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      map_ = p;
      map_size_ = size;
      data_ = static_cast<const uint8_t*>(p);
      size_ = size;
      tail_ = (size + page - 1) / page * page - size;
      return true;
    }
  }
  // Not mappable (a pipe, a terminal, an empty or special file): read it whole.
  constexpr size_t kPad = 32;
  copy_.resize(1 << 16);
  size_t got = 0;
  for (;;) {
    if (copy_.size() - got < (1 << 16) + kPad) copy_.resize(copy_.size() * 2);
    const ssize_t n = ::read(fd, copy_.data() + got, copy_.size() - got - kPad);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = text_of(msg::kCannotRead, name.c_str(), errno_text(errno).c_str());
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data_ = copy_.data();
  size_ = got;
  tail_ = kPad;
  return true;
}

namespace platform = tarvolisk::platform;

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
  auto fail = [&](const char* format) {
    error = text_of(format, destination.c_str(), errno_text(errno).c_str());
    discard();
    return false;
  };
  if (source) {
    // The source's owner where the system permits it, else its group alone.
    platform::FileMode mode;
    mode.known = true;
    mode.mode = source->st_mode & 0777;
    mode.owner = source->st_uid;
    mode.group = source->st_gid;
    platform::apply_mode(out_.fd, mode);
    const struct timespec times[2] = {source->st_atim, source->st_mtim};
    if (futimens(out_.fd, times) != 0) return fail(msg::kCannotSetTimes);
  } else {
    // The file was made readable by its owner only; now the mode a new file gets.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(out_.fd, 0666 & ~mask) != 0) return fail(msg::kCannotSetMode);
  }
  if (!platform::sync_output(out_)) return fail(msg::kCannotWrite);
  switch (platform::name_output(out_, replace)) {
    case platform::NameResult::named: break;
    case platform::NameResult::name_taken:
      errno = EEXIST;
      return fail(msg::kAppearedMeanwhile);
    case platform::NameResult::failed:
      return fail(replace ? msg::kCannotRename : msg::kCannotCreate);
  }
  platform::sync_folder(platform::folder_of(destination));
  return true;
}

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
  const double speed = done / elapsed;
  char line[256];
  int n;
  if (total_known_ && total_ > 0) {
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
  size_t width = std::min(static_cast<size_t>(n), sizeof line - 1);
  std::string text(1, '\r');
  text.append(line, width);
  if (width < shown_width_) text += std::string(shown_width_ - width, ' ');
  shown_width_ = std::max(width, shown_width_);
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

void Progress::finish() {
  if (!enabled_ || shown_width_ == 0) return;
  fprintf(stderr, "\r%s\r", std::string(shown_width_, ' ').c_str());
  fflush(stderr);
  shown_width_ = 0;
}

}  // namespace tvk
