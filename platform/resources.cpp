#include "platform/resources.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tarvolisk::platform {

namespace {
constexpr uint64_t kMiB = uint64_t{1} << 20;
}  // namespace

#if defined(_WIN32)

unsigned usable_processors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

MemoryRoom memory_room() {
  MemoryRoom room;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) {
    room.bytes = uint64_t{1} << 30;
    return room;
  }
  room.bytes = std::min<uint64_t>(status.ullAvailPhys, status.ullAvailVirtual);
  return room;
}

uint64_t thread_reserve() { return kMiB; }

#else  // POSIX

namespace {

// A number from a file that holds one ("max" and anything else: none).
bool read_number(const std::string& name, uint64_t& value) {
  std::ifstream in(name);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoull(text);
  return true;
}

// The value of `key` ("MemAvailable:") in a /proc file of "key value kB" lines, in bytes.
bool proc_kilobytes(const char* file, const std::string& key, uint64_t& bytes) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    const size_t digits = line.find_first_of("0123456789", key.size());
    if (digits == std::string::npos) return false;
    bytes = std::stoull(line.substr(digits)) * 1024;
    return true;
  }
  return false;
}

// The room under the limits of the control group and of every group above it
// (version 2), or under the memory controller's limit (version 1).
uint64_t cgroup_room() {
  uint64_t room = UINT64_MAX;
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      for (;;) {
        const std::string dir = "/sys/fs/cgroup" + path;
        uint64_t max = 0, current = 0;
        if (read_number(dir + "/memory.max", max) && read_number(dir + "/memory.current", current))
          room = std::min(room, max > current ? max - current : 0);
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.rfind('/'));
      }
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      const std::string dir = "/sys/fs/cgroup/memory" + path;
      uint64_t limit = 0, usage = 0;
      // No limit shows as a number near 2^63.
      if (read_number(dir + "/memory.limit_in_bytes", limit) && read_number(dir + "/memory.usage_in_bytes", usage) &&
          limit < (uint64_t{1} << 62))
        room = std::min(room, limit > usage ? limit - usage : 0);
    }
  }
  return room;
}

}  // namespace

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

MemoryRoom memory_room() {
  MemoryRoom room;
  uint64_t free_bytes = 0;
  if (!proc_kilobytes("/proc/meminfo", "MemAvailable:", free_bytes)) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    free_bytes = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : (uint64_t{1} << 30);
  }
  room.bytes = std::min(free_bytes, cgroup_room());
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    uint64_t used = 0;
    proc_kilobytes("/proc/self/status", "VmSize:", used);
    const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
    room.bytes = std::min(room.bytes, cap > used ? cap - used : 0);
    room.address_space_limited = true;
  }
  return room;
}

uint64_t thread_reserve() {
  // The stack a new thread gets (the stack limit, as glibc takes it), and the
  // arena of 64 MiB the allocator may reserve for it.
  uint64_t stack = 8 * kMiB;
  struct rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    stack = std::max<uint64_t>(static_cast<uint64_t>(limit.rlim_cur), 16384);
  return stack + 64 * kMiB;
}

#endif

}  // namespace tarvolisk::platform
