#include "driver/console_reporter.h"

#include <cstdio>

#include "platform/platform.h"

namespace tarvolisk {

void ConsoleReporter::vprint(const char* format, va_list arguments) { std::vprintf(format, arguments); }

void ConsoleReporter::flush() { std::fflush(stdout); }

std::FILE* ConsoleReporter::open_record(const char* name, const char* mode) { return platform::open_file(name, mode); }

}  // namespace tarvolisk
