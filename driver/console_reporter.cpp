/*
 * Sends report lines to standard output and blocks to two shared logs with different lifetimes:
 * the index log stays open between records, while the ratio graph is closed after each line.
 */
#include "driver/console_reporter.h"

#include <cstdio>

#include "encoder/progress.h"
#include "keyindex/key_index.h"

namespace tarvolisk {

ConsoleReporter::~ConsoleReporter() {
  platform::close_shared_log(index_log_);
  platform::close_shared_log(ratio_graph_);
}

void ConsoleReporter::vprint(const char* format, va_list arguments) { std::vprintf(format, arguments); }

void ConsoleReporter::flush() { std::fflush(stdout); }

bool ConsoleReporter::open_index_log() {
  // Each build opens it afresh: its blocks go to the file of that name now.
  platform::close_shared_log(index_log_);
  return platform::open_shared_log(kIndexLogName, index_log_);
}

bool ConsoleReporter::record_index_log(const std::string& block) {
  // Without an open log there is nothing to write, and that counts as success.
  return index_log_.fd < 0 || platform::append_shared(index_log_, block);
}

bool ConsoleReporter::open_ratio_graph() {
  // An already open graph is kept, so compress_run can open it before the long encoding.
  return ratio_graph_.fd >= 0 || platform::open_shared_log(kRatioGraphName, ratio_graph_);
}

bool ConsoleReporter::record_ratio_graph(const std::string& line) {
  if (!open_ratio_graph()) return false;
  const bool written = platform::append_shared(ratio_graph_, line);
  platform::close_shared_log(ratio_graph_);
  return written;
}

}  // namespace tarvolisk
