/*
 * Turns printf-style formats into strings or into lines on standard error, where g_verbosity is
 * compared at each call.
 */
#include "tvk/messages.h"

#include <cstdarg>
#include <cstdio>

namespace tvk {

int g_verbosity = 2;

std::string count_of(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The first vsnprintf only measures and uses up args, so the second reads the copy; a negative or
// zero length gives an empty string.
std::string text_of(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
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
