// tvk -b: compression and decompression of a file in memory, timed, with
// LZ4 beside it when tvk was built with it.
#pragma once

#include <string>

#include "tvk/modes.h"

namespace tvk {

// Prints the figures of one file on standard output; false on a failure (the
// message printed).
bool bench_file(const Context& cx, const std::string& file);

}  // namespace tvk
