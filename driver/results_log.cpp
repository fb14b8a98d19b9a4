/*
 * Formats one run's figures as a table row and appends it to the shared log. The lock is taken
 * before the append and held through the caller's follow-up step, so the row can still be
 * withdrawn.
 */
#include "driver/results_log.h"

#include <cstdio>
#include <string>

#include "platform/file_safety.h"
#include "util/number_format.h"

namespace tarvolisk {

const char kResultsLogName[] = "Tarvolisk.LOG";

namespace {

const char kHeader[] =
    "| #1 Filesize     | #2 Filehash  | #3 Tarvolisk 'QV' c.size/decompressionrate | #4 LZSSE2 "
    "c.size/decompressionrate | #5 Filename \n";

// The row's five columns as one line of text.
std::string row_text(const ResultsRow& row) {
  NumberText a, b;
  std::string line;
  // Pieces are cut at 255 characters, so the name, which has no fixed length, is appended
  // separately.
  auto put = [&line](const char* format, const char* x, const char* y = "") {
    char piece[256];
    std::snprintf(piece, sizeof piece, format, x, y);
    line += piece;
  };
  put("| %s %s", format_padded(row.length, a) + 11);
  put("| 0x%s  %s", format_padded_hex(row.hash, a) + 17);
  // Two buffers are needed because both texts must exist during the same call.
  put("| %s / %sMB/s                ", format_padded(row.csize, a) + 13, format_padded(row.rate, b) + 19);
  put("| %s / %sMB/s        ", format_padded(row.csize2, a) + 13, format_padded(row.rate2, b) + 19);
  line += "| " + row.name + " \n";
  return line;
}

}  // namespace

bool append_results_row(const ResultsRow& row, bool& write_failed, const std::function<bool()>& then) {
  write_failed = false;
  platform::SharedLog log;
  if (!platform::open_shared_log(kResultsLogName, log)) return false;
  platform::lock_shared_log(log);
  platform::AppendSpan span;
  write_failed = !platform::append_locked(log, row_text(row), kHeader, span);
  // The follow-up is skipped after a failed write. Its refusal leaves the result true and
  // write_failed false, so the caller must note it itself.
  if (!write_failed && then && !then()) platform::take_back_locked(log, span);
  platform::close_shared_log(log);
  return true;
}

}  // namespace tarvolisk
