#include "platform/atomic_output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/file_safety.h"
#include "platform/platform.h"

namespace tarvolisk::platform {

namespace {

// The names removed on an interrupt: a fixed table, filled before a file of
// that name exists and read by the handler without any allocation.
constexpr int kSlots = 16;
constexpr size_t kNameRoom = 4096;

const char kTempPrefix[] = ".tvk-";
const char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A fresh name ".tvk-XXXXXX" beside `final_name`.
std::string random_temp_name(const std::string& final_name) {
  static std::mt19937_64 rng(std::random_device{}());
  std::string name = folder_prefix(final_name) + kTempPrefix;
  for (int i = 0; i < 6; ++i) name += kNameChars[rng() % (sizeof kNameChars - 1)];
  return name;
}

enum class LinkResult { made, name_taken, failed };

// The name is no longer the process's to remove (it is gone, or final).
void forget_temp_name(TempName& temp);

// With interrupts held: a free slot for `name`, or -1; the slot freed again.
int register_name(const std::string& name);
void unregister(int slot);

// Makes a file, or a link, under a fresh temporary name beside `final_name`:
// `make(name)` runs with interrupts held and the name registered, so that the
// name never exists unregistered. A name that is taken gives way to another.
// False (errno says why) when nothing could be made.
template <class Make>
bool make_under_temp_name(const std::string& final_name, TempName& temp, Make make) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string name = random_temp_name(final_name);
    hold_interrupts();
    const int slot = register_name(name);
    if (slot < 0) {
      release_interrupts();
      errno = ENAMETOOLONG;
      return false;
    }
    const LinkResult made = make(name);
    const int error = errno;
    if (made == LinkResult::made) temp = TempName{name, slot};
    else unregister(slot);
    release_interrupts();
    if (made == LinkResult::made) return true;
    if (made == LinkResult::failed) {
      errno = error;
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

}  // namespace

#if defined(_WIN32)

namespace {

wchar_t slot_names[kSlots][kNameRoom];
volatile LONG slot_used[kSlots];
volatile LONG hold_depth = 0;
volatile LONG pending = 0;
volatile LONG end_by_signal = 0;

// The console's events in place of signals: Ctrl-C as SIGINT, Ctrl-Break as
// SIGBREAK, closing the console, logging off and shutting down as a hang-up.
// The handler runs on a thread of its own; it waits while a step holds it back.
BOOL WINAPI on_console_event(DWORD event) {
  int sig = 1;
  if (event == CTRL_C_EVENT) sig = SIGINT;
  else if (event == CTRL_BREAK_EVENT) sig = 21;
  InterlockedExchange(&pending, 1);
  while (hold_depth > 0) Sleep(1);
  remove_temporaries_now();
  // A process ended by Ctrl-C reports STATUS_CONTROL_C_EXIT, as if uncaught.
  TerminateProcess(GetCurrentProcess(), end_by_signal ? 0xC000013Au : static_cast<UINT>(128 + sig));
  return TRUE;
}

int register_name(const std::string& name) {
  const std::wstring w = to_wide(name);
  if (w.size() >= kNameRoom) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slot_used[i]) continue;
    std::memcpy(slot_names[i], w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    InterlockedExchange(&slot_used[i], 1);
    return i;
  }
  return -1;
}

void unregister(int slot) {
  if (slot >= 0) InterlockedExchange(&slot_used[slot], 0);
}

bool unlink_name(const std::string& name) { return DeleteFileW(to_wide(name).c_str()) != 0; }

LinkResult hard_link(const std::string& existing, const std::string& name) {
  if (CreateHardLinkW(to_wide(name).c_str(), to_wide(existing).c_str(), nullptr)) return LinkResult::made;
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? LinkResult::name_taken : LinkResult::failed;
}

// A new file of the name, open for reading and writing; -1 with `taken` when
// the name exists.
int create_named(const std::string& name, bool& taken) {
  taken = false;
  HANDLE h = CreateFileW(to_wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    errno = taken ? EEXIST : EACCES;
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_RDWR);
  if (fd < 0) {
    CloseHandle(h);
    DeleteFileW(to_wide(name).c_str());
  }
  return fd;
}

int write_some(int fd, const uint8_t* data, uint64_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}

bool close_fd(int fd) { return _close(fd) == 0; }

}  // namespace

void remove_temporaries_on_interrupt(InterruptEnd end) {
  InterlockedExchange(&end_by_signal, end == InterruptEnd::by_signal ? 1 : 0);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void remove_temporaries_now() {
  for (int i = 0; i < kSlots; ++i)
    if (slot_used[i]) DeleteFileW(slot_names[i]);
}

void hold_interrupts() { InterlockedIncrement(&hold_depth); }
void release_interrupts() { InterlockedDecrement(&hold_depth); }
bool interrupt_pending() { return pending != 0; }

bool sync_output(const AtomicOutput& out) { return _commit(out.fd) == 0; }

NameResult name_output(AtomicOutput& out, bool replace) {
  if (out.fd >= 0) {
    const bool closed = _close(out.fd) == 0;
    out.fd = -1;
    if (!closed) return NameResult::unwritten;
  }
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(to_wide(out.temp.name).c_str(), to_wide(out.final_name).c_str(), flags)) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      errno = EEXIST;
      return NameResult::name_taken;
    }
    errno = EACCES;
    return NameResult::failed;
  }
  forget_temp_name(out.temp);
  return NameResult::named;
}

namespace {

bool rename_over(const std::string& from, const std::string& to) {
  return MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

void sync_folder(const std::string&) {}

bool name_fits(const std::string&) { return true; }

#else  // POSIX

namespace {

char slot_names[kSlots][kNameRoom];
volatile sig_atomic_t slot_used[kSlots];
volatile sig_atomic_t end_by_signal = 0;
int hold_depth = 0;
sigset_t held_before;

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterrupts) sigaddset(&set, sig);
  return set;
}

// Only async-signal-safe calls here: unlink, signal, raise and _exit.
void on_interrupt(int sig) {
  remove_temporaries_now();
  if (!end_by_signal) _exit(128 + sig);
  // Blocked until the handler returns, the signal then ends the process (a
  // fault that raised it is met again, with nothing to catch it).
  signal(sig, SIG_DFL);
  raise(sig);
}

// With interrupts held: a free slot for `name`, or -1.
int register_name(const std::string& name) {
  if (name.size() >= kNameRoom) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slot_used[i]) continue;
    std::memcpy(slot_names[i], name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot_used[i] = 1;
    return i;
  }
  return -1;
}

void unregister(int slot) {
  if (slot >= 0) slot_used[slot] = 0;
}

bool unlink_name(const std::string& name) { return ::unlink(name.c_str()) == 0; }

LinkResult hard_link(const std::string& existing, const std::string& name) {
  if (::link(existing.c_str(), name.c_str()) == 0) return LinkResult::made;
  return errno == EEXIST ? LinkResult::name_taken : LinkResult::failed;
}

int create_named(const std::string& name, bool& taken) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  taken = fd < 0 && errno == EEXIST;
  return fd;
}

int write_some(int fd, const uint8_t* data, uint64_t size) {
  ssize_t wrote;
  do {
    wrote = ::write(fd, data, static_cast<size_t>(size));
  } while (wrote < 0 && errno == EINTR);
  return static_cast<int>(wrote);
}

bool close_fd(int fd) { return ::close(fd) == 0; }

#if defined(O_TMPFILE)
// A file without a name in `folder`; -1 where the file system cannot make one,
// or where it could not be named later (no /proc to reach it through).
int create_unnamed(const std::string& folder) {
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  int fd;
  do {
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Links the unnamed file `fd` into its folder as `name`.
bool link_unnamed(int fd, const std::string& name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  const int first = errno;
  // Without /proc, the descriptor itself (for a process with the right to do that).
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno != EEXIST) errno = first;
  return false;
}
#endif

}  // namespace

void remove_temporaries_on_interrupt(InterruptEnd end) {
  end_by_signal = end == InterruptEnd::by_signal;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_set();
  for (int sig : kInterrupts) sigaction(sig, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

void remove_temporaries_now() {
  for (int i = 0; i < kSlots; ++i)
    if (slot_used[i]) ::unlink(slot_names[i]);
}

void hold_interrupts() {
  if (hold_depth++ > 0) return;
  const sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, &held_before);
}

void release_interrupts() {
  if (hold_depth == 0 || --hold_depth > 0) return;
  sigprocmask(SIG_SETMASK, &held_before, nullptr);
}

bool interrupt_pending() {
  sigset_t set;
  sigemptyset(&set);
  if (sigpending(&set) != 0) return false;
  for (int sig : kInterrupts)
    if (sigismember(&set, sig) == 1) return true;
  return false;
}

bool sync_output(const AtomicOutput& out) {
  // A file system without the call (EINVAL) has nothing to flush.
  return fsync(out.fd) == 0 || errno == EINVAL;
}

NameResult name_output(AtomicOutput& out, bool replace) {
  auto close_output = [&] {
    const bool closed = close_fd(out.fd);
    out.fd = -1;
    return closed;
  };
#if defined(O_TMPFILE)
  if (out.unnamed) {
    if (link_unnamed(out.fd, out.final_name)) {
      // A name that no file had: if the file cannot be closed (its data may
      // not all be on the disk), the name goes again, and nothing had it before.
      out.unnamed = false;
      if (!close_output()) {
        const int error = errno;
        ::unlink(out.final_name.c_str());
        errno = error;
        return NameResult::unwritten;
      }
      return NameResult::named;
    }
    if (errno != EEXIST) return NameResult::failed;
    if (!replace) return NameResult::name_taken;
    // The name is taken: a temporary name first, the file closed, then renamed
    // over it; until the rename the old file is as it was.
    const bool linked = make_under_temp_name(out.final_name, out.temp, [&](const std::string& name) {
      if (link_unnamed(out.fd, name)) return LinkResult::made;
      return errno == EEXIST ? LinkResult::name_taken : LinkResult::failed;
    });
    if (!linked) return NameResult::failed;
    out.unnamed = false;
  }
#endif
  // Everything that can fail before the name is given: an old file of that
  // name stays as it is until the rename, and nothing removes the name after it.
  if (out.fd >= 0 && !close_output()) return NameResult::unwritten;
  if (replace) {
    if (::rename(out.temp.name.c_str(), out.final_name.c_str()) != 0) return NameResult::failed;
  } else {
    // Never replaces a file that appeared meanwhile: link fails if the name exists.
    if (::link(out.temp.name.c_str(), out.final_name.c_str()) != 0)
      return errno == EEXIST ? NameResult::name_taken : NameResult::failed;
    ::unlink(out.temp.name.c_str());
  }
  forget_temp_name(out.temp);
  return NameResult::named;
}

namespace {

bool rename_over(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace

void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

bool name_fits(const std::string& name) {
  const std::string prefix = folder_prefix(name);
  const long longest = pathconf(folder_of(name).c_str(), _PC_NAME_MAX);
  return longest <= 0 || name.size() - prefix.size() <= static_cast<size_t>(longest);
}

#endif

// ---- what both systems share ---------------------------------------------------------

namespace {

void forget_temp_name(TempName& temp) {
  hold_interrupts();
  unregister(temp.slot);
  release_interrupts();
  temp = TempName{};
}

}  // namespace

void remove_temp_name(TempName& temp) {
  hold_interrupts();
  if (!temp.name.empty()) unlink_name(temp.name);
  forget_temp_name(temp);
  release_interrupts();
}

bool restore_link(TempName& backup, const std::string& final_name) {
  if (!rename_over(backup.name, final_name)) return false;
  forget_temp_name(backup);
  return true;
}

bool create_output(const std::string& final_name, AtomicOutput& out) {
  out = AtomicOutput{};
  out.final_name = final_name;
#if !defined(_WIN32) && defined(O_TMPFILE)
  out.fd = create_unnamed(folder_of(final_name));
  if (out.fd >= 0) {
    out.unnamed = true;
    return true;
  }
#endif
  return make_under_temp_name(final_name, out.temp, [&](const std::string& name) {
    bool taken = false;
    out.fd = create_named(name, taken);
    return out.fd >= 0 ? LinkResult::made : taken ? LinkResult::name_taken : LinkResult::failed;
  });
}

bool write_all(int fd, const uint8_t* data, uint64_t size, uint64_t piece) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done < piece ? size - done : piece;
    if (want > 0x40000000u) want = 0x40000000u;
    const int wrote = write_some(fd, data + done, want);
    if (wrote <= 0) return false;
    done += static_cast<uint64_t>(wrote);
  }
  return true;
}

void discard_output(AtomicOutput& out) {
  if (out.fd >= 0) close_fd(out.fd);
  out.fd = -1;
  remove_temp_name(out.temp);
  out.unnamed = false;
}

bool link_beside(const std::string& final_name, TempName& backup) {
  return make_under_temp_name(final_name, backup, [&](const std::string& name) { return hard_link(final_name, name); });
}

}  // namespace tarvolisk::platform
