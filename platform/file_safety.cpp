/*
 * Answers questions about files and opens, locks, appends to and closes them, once over the Win32
 * calls and once over POSIX, with the build choosing one set and append_shared serving both. A log
 * goes through open_shared_log, lock_shared_log, append_locked, unlock_shared_log and
 * close_shared_log in that order, and SharedLog carries the descriptor and the lock state between
 * them. append_locked records the bytes it added in an AppendSpan, which take_back_locked uses to
 * cut them off again while the lock is still held. The swap file is locked first and emptied
 * afterwards, so a run that finds it busy leaves its contents alone.
 */
#include "platform/file_safety.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace tarvolisk::platform {

// Windows also accepts a backslash, and the colon of a drive, as the end of the folder part. With
// no separator the result is empty, so a name joined to it stays relative to the current folder.
std::string folder_prefix(const std::string& name) {
#if defined(_WIN32)
  const size_t cut = name.find_last_of("/\\:");
#else
  const size_t cut = name.rfind('/');
#endif
  return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

std::string folder_of(const std::string& name) {
  std::string prefix = folder_prefix(name);
  if (prefix.empty()) return ".";
  // "logs/run.txt" has the prefix "logs/" and becomes "logs". A prefix of one character is the
  // root itself, so "/run.txt" keeps "/" instead of becoming an empty name.
  if (prefix.size() > 1) prefix.pop_back();
  return prefix;
}

#if defined(_WIN32)

namespace {

constexpr DWORD kLockLow = 0xFFFFFFF0u;  // the lock byte, far past any file's end
constexpr DWORD kLockHigh = 0x7FFFFFFFu;

// Locks one byte at offset 0x7FFFFFFFFFFFFFF0. Windows enforces byte-range locks against other
// handles' reads and writes, so the byte has to lie outside the data for the file to stay usable
// while locked. Without `wait` the call returns false at once when the byte is taken.
bool lock_handle(HANDLE h, bool wait) {
  OVERLAPPED at{};
  at.Offset = kLockLow;
  at.OffsetHigh = kLockHigh;
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return LockFileEx(h, flags, 0, 1, 0, &at) != 0;
}

// The range must be exactly the one lock_handle locked, since Windows does not release part of a
// range or a different one.
void unlock_handle(HANDLE h) {
  OVERLAPPED at{};
  at.Offset = kLockLow;
  at.OffsetHigh = kLockHigh;
  UnlockFileEx(h, 0, 1, 0, &at);
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

FileKind file_kind(const std::string& name) {
  const DWORD attributes = GetFileAttributesW(to_wide(name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
  // Folders are settled here because CreateFileW does not open one without
  // FILE_FLAG_BACKUP_SEMANTICS, and the failed open below would report the folder as missing.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::other;
  // Access 0 asks for no right to read or write, which is enough for GetFileType and does not
  // conflict with how others have the file open.
  HANDLE h = CreateFileW(to_wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileKind::missing;
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  return type == FILE_TYPE_DISK ? FileKind::regular : FileKind::other;
}

FileKind stream_kind(std::FILE* file) {
  const int fd = _fileno(file);
  if (fd < 0) return FileKind::regular;
  return GetFileType(handle_of(fd)) == FILE_TYPE_DISK ? FileKind::regular : FileKind::other;
}

int open_for_reading(const std::string& name) {
  // Shared for deletion too: a source is removed (--rm) while it is still open.
  HANDLE h = CreateFileW(to_wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // CreateFileW does not set errno, so the Windows error is translated for callers that report
    // errno; whatever is not listed becomes EIO.
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
            : error == ERROR_ACCESS_DENIED                                  ? EACCES
                                                                            : EIO;
    return -1;
  }
  // On success the descriptor owns the handle, and closing the descriptor closes both. The handle
  // is closed separately only when no descriptor was made.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

int open_for_writing(const std::string& name) {
  // Neither creates nor truncates: a missing name fails, and an existing file keeps its bytes
  // until they are overwritten.
  return _wopen(to_wide(name).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

bool is_terminal(int fd) {
  // _isatty is true of any character device (NUL too): a console has a mode.
  DWORD mode = 0;
  return _isatty(fd) && GetConsoleMode(handle_of(fd), &mode);
}

void binary_standard_streams() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
}

bool same_file(int fd, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION a, b;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well. The handle stays open until the
  // comparison is done, because a file index is sure to identify a file only while that file is
  // open.
  HANDLE other = CreateFileW(to_wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool same = GetFileInformationByHandle(handle_of(fd), &a) && GetFileInformationByHandle(other, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(other);
  return same;
}

bool set_file_times(int fd, int64_t access_s, long access_ns, int64_t modify_s, long modify_ns) {
  // 100-nanosecond ticks since 1601.
  auto file_time = [](int64_t s, long ns) {
    // 11644473600 is the number of seconds from 1601 to 1970. With s = 0 and ns = 250 the result
    // is 116444736000000000 + 2 ticks; the odd 50 ns are dropped.
    const uint64_t ticks = static_cast<uint64_t>(s + 11644473600LL) * 10000000u + static_cast<uint64_t>(ns / 100);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
  };
  const FILETIME access = file_time(access_s, access_ns), modify = file_time(modify_s, modify_ns);
  if (SetFileTime(handle_of(fd), nullptr, &access, &modify)) return true;
  errno = EACCES;
  return false;
}

bool give_new_file_mode(int) { return true; }

bool can_write_sparse(int) { return false; }

bool remove_named_file(const std::string& name) {
  if (DeleteFileW(to_wide(name).c_str())) return true;
  errno = EACCES;
  return false;
}

FileMode file_mode(const std::string& name) {
  FileMode mode;
  struct _stat64 st;
  if (_wstat64(to_wide(name).c_str(), &st) == 0 && (st.st_mode & _S_IFREG)) {
    mode.known = true;
    mode.mode = static_cast<uint32_t>(st.st_mode & 0777);
  }
  return mode;
}

void apply_mode(int, const FileMode&) {}

bool open_shared_log(const std::string& name, SharedLog& log) {
  const int fd = _wopen(to_wide(name).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  log.fd = fd;
  log.locked = false;
  return true;
}

bool lock_shared_log(SharedLog& log) {
  log.locked = lock_handle(handle_of(log.fd), true);
  return log.locked;
}

void unlock_shared_log(SharedLog& log) {
  if (log.locked) unlock_handle(handle_of(log.fd));
  log.locked = false;
}

bool append_locked(SharedLog& log, const std::string& text, const char* header, AppendSpan& span) {
  span.start = _lseeki64(log.fd, 0, SEEK_END);
  if (span.start < 0) return false;
  std::string lines = (span.start == 0 && header != nullptr) ? std::string(header) + text : text;
  std::string crlf;
  crlf.reserve(lines.size() + lines.size() / 16);
  // The descriptor is in binary mode, so the line breaks are converted here: "a\nb" becomes four
  // bytes. That way the bytes counted in `done` are the bytes the file grew by, which the span's
  // end depends on.
  for (char c : lines) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  span.end = span.start;
  uint64_t done = 0;
  while (done < crlf.size()) {
    const int wrote = _write(log.fd, crlf.data() + done, static_cast<unsigned>(crlf.size() - done));
    if (wrote <= 0) break;
    done += static_cast<uint64_t>(wrote);
  }
  span.end = span.start + static_cast<int64_t>(done);
  if (done == crlf.size()) return true;
  // With start 100 and 40 of 60 bytes written, the span is 100 to 140 and the log is cut back to
  // 100. This has to happen before the caller unlocks, or another run could append after the
  // partial text.
  take_back_locked(log, span);
  return false;
}

bool take_back_locked(SharedLog& log, const AppendSpan& span) {
  if (span.start < 0) return false;
  // An end other than the recorded one means the log has changed since this append. Cutting then
  // could remove another run's lines, so the log is left alone and the result is false.
  if (_lseeki64(log.fd, 0, SEEK_END) != span.end) return false;
  return _chsize_s(log.fd, span.start) == 0;
}

void close_shared_log(SharedLog& log) {
  unlock_shared_log(log);
  if (log.fd >= 0) _close(log.fd);
  log.fd = -1;
}

SwapOpen open_swap_file(const std::string& name, intptr_t& handle) {
  handle = -1;
  // OPEN_ALWAYS keeps the contents of an existing file; CREATE_ALWAYS would empty it before the
  // lock shows whether another run is using it.
  HANDLE h = CreateFileW(to_wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SwapOpen::failed;
  if (!lock_handle(h, false)) {
    CloseHandle(h);
    return SwapOpen::busy;
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    CloseHandle(h);
    return SwapOpen::failed;
  }
  // The handle is returned still locked, with no separate unlock; closing it ends the lock.
  handle = reinterpret_cast<intptr_t>(h);
  return SwapOpen::opened;
}

#else  // POSIX

namespace {

// Repeats a write that a signal interrupted before any byte went out. A short write is returned as
// it is, and the caller's loop continues from there.
int retry_write(int fd, const void* data, size_t size) {
  ssize_t wrote;
  do {
    wrote = ::write(fd, data, size);
  } while (wrote < 0 && errno == EINTR);
  return static_cast<int>(wrote < 0 ? -1 : (wrote > 0x7fffffff ? 0x7fffffff : wrote));
}

}  // namespace

FileKind file_kind(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return FileKind::missing;
  return S_ISREG(st.st_mode) ? FileKind::regular : FileKind::other;
}

FileKind stream_kind(std::FILE* file) {
  const int fd = fileno(file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return FileKind::regular;
  return S_ISREG(st.st_mode) ? FileKind::regular : FileKind::other;
}

namespace {

int open_existing(const std::string& name, int flags) {
  int fd;
  do {
    // Opening a pipe can block and be interrupted by a signal, hence the retry. O_CLOEXEC keeps
    // the descriptor out of programs started later.
    fd = ::open(name.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int open_for_reading(const std::string& name) { return open_existing(name, O_RDONLY); }
int open_for_writing(const std::string& name) { return open_existing(name, O_WRONLY); }

bool is_terminal(int fd) { return isatty(fd) != 0; }

void binary_standard_streams() {}

bool same_file(int fd, const std::string& name) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && ::stat(name.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool set_file_times(int fd, int64_t access_s, long access_ns, int64_t modify_s, long modify_ns) {
  const struct timespec times[2] = {{static_cast<time_t>(access_s), access_ns}, {static_cast<time_t>(modify_s), modify_ns}};
  return futimens(fd, times) == 0;
}

bool give_new_file_mode(int fd) {
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file gets mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return fchmod(fd, 0666 & ~mask) == 0;
}

bool can_write_sparse(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = fcntl(fd, F_GETFL);
  // In append mode each write goes to the end of the file whatever the offset, so seeking forward
  // would leave no hole.
  if (flags < 0 || (flags & O_APPEND)) return false;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // A file of 100 bytes at offset 50 is refused, because skipping ahead would leave old bytes
  // showing where zeros are meant. An empty file at offset 0 passes.
  return at >= 0 && st.st_size <= at;
}

bool remove_named_file(const std::string& name) { return ::unlink(name.c_str()) == 0; }

FileMode file_mode(const std::string& name) {
  FileMode mode;
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode.known = true;
    mode.mode = static_cast<uint32_t>(st.st_mode & 07777);
    mode.owner = static_cast<uint32_t>(st.st_uid);
    mode.group = static_cast<uint32_t>(st.st_gid);
  }
  return mode;
}

void apply_mode(int fd, const FileMode& mode) {
  if (!mode.known) return;
  // The owner first (changing it may clear the set-id bits); where the system
  // does not permit the owner, the group alone, then the permission bits.
  if (fchown(fd, static_cast<uid_t>(mode.owner), static_cast<gid_t>(mode.group)) != 0) {
    // An owner of -1 leaves the owner unchanged. If this fails too, the permission bits are still
    // applied below.
    if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(mode.group)) != 0) {
    }
  }
  fchmod(fd, static_cast<mode_t>(mode.mode));
}

bool open_shared_log(const std::string& name, SharedLog& log) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  log.fd = fd;
  log.locked = false;
  return true;
}

bool lock_shared_log(SharedLog& log) {
  int status;
  do {
    status = flock(log.fd, LOCK_EX);
  } while (status != 0 && errno == EINTR);
  log.locked = status == 0;
  // A file system that keeps no locks: the append goes ahead without one.
  return log.locked || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

void unlock_shared_log(SharedLog& log) {
  if (log.locked) flock(log.fd, LOCK_UN);
  log.locked = false;
}

bool append_locked(SharedLog& log, const std::string& text, const char* header, AppendSpan& span) {
  // O_APPEND already places the writes at the end; this seek is there to learn the offset where
  // the append begins, and whether the log is empty and needs the header.
  span.start = lseek(log.fd, 0, SEEK_END);
  span.end = span.start;
  if (span.start < 0) return false;
  const std::string lines = (span.start == 0 && header != nullptr) ? std::string(header) + text : text;
  uint64_t done = 0;
  while (done < lines.size()) {
    const int wrote = retry_write(log.fd, lines.data() + done, lines.size() - done);
    if (wrote <= 0) break;
    done += static_cast<uint64_t>(wrote);
  }
  span.end = span.start + static_cast<int64_t>(done);
  if (done == lines.size()) return true;
  take_back_locked(log, span);
  return false;
}

bool take_back_locked(SharedLog& log, const AppendSpan& span) {
  if (span.start < 0) return false;
  struct stat st;
  // The size must still equal the recorded end; if anything was appended since, truncating to the
  // start would remove that too.
  if (fstat(log.fd, &st) != 0 || st.st_size != span.end) return false;
  return ftruncate(log.fd, span.start) == 0;
}

void close_shared_log(SharedLog& log) {
  unlock_shared_log(log);
  // Setting the descriptor to -1 afterwards makes a second close do nothing and makes
  // append_shared refuse the log.
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
}

SwapOpen open_swap_file(const std::string& name, intptr_t& handle) {
  handle = -1;
  // There is no O_TRUNC here, since it would empty the file of a run that holds the lock.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return SwapOpen::failed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno before the checks below read it.
    const int error = errno;
    // The descriptor is closed for a lock held elsewhere and for unexpected errors, but kept when
    // the file system has no locks, as it is then used further down.
    if (error == EWOULDBLOCK || (error != ENOLCK && error != EOPNOTSUPP && error != EINVAL)) ::close(fd);
    if (error == EWOULDBLOCK) return SwapOpen::busy;
    // A file system that keeps no locks: the file is used without one.
    if (error != ENOLCK && error != EOPNOTSUPP && error != EINVAL) return SwapOpen::failed;
  }
  // Emptied only once it is locked (a device in its place has nothing to empty).
  struct stat st;
  if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return SwapOpen::failed;
  }
  handle = fd;
  return SwapOpen::opened;
}

#endif

// ---- what both systems share ---------------------------------------------------------

bool append_shared(SharedLog& log, const std::string& text) {
  if (log.fd < 0 || !lock_shared_log(log)) return false;
  AppendSpan span;
  // No header is passed, so an empty log simply starts with `text`. A failed append has already
  // tried to take its bytes back when this returns, and the lock is released either way.
  const bool ok = append_locked(log, text, nullptr, span);
  unlock_shared_log(log);
  return ok;
}

}  // namespace tarvolisk::platform
