/*
 * Prints through the C stdio stream, so output stays buffered until flushed.
 */
#include "driver/console_reporter.h"

#include <cstdio>

namespace tarvolisk {

void ConsoleReporter::vprint(const char* format, va_list arguments) { std::vprintf(format, arguments); }

void ConsoleReporter::flush() { std::fflush(stdout); }

}  // namespace tarvolisk
