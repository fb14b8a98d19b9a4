#include "platform/raw_file.h"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace tarvolisk::platform {

namespace {

// The watched mapping and what to call on a fault in it.
uint8_t* watched_base = nullptr;
uint64_t watched_size = 0;
void (*watched_handler)(uint64_t offset) = nullptr;

// One system call moves at most this much (both systems cut larger requests).
constexpr uint64_t kChunk = uint64_t{1} << 30;

// Both fault hooks ask this first. A zero size or a null handler means nothing is watched, so
// clearing the size is enough to disarm the hook.
bool in_watched(const void* address, uint64_t* offset) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  const uintptr_t base = reinterpret_cast<uintptr_t>(watched_base);
  // Subtracting after the lower bound check avoids computing base + size, which could wrap. With
  // base 0x1000 and size 0x2000, address 0x2FFF gives offset 0x1FFF and 0x3000 is already outside.
  if (watched_size == 0 || watched_handler == nullptr || at < base || at - base >= watched_size) return false;
  *offset = at - base;
  return true;
}

}  // namespace

#if defined(_WIN32)

namespace {

HANDLE handle_of(RawFile file) { return reinterpret_cast<HANDLE>(file.handle); }

// Splits the offset into the two 32-bit halves that Windows expects: 0x180000000 becomes Offset
// 0x80000000 and OffsetHigh 1.
OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  uint64_t offset = 0;
  // For an in-page error, parameter 1 holds the address that could not be reached; parameter 0
  // only tells a read from a write.
  if (record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR && record->NumberParameters >= 2 &&
      in_watched(reinterpret_cast<const void*>(record->ExceptionInformation[1]), &offset)) {
    watched_handler(offset);
  }
  // Reached for exceptions that are not ours, which go on to the other handlers untouched.
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

RawFile create_raw_file(const std::string& name) {
  RawFile file;
  HANDLE h = CreateFileW(to_wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (h != INVALID_HANDLE_VALUE) file.handle = reinterpret_cast<intptr_t>(h);
  return file;
}

void close_raw_file(RawFile& file) {
  if (file.is_open()) CloseHandle(handle_of(file));
  // Makes a second close through the same object harmless. RawFile is a plain value, so other
  // copies keep the old handle and must not be used afterwards.
  file.handle = -1;
}

bool is_plain_file(RawFile file) { return file.is_open() && GetFileType(handle_of(file)) == FILE_TYPE_DISK; }

ZeroExtend extend_with_zeros(RawFile file, uint64_t size, bool reserve) {
  (void)reserve;  // a file that is not marked sparse gets its clusters with its length
  if (!is_plain_file(file) || size > static_cast<uint64_t>(INT64_MAX)) return ZeroExtend::unsupported;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (SetFilePointerEx(handle_of(file), end, nullptr, FILE_BEGIN) && SetEndOfFile(handle_of(file)))
    return ZeroExtend::reserved;
  // Saved at once, because the calls below that cut the file back to nothing may overwrite the
  // last error.
  const DWORD error = GetLastError();
  LARGE_INTEGER start{};
  SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN);
  SetEndOfFile(handle_of(file));
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ZeroExtend::no_space : ZeroExtend::unsupported;
}

uint64_t read_at(RawFile file, uint64_t offset, void* bytes, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    // The cap of 1 GiB also keeps the count within a DWORD. A request of 2.5 GiB goes as 1, 1 and
    // 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(size - done < kChunk ? size - done : kChunk);
    OVERLAPPED position = at_offset(offset + done);
    DWORD moved = 0;
    if (!ReadFile(handle_of(file), static_cast<uint8_t*>(bytes) + done, chunk, &moved, &position) || moved == 0) break;
    done += moved;
  }
  return done;
}

uint64_t write_at(RawFile file, uint64_t offset, const void* bytes, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    const DWORD chunk = static_cast<DWORD>(size - done < kChunk ? size - done : kChunk);
    OVERLAPPED position = at_offset(offset + done);
    DWORD moved = 0;
    if (!WriteFile(handle_of(file), static_cast<const uint8_t*>(bytes) + done, chunk, &moved, &position) || moved == 0)
      break;
    done += moved;
  }
  return done;
}

uint8_t* map_file(RawFile file, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(SIZE_MAX) || !is_plain_file(file)) return nullptr;
  // The size is passed as high and low halves. A file shorter than this is lengthened to it by the
  // call.
  HANDLE mapping = CreateFileMappingW(handle_of(file), nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size), nullptr);
  if (mapping == nullptr) return nullptr;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  CloseHandle(mapping);  // the view keeps the mapping
  return static_cast<uint8_t*>(view);
}

void unmap_file(uint8_t* base, uint64_t size) {
  (void)size;
  if (base != nullptr) UnmapViewOfFile(base);
}

// Windows writes a view back on its own schedule, and a view's pages leave the
// working set as the system needs them: neither request is made.
void start_writeback(RawFile, uint64_t, uint64_t) {}
void release_mapped(uint8_t*, uint64_t, uint64_t) {}

// Uncached writes are not made here: every write goes through the cache.
struct UncachedWriter::Background {};
bool UncachedWriter::open(RawFile) { return false; }
bool UncachedWriter::is_open() const { return false; }
void UncachedWriter::start(uint64_t, const void*, uint64_t) {}
bool UncachedWriter::busy() const { return false; }
bool UncachedWriter::finish(uint64_t*) { return true; }
void UncachedWriter::close() { background_.reset(); }

void watch_mapping_faults(uint8_t* base, uint64_t size, void (*on_fault)(uint64_t offset)) {
  static void* installed = nullptr;
  watched_base = base;
  watched_size = size;
  watched_handler = on_fault;
  // The hook is added once and stays for the life of the process; later calls only change the
  // range, which is set before the hook goes in.
  if (size != 0 && installed == nullptr) installed = AddVectoredExceptionHandler(1, on_exception);
}

#else  // POSIX

namespace {

int fd_of(RawFile file) { return static_cast<int>(file.handle); }

struct sigaction previous_bus;
bool bus_handler_set = false;

void on_bus_error(int, siginfo_t* info, void*) {
  uint64_t offset = 0;
  if (in_watched(info->si_addr, &offset)) watched_handler(offset);
  // Not a fault of the watched mapping: the earlier disposition takes the
  // access when it is made again.
  sigaction(SIGBUS, &previous_bus, nullptr);
  // Lets a later watch_mapping_faults call install the handler again.
  bus_handler_set = false;
}

}  // namespace

RawFile create_raw_file(const std::string& name) {
  RawFile file;
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) file.handle = fd;
  return file;
}

void close_raw_file(RawFile& file) {
  if (file.is_open()) ::close(fd_of(file));
  file.handle = -1;
}

bool is_plain_file(RawFile file) {
  struct stat status;
  return file.is_open() && ::fstat(fd_of(file), &status) == 0 && S_ISREG(status.st_mode);
}

ZeroExtend extend_with_zeros(RawFile file, uint64_t size, bool reserve) {
  if (!is_plain_file(file) || size > static_cast<uint64_t>(INT64_MAX)) return ZeroExtend::unsupported;
  const int fd = fd_of(file);
  // fallocate rejects a length of zero, and an empty file needs no blocks anyway.
  if (size == 0) return ZeroExtend::reserved;
#if defined(__linux__)
  if (reserve) {
    // Mode 0 allocates the blocks and extends the file; they read as zero.
    int result;
    do {
      result = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return ZeroExtend::reserved;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
      // What a failed reservation took is given back.
      if (::ftruncate(fd, 0) != 0) return ZeroExtend::unsupported;
      return ZeroExtend::no_space;
    }
  }
#else
  (void)reserve;
#endif
  // Reached when no reservation was asked for, or when it failed for a reason other than space,
  // such as a file system without fallocate.
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return ZeroExtend::sparse;
  return ZeroExtend::unsupported;
}

uint64_t read_at(RawFile file, uint64_t offset, void* bytes, uint64_t size) {
  uint64_t done = 0;
  // off_t is signed, so the loop stops before an offset that would turn negative.
  while (done < size && offset + done <= static_cast<uint64_t>(INT64_MAX)) {
    const size_t chunk = static_cast<size_t>(size - done < kChunk ? size - done : kChunk);
    const ssize_t moved = ::pread(fd_of(file), static_cast<uint8_t*>(bytes) + done, chunk,
                                  static_cast<off_t>(offset + done));
    // Interrupted before any byte moved: the same piece is tried again. A result of 0 below is the
    // end of the file.
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    done += static_cast<uint64_t>(moved);
  }
  return done;
}

uint64_t write_at(RawFile file, uint64_t offset, const void* bytes, uint64_t size) {
  uint64_t done = 0;
  while (done < size && offset + done <= static_cast<uint64_t>(INT64_MAX)) {
    const size_t chunk = static_cast<size_t>(size - done < kChunk ? size - done : kChunk);
    const ssize_t moved = ::pwrite(fd_of(file), static_cast<const uint8_t*>(bytes) + done, chunk,
                                   static_cast<off_t>(offset + done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    done += static_cast<uint64_t>(moved);
  }
  return done;
}

uint8_t* map_file(RawFile file, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(SIZE_MAX) || !is_plain_file(file)) return nullptr;
  void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_of(file), 0);
  if (base == MAP_FAILED) return nullptr;
  // No advice for random access: the key index takes its nodes front to
  // back, so the pages it touches first come in order, and the system's
  // read-around then maps many of them per fault. Advised random, every page
  // is a fault of its own, several times the faults and a much slower build
  // (docs/performance.md).
  return static_cast<uint8_t*>(base);
}

void unmap_file(uint8_t* base, uint64_t size) {
  if (base != nullptr) ::munmap(base, static_cast<size_t>(size));
}

void start_writeback(RawFile file, uint64_t offset, uint64_t size) {
#if defined(__linux__)
  if (file.is_open() && size != 0 && offset <= static_cast<uint64_t>(INT64_MAX) &&
      size <= static_cast<uint64_t>(INT64_MAX) - offset)
    ::sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)size;
#endif
}

void release_mapped(uint8_t* base, uint64_t offset, uint64_t size) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (base == nullptr || page_size <= 0) return;
  const uint64_t page = static_cast<uint64_t>(page_size);
  const uint64_t first = (offset + page - 1) / page * page;
  const uint64_t end = (offset + size) / page * page;
  // A shared mapping keeps its changes in the file: the pages are only unmapped.
  if (end > first) ::madvise(base + first, static_cast<size_t>(end - first), MADV_DONTNEED);
}


// The second descriptor, opened past the cache, and the write under way on a
// thread of its own (which only waits for the device).
struct UncachedWriter::Background {
  RawFile direct;
  RawFile cached;  // the caller's descriptor, for what the file system refuses uncached
  std::thread writer;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t done = 0;
  ~Background() {
    if (writer.joinable()) writer.join();
    close_raw_file(direct);
  }
};

bool UncachedWriter::open(RawFile file) {
  close();
#if defined(__linux__) && defined(O_DIRECT)
  if (!is_plain_file(file)) return false;
  // Through the process's own descriptor, not the name: the same file even
  // when its name has been given to another one meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_of(file));
  int fd;
  do {
    fd = ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat mine, other;
  if (::fstat(fd_of(file), &mine) != 0 || ::fstat(fd, &other) != 0 || mine.st_dev != other.st_dev ||
      mine.st_ino != other.st_ino) {
    ::close(fd);
    return false;
  }
  background_ = std::make_unique<Background>();
  background_->direct.handle = fd;
  background_->cached = file;
  return true;
#else
  (void)file;
  return false;
#endif
}

bool UncachedWriter::is_open() const { return background_ != nullptr; }

void UncachedWriter::start(uint64_t offset, const void* bytes, uint64_t size) {
  Background& b = *background_;
  b.offset = offset;
  b.size = size;
  b.done = 0;
  b.writer = std::thread([&b, bytes] {
    errno = 0;
    b.done = write_at(b.direct, b.offset, bytes, b.size);
    // A file system that takes no uncached write of these bytes (EINVAL):
    // the rest through the cache.
    if (b.done < b.size && errno == EINVAL)
      b.done += write_at(b.cached, b.offset + b.done, static_cast<const uint8_t*>(bytes) + b.done, b.size - b.done);
  });
}

bool UncachedWriter::busy() const { return background_ != nullptr && background_->writer.joinable(); }

bool UncachedWriter::finish(uint64_t* failed_at) {
  if (!busy()) return true;
  Background& b = *background_;
  b.writer.join();
  if (b.done == b.size) return true;
  *failed_at = b.offset + b.done;
  return false;
}

void UncachedWriter::close() { background_.reset(); }

void watch_mapping_faults(uint8_t* base, uint64_t size, void (*on_fault)(uint64_t offset)) {
  watched_base = base;
  watched_size = size;
  watched_handler = on_fault;
  // Installing only when not yet installed keeps previous_bus the disposition from before; a
  // second sigaction would store our own handler there.
  if (size != 0 && !bus_handler_set) {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    // SA_SIGINFO delivers the fault address. SA_NODEFER leaves SIGBUS unblocked while the handler
    // runs: on_fault does not return, so a mask set on entry might never be lifted, and a later
    // fault could not be caught.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previous_bus) == 0) bus_handler_set = true;
  } else if (size == 0 && bus_handler_set) {
    sigaction(SIGBUS, &previous_bus, nullptr);
    bus_handler_set = false;
  }
}

#endif

UncachedWriter::UncachedWriter() = default;
UncachedWriter::~UncachedWriter() = default;
UncachedWriter::UncachedWriter(UncachedWriter&&) noexcept = default;
UncachedWriter& UncachedWriter::operator=(UncachedWriter&&) noexcept = default;

}  // namespace tarvolisk::platform
