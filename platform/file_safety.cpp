/*
 * Creates and cleans up temporary files, appends to shared logs and claims a swap file, with
 * separate Windows and POSIX versions of the system-specific steps. Temporary names sit in a
 * static slot table that the interrupt handler walks, deleting each used one before it ends the
 * process. A TempFile is filled by create_temp_beside or link_beside and ends in forget_temp or
 * discard_temp, which give its slot back; write_all and sync_and_close come in between for a file
 * with a descriptor. Making and registering a name happen between hold_interrupts and
 * release_interrupts, so the handler meets no half-done step. A log append goes lock,
 * append_locked, unlock.
 */
#include "platform/file_safety.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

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

namespace {
// name_taken is kept apart from failed because link_beside answers it with another random name,
// while any other failure ends its attempts.
enum class LinkResult { made, name_taken, failed };
}  // namespace

namespace {

// The names removed on an interrupt: a fixed table, filled before a file of
// that name exists and read by the handler without any allocation.
constexpr int kSlots = 16;
// Counted in the elements of slot_names, so bytes on POSIX and wchar_t units on Windows, with the
// terminator included: the longest name that can be registered has 4095 of them.
constexpr size_t kNameRoom = 4096;

const char kTempPrefix[] = ".tvk-";
const char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The part of `name` up to and including its last separator.
std::string folder_prefix(const std::string& name) {
#if defined(_WIN32)
  const size_t cut = name.find_last_of("/\\:");
#else
  const size_t cut = name.rfind('/');
#endif
  // The separator stays in the result, so a file name can be appended directly: "out/a.bin" gives
  // "out/", and "a.bin" gives an empty prefix, which leaves the new name in the current folder.
  return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

// A fresh name ".tvk-XXXXXX" beside `final_name`.
std::string random_temp_name(const std::string& final_name) {
  // Seeded once per process, on the first call; later calls continue the same sequence, so a retry
  // after a taken name gets a new draw.
  static std::mt19937_64 rng(std::random_device{}());
  std::string name = folder_prefix(final_name) + kTempPrefix;
  // sizeof counts the terminating zero of the array, hence the - 1: the index runs from 0 to 61
  // over the 62 letters and digits.
  for (int i = 0; i < 6; ++i) name += kNameChars[rng() % (sizeof kNameChars - 1)];
  return name;
}

}  // namespace

std::string folder_of(const std::string& name) {
  std::string prefix = folder_prefix(name);
  if (prefix.empty()) return ".";
  // A lone separator is kept, since removing it would turn the root folder into an empty name:
  // "/log" gives "/", while "a/b" gives "a".
  if (prefix.size() > 1) prefix.pop_back();
  return prefix;
}

#if defined(_WIN32)

namespace {

std::wstring wide(const std::string& s) {
  // The first call only measures, the second converts. The length is passed explicitly, so n
  // counts no terminator; an empty name or a failed conversion gives n = 0 and an empty result.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

wchar_t slot_names[kSlots][kNameRoom];
volatile LONG slot_used[kSlots];
volatile LONG hold_depth = 0;
volatile LONG pending = 0;

// The console's events in place of signals: Ctrl-C as SIGINT, Ctrl-Break as
// SIGBREAK, closing the console, logging off and shutting down as a hang-up.
// The handler runs on a thread of its own; it waits while a step holds it back.
BOOL WINAPI on_console_event(DWORD event) {
  // The default 1 serves the close, log-off and shutdown events and gives exit status 129; Ctrl-C
  // gives 130 and Ctrl-Break 149.
  int sig = 1;
  if (event == CTRL_C_EVENT) sig = SIGINT;
  else if (event == CTRL_BREAK_EVENT) sig = 21;
  // Set before the wait, so that code inside a held step can already see the interrupt through
  // interrupt_pending. The wait ends when hold_depth is back to 0, and only then is the slot table
  // read.
  InterlockedExchange(&pending, 1);
  while (hold_depth > 0) Sleep(1);
  for (int i = 0; i < kSlots; ++i)
    if (slot_used[i]) DeleteFileW(slot_names[i]);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + sig));
  return TRUE;
}

int register_name(const std::string& name) {
  const std::wstring w = wide(name);
  if (w.size() >= kNameRoom) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slot_used[i]) continue;
    // The name is copied whole, terminator included, before slot_used is raised: the handler
    // deletes whatever a raised slot names, so it must not find a partial name there.
    std::memcpy(slot_names[i], w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    InterlockedExchange(&slot_used[i], 1);
    return i;
  }
  return -1;
}

void unregister(int slot) {
  if (slot >= 0) InterlockedExchange(&slot_used[slot], 0);
}

// Together the two halves give offset 2^63 - 16. Windows enforces byte-range locks against reads
// and writes of the locked range, so locking a byte that holds no data keeps the log readable for
// others while it is locked.
constexpr DWORD kLockLow = 0xFFFFFFF0u;  // the lock byte, far past any file's end
constexpr DWORD kLockHigh = 0x7FFFFFFFu;

bool lock_handle(HANDLE h, bool wait) {
  OVERLAPPED at{};
  at.Offset = kLockLow;
  at.OffsetHigh = kLockHigh;
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return LockFileEx(h, flags, 0, 1, 0, &at) != 0;
}

void unlock_handle(HANDLE h) {
  OVERLAPPED at{};
  at.Offset = kLockLow;
  at.OffsetHigh = kLockHigh;
  UnlockFileEx(h, 0, 1, 0, &at);
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

FileKind file_kind(const std::string& name) {
  const DWORD attributes = GetFileAttributesW(wide(name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::other;
  // Zero access rights are enough to query the type, and sharing everything avoids a conflict with
  // programs that have the file open. Folders were answered above because CreateFileW does not
  // open them without a special flag.
  HANDLE h = CreateFileW(wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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

void remove_temporaries_on_interrupt() { SetConsoleCtrlHandler(on_console_event, TRUE); }
void hold_interrupts() { InterlockedIncrement(&hold_depth); }
void release_interrupts() { InterlockedDecrement(&hold_depth); }
bool interrupt_pending() { return pending != 0; }

bool create_temp_beside(const std::string& final_name, TempFile& temp) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string name = random_temp_name(final_name);
    hold_interrupts();
    // Registered before the file exists; the hold keeps the handler from acting on the name until
    // it is known whether this call created the file.
    const int slot = register_name(name);
    if (slot < 0) {
      release_interrupts();
      return false;
    }
    // CREATE_NEW fails rather than opening a file that is already there. FILE_SHARE_DELETE is
    // needed so that the handler can delete the name while this handle is still open.
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A taken name belongs to somebody else's file, so its slot must be freed before interrupts
      // are released, or the handler would delete that file. Only this case is retried, up to 64
      // names in all.
      unregister(slot);
      release_interrupts();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return false;
    }
    // On success the descriptor owns the handle and _close closes both; only when this fails must
    // the handle be closed directly.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
      CloseHandle(h);
      DeleteFileW(wide(name).c_str());
      unregister(slot);
      release_interrupts();
      return false;
    }
    temp.fd = fd;
    temp.name = name;
    temp.slot = slot;
    release_interrupts();
    return true;
  }
  return false;
}

bool write_all(int fd, const uint8_t* data, uint64_t size, uint64_t piece) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done < piece ? size - done : piece;
    // At most 1 GiB per call, so the count fits both the unsigned argument and the int that _write
    // returns. With a piece of 0 and data left, _write returns 0 and the result is false instead
    // of an endless loop.
    if (want > 0x40000000u) want = 0x40000000u;
    const int wrote = _write(fd, data + done, static_cast<unsigned>(want));
    if (wrote <= 0) return false;
    done += static_cast<uint64_t>(wrote);
  }
  return true;
}

bool sync_and_close(TempFile& temp) {
  bool ok = _commit(temp.fd) == 0;
  // _close stands on the left of && so that it runs even after a failed flush. The descriptor is
  // then marked closed, which keeps a later discard_temp from closing it again.
  ok = (_close(temp.fd) == 0) && ok;
  temp.fd = -1;
  return ok;
}

void discard_temp(TempFile& temp) {
  if (temp.fd >= 0) _close(temp.fd);
  temp.fd = -1;
  // Deleted before the slot is freed: an interrupt in between merely tries to delete a name that
  // is already gone, whereas the other order could leave the file behind.
  if (!temp.name.empty()) DeleteFileW(wide(temp.name).c_str());
  forget_temp(temp);
}

namespace {

// A second name `name` for the file `existing`.
LinkResult hard_link(const std::string& existing, const std::string& name) {
  if (CreateHardLinkW(wide(name).c_str(), wide(existing).c_str(), nullptr)) return LinkResult::made;
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? LinkResult::name_taken : LinkResult::failed;
}

}  // namespace

void sync_folder(const std::string&) {}

bool name_fits(const std::string&) { return true; }

FileMode file_mode(const std::string& name) {
  FileMode mode;
  struct _stat64 st;
  if (_wstat64(wide(name).c_str(), &st) == 0 && (st.st_mode & _S_IFREG)) {
    mode.known = true;
    mode.mode = static_cast<uint32_t>(st.st_mode & 0777);
  }
  return mode;
}

void apply_mode(int, const FileMode&) {}

bool open_shared_log(const std::string& name, SharedLog& log) {
  // Binary mode, because append_locked adds the CR bytes itself; a text-mode descriptor would add
  // them again and the byte offsets in AppendSpan would no longer match the file.
  const int fd = _wopen(wide(name).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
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
  // Expanded before writing so that done counts real file bytes: "a\nb\n" is 4 characters but 6
  // bytes, and an append starting at 100 ends at 106. The reserve is only an estimate and the
  // string grows past it if needed.
  std::string crlf;
  crlf.reserve(lines.size() + lines.size() / 16);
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
  // After a failure this is the end of the partial append, which take_back_locked compares with
  // the file's end before cutting. The append reports false whether or not the cut succeeds.
  span.end = span.start + static_cast<int64_t>(done);
  if (done == crlf.size()) return true;
  take_back_locked(log, span);
  return false;
}

bool take_back_locked(SharedLog& log, const AppendSpan& span) {
  if (span.start < 0) return false;
  // A different end means that something else changed the log after this append, so cutting at
  // start could remove bytes that are not ours.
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
  // OPEN_ALWAYS leaves existing contents alone. Truncating as part of the open would empty a file
  // that another run still holds; here that waits until the lock is obtained.
  HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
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
  handle = reinterpret_cast<intptr_t>(h);
  return SwapOpen::opened;
}

#else  // POSIX

namespace {

char slot_names[kSlots][kNameRoom];
// volatile sig_atomic_t is the type a signal handler may share with the code it interrupts;
// on_interrupt reads these flags to decide which names to unlink.
volatile sig_atomic_t slot_used[kSlots];
int hold_depth = 0;
// The signal mask from before the outermost hold, put back by the matching release, so signals the
// caller had already blocked stay blocked.
sigset_t held_before;

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterrupts) sigaddset(&set, sig);
  return set;
}

// Only async-signal-safe calls here: unlink and _exit.
void on_interrupt(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (slot_used[i]) unlink(slot_names[i]);
  _exit(128 + sig);
}

// With interrupts held: a free slot for `name`, or -1.
int register_name(const std::string& name) {
  if (name.size() >= kNameRoom) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slot_used[i]) continue;
    std::memcpy(slot_names[i], name.c_str(), name.size() + 1);
    slot_used[i] = 1;
    return i;
  }
  return -1;
}

void unregister(int slot) {
  if (slot >= 0) slot_used[slot] = 0;
}

int retry_write(int fd, const void* data, size_t size) {
  ssize_t wrote;
  do {
    // A write interrupted before transferring anything is repeated; a partial one returns its
    // count, and the callers' loops continue from there.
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

void remove_temporaries_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  // While the handler runs for one of the three signals the other two are blocked, so the removal
  // loop is not entered a second time halfway through.
  action.sa_mask = interrupt_set();
  for (int sig : kInterrupts) sigaction(sig, &action, nullptr);
}

void hold_interrupts() {
  // Holds nest: only the step from 0 to 1 saves the mask and blocks. A nested hold that saved it
  // again would record the already blocked mask, and the last release would then leave the signals
  // blocked.
  if (hold_depth++ > 0) return;
  const sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, &held_before);
}

void release_interrupts() {
  // An unmatched release is ignored. With two holds open, the first release only lowers the depth
  // to 1; the second restores the mask, and a pending signal is then delivered.
  if (hold_depth == 0 || --hold_depth > 0) return;
  sigprocmask(SIG_SETMASK, &held_before, nullptr);
}

bool interrupt_pending() {
  sigset_t set;
  sigemptyset(&set);
  // sigpending reports signals that were raised while blocked, so the answer is useful between
  // hold and release; an unblocked signal goes straight to its handler.
  if (sigpending(&set) != 0) return false;
  for (int sig : kInterrupts)
    if (sigismember(&set, sig) == 1) return true;
  return false;
}

bool create_temp_beside(const std::string& final_name, TempFile& temp) {
  std::string pattern = folder_prefix(final_name) + kTempPrefix + "XXXXXX";
  hold_interrupts();
  // mkostemp picks the name, writes it over the XXXXXX in pattern and creates the file
  // exclusively, with access for the owner alone. The name is known only afterwards, so
  // registration follows creation here and the hold closes the gap between them.
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  int slot = -1;
  if (fd >= 0) {
    slot = register_name(pattern);
    // Without a slot, because the table is full or the name too long, an interrupt could not
    // remove the file, so it is taken away again before interrupts are released.
    if (slot < 0) {
      ::close(fd);
      unlink(pattern.c_str());
    }
  }
  release_interrupts();
  if (fd < 0 || slot < 0) return false;
  temp.fd = fd;
  temp.name = pattern;
  temp.slot = slot;
  return true;
}

bool write_all(int fd, const uint8_t* data, uint64_t size, uint64_t piece) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done < piece ? size - done : piece;
    if (want > 0x40000000u) want = 0x40000000u;
    const int wrote = retry_write(fd, data + done, static_cast<size_t>(want));
    if (wrote <= 0) return false;
    done += static_cast<uint64_t>(wrote);
  }
  return true;
}

bool sync_and_close(TempFile& temp) {
  // A file system without the call (EINVAL) has nothing to flush.
  bool ok = fsync(temp.fd) == 0 || errno == EINVAL;
  ok = (::close(temp.fd) == 0) && ok;
  temp.fd = -1;
  return ok;
}

void discard_temp(TempFile& temp) {
  if (temp.fd >= 0) ::close(temp.fd);
  temp.fd = -1;
  if (!temp.name.empty()) unlink(temp.name.c_str());
  forget_temp(temp);
}

namespace {

// A second name `name` for the file `existing`.
LinkResult hard_link(const std::string& existing, const std::string& name) {
  if (::link(existing.c_str(), name.c_str()) == 0) return LinkResult::made;
  return errno == EEXIST ? LinkResult::name_taken : LinkResult::failed;
}

}  // namespace

void sync_folder(const std::string& folder) {
  // Flushing a folder needs a descriptor opened on the folder itself. Nothing is reported back, so
  // a caller cannot tell whether the flush took place.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

bool name_fits(const std::string& name) {
  const std::string prefix = folder_prefix(name);
  const long longest = pathconf(folder_of(name).c_str(), _PC_NAME_MAX);
  // The limit covers the last part only: with a limit of 255, "out/" plus a 255-byte name fits.
  // pathconf returns -1 both for no limit and for an error, and either counts as fitting.
  return longest <= 0 || name.size() - prefix.size() <= static_cast<size_t>(longest);
}

FileMode file_mode(const std::string& name) {
  FileMode mode;
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode.known = true;
    // The mask keeps the set-user-id, set-group-id and sticky bits along with the nine permission
    // bits, so apply_mode can restore them too.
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
  // locked records whether a lock is really held, which can differ from the returned value: on a
  // file system without locks this stays false while the call returns true, and unlock_shared_log
  // then has nothing to undo.
  log.locked = status == 0;
  // A file system that keeps no locks: the append goes ahead without one.
  return log.locked || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

void unlock_shared_log(SharedLog& log) {
  if (log.locked) flock(log.fd, LOCK_UN);
  log.locked = false;
}

bool append_locked(SharedLog& log, const std::string& text, const char* header, AppendSpan& span) {
  // O_APPEND already places each write at the end; the seek is there to learn the offset where
  // this append begins, and a result of 0 marks an empty log that gets the header. Holding the
  // lock keeps that offset valid against other runs that take it.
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
  if (fstat(log.fd, &st) != 0 || st.st_size != span.end) return false;
  // The file offset is left past the new end, which does no harm because an O_APPEND write moves
  // to the end first.
  return ftruncate(log.fd, span.start) == 0;
}

void close_shared_log(SharedLog& log) {
  unlock_shared_log(log);
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
}

SwapOpen open_swap_file(const std::string& name, intptr_t& handle) {
  handle = -1;
  // No O_TRUNC, since the file may still be in use by the run that holds the lock.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return SwapOpen::failed;
  // The lock belongs to this open file and lasts until its descriptor is closed, so the descriptor
  // passed out in handle is also what keeps other runs away.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once because close may overwrite errno, and the value is tested again afterwards.
    const int error = errno;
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

void forget_temp(TempFile& temp) {
  // The name stays in temp; only the slot is given up. A slot of -1 is accepted, so forgetting
  // twice is harmless.
  hold_interrupts();
  unregister(temp.slot);
  temp.slot = -1;
  release_interrupts();
}

bool link_beside(const std::string& final_name, TempFile& backup) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string name = random_temp_name(final_name);
    hold_interrupts();
    const int slot = register_name(name);
    if (slot < 0) {
      release_interrupts();
      return false;
    }
    // The name is registered first and the link made within the same hold. If no link results, the
    // slot is freed before the release, because the name may be another program's file.
    const LinkResult linked = hard_link(final_name, name);
    if (linked == LinkResult::made) {
      // A link has no descriptor of its own to close. discard_temp therefore just removes this
      // extra name, and the file lives on under final_name.
      backup.fd = -1;
      backup.name = name;
      backup.slot = slot;
      release_interrupts();
      return true;
    }
    unregister(slot);
    release_interrupts();
    if (linked != LinkResult::name_taken) return false;
  }
  return false;
}

bool append_shared(SharedLog& log, const std::string& text) {
  if (log.fd < 0 || !lock_shared_log(log)) return false;
  AppendSpan span;
  // No header is passed, so an empty log simply starts with text. The result is kept until after
  // the unlock, which runs for a failed append as well.
  const bool ok = append_locked(log, text, nullptr, span);
  unlock_shared_log(log);
  return ok;
}

}  // namespace tarvolisk::platform
