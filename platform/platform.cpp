#include "platform/platform.h"

#include <cstdlib>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <intrin.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>
#include <cerrno>
#endif

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <x86intrin.h>
#define TARVOLISK_X86 1
#endif

namespace tarvolisk::platform {

#if defined(_WIN32)

void raise_priority() {
  HANDLE self = GetCurrentProcess();
  SetPriorityClass(self, HIGH_PRIORITY_CLASS);
  SetPriorityClass(self, REALTIME_PRIORITY_CLASS);
}

PriorityClass priority_class() {
  DWORD c = GetPriorityClass(GetCurrentProcess());
  if (c == HIGH_PRIORITY_CLASS) return PriorityClass::high;
  if (c == REALTIME_PRIORITY_CLASS) return PriorityClass::realtime;
  return PriorityClass::other;
}

void bind_to_first_processor() {
  // Mask 1, the first logical processor; if the process was started on a subset
  // that leaves it out, the first processor of that subset instead.
  HANDLE self = GetCurrentProcess();
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  DWORD_PTR mask = 1;
  if (GetProcessAffinityMask(self, &process_mask, &system_mask) && process_mask != 0) {
    mask = process_mask & (~process_mask + 1);
  }
  SetProcessAffinityMask(self, mask);
}

int64_t clock_ms() {
  // The C library's clock counts milliseconds of wall time on Windows.
  return static_cast<int64_t>(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

std::wstring to_wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::FILE* open_file(const std::string& name, const char* mode) {
  std::string m(mode);
  if (m.find('x') != std::string::npos) {
    // Exclusive creation: msvcrt's fopen knows no "x".
    HANDLE h = CreateFileW(to_wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
      CloseHandle(h);
      return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
  }
  return _wfopen(to_wide(name).c_str(), to_wide(mode).c_str());
}

int seek64(std::FILE* file, int64_t offset, int whence) { return _fseeki64(file, offset, whence); }
int64_t tell64(std::FILE* file) { return _ftelli64(file); }

bool rename_replace(const std::string& from, const std::string& to) {
  return MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const std::string& name) { return DeleteFileW(to_wide(name).c_str()) != 0; }

void* alloc_zeroed(uint64_t bytes) {
  if (bytes == 0) bytes = 1;
  // Fresh pages from the system are zero and are committed lazily.
  return VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_zeroed(void* block) {
  if (block) VirtualFree(block, 0, MEM_RELEASE);
}

void* map_pages(uint64_t bytes) {
  return VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes ? bytes : 1), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, uint64_t) {
  if (pages) VirtualFree(pages, 0, MEM_RELEASE);
}

void utf8_arguments(int argc, char** argv, std::string* out, int count) {
  int wargc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  for (int i = 0; i < count && i < argc; ++i) {
    if (wargv && i < wargc) {
      int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
      if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), n, nullptr, nullptr);
      out[i] = s;
    } else {
      out[i] = argv[i];
    }
  }
  if (wargv) LocalFree(wargv);
}

#else  // POSIX

void raise_priority() {
  // The nearest equivalents of the high and real-time classes: the highest nice
  // level we are allowed, then real-time round-robin scheduling at its lowest
  // priority. Round-robin, not first-in-first-out: every run binds itself to the
  // same processor, and under a first-in-first-out policy one busy run (the
  // benchmark's idling is a busy wait) would stop all the others there.
  setpriority(PRIO_PROCESS, 0, -20);
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  sched_setscheduler(0, SCHED_RR, &param);
}

PriorityClass priority_class() {
  int policy = sched_getscheduler(0);
  if (policy == SCHED_FIFO || policy == SCHED_RR) return PriorityClass::realtime;
  errno = 0;
  int nice_level = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && nice_level < 0) return PriorityClass::high;
  return PriorityClass::other;
}

void bind_to_first_processor() {
  // In a container processor 0 may be outside the allowed set: take the first allowed one.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }
}

int64_t clock_ms() {
  // The C library's clock counts processor time here, not milliseconds of wall time.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::FILE* open_file(const std::string& name, const char* mode) { return std::fopen(name.c_str(), mode); }

int seek64(std::FILE* file, int64_t offset, int whence) { return fseeko(file, static_cast<off_t>(offset), whence); }
int64_t tell64(std::FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool rename_replace(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string& name) { return std::remove(name.c_str()) == 0; }

namespace {

// Blocks from this size on come straight from the system, with a header page
// that keeps their length, and are offered huge pages: the key index's root
// table and pool are read at random, and their page-table walks dominate.
constexpr uint64_t kDirectMapFrom = uint64_t{32} << 20;
constexpr uint64_t kHeader = 4096;
constexpr uint64_t kMapMagic = 0x546172766f4d6170ull;

struct MapHeader {
  uint64_t magic;
  uint64_t length;
};

}  // namespace

void* map_pages(uint64_t bytes) {
  void* p = mmap(nullptr, static_cast<size_t>(bytes ? bytes : 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* pages, uint64_t bytes) {
  if (pages) munmap(pages, static_cast<size_t>(bytes ? bytes : 1));
}

void* alloc_zeroed(uint64_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > static_cast<uint64_t>(SIZE_MAX) - kHeader) return nullptr;
  if (bytes < kDirectMapFrom) {
    // Small blocks: calloc, with a header so that free_zeroed can tell them apart.
    void* block = std::calloc(1, static_cast<size_t>(bytes + kHeader));
    if (!block) return nullptr;
    MapHeader* h = static_cast<MapHeader*>(block);
    h->magic = 0;
    h->length = bytes;
    return static_cast<uint8_t*>(block) + kHeader;
  }
  const size_t length = static_cast<size_t>(bytes + kHeader);
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
  madvise(map, length, MADV_HUGEPAGE);
#endif
  MapHeader* h = static_cast<MapHeader*>(map);
  h->magic = kMapMagic;
  h->length = length;
  return static_cast<uint8_t*>(map) + kHeader;
}

void free_zeroed(void* block) {
  if (!block) return;
  uint8_t* base = static_cast<uint8_t*>(block) - kHeader;
  const MapHeader* h = reinterpret_cast<const MapHeader*>(base);
  if (h->magic == kMapMagic) {
    munmap(base, static_cast<size_t>(h->length));
  } else {
    std::free(base);
  }
}

void utf8_arguments(int argc, char** argv, std::string* out, int count) {
  for (int i = 0; i < count && i < argc; ++i) out[i] = argv[i];
}

#endif

int64_t wall_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

#if defined(TARVOLISK_X86)
bool has_tsc() { return true; }
uint64_t read_tsc() { return __rdtsc(); }
bool cpu_has_sse3() { return __builtin_cpu_supports("sse3"); }
bool cpu_has_sse41() { return __builtin_cpu_supports("sse4.1"); }
#else
bool has_tsc() { return false; }
uint64_t read_tsc() { return 0; }
bool cpu_has_sse3() { return false; }
bool cpu_has_sse41() { return false; }
#endif

}  // namespace tarvolisk::platform
