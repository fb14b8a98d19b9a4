// The times of a file's status (struct stat) as seconds and nanoseconds, on
// every system: Windows keeps whole seconds only. Inline, so that each caller
// reads the struct stat it was compiled with.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace tarvolisk::platform {

struct StatTime {
  int64_t s = 0;
  long ns = 0;
  bool operator==(const StatTime&) const = default;
};

#if defined(_WIN32)
inline StatTime accessed_time(const struct stat& st) { return {static_cast<int64_t>(st.st_atime), 0}; }
inline StatTime modified_time(const struct stat& st) { return {static_cast<int64_t>(st.st_mtime), 0}; }
inline StatTime changed_time(const struct stat& st) { return {static_cast<int64_t>(st.st_ctime), 0}; }
#else
inline StatTime accessed_time(const struct stat& st) { return {st.st_atim.tv_sec, st.st_atim.tv_nsec}; }
inline StatTime modified_time(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }
inline StatTime changed_time(const struct stat& st) { return {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}; }
#endif

}  // namespace tarvolisk::platform
