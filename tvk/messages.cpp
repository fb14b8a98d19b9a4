#include "tvk/messages.h"

#include <cstdarg>
#include <cstdio>

namespace tvk {

int g_verbosity = 2;

std::string count_of(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void say(int level, const char* format, ...) {
  if (g_verbosity < level) return;
  va_list args;
  va_start(args, format);
  std::fputs("tvk: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

}  // namespace tvk
