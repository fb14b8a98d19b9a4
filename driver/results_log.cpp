#include "driver/results_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "util/number_format.h"

namespace tarvolisk {

const char kResultsLogName[] = "Tarvolisk.LOG";

bool append_results_row(const ResultsRow& row, bool& write_failed) {
  write_failed = false;
  std::FILE* log = platform::open_file(kResultsLogName, "a+");
  if (!log) return false;
  platform::seek64(log, 0, SEEK_END);
  const int64_t size = platform::tell64(log);
  platform::seek64(log, 0, SEEK_SET);

  bool ok = true;
  auto put = [&](int written) { ok = ok && written >= 0; };
  if (size == 0)
    put(std::fprintf(log,
                     "| #1 Filesize     | #2 Filehash  | #3 Tarvolisk 'QV' c.size/decompressionrate | #4 LZSSE2 "
                     "c.size/decompressionrate | #5 Filename \n"));
  NumberText a, b;
  put(std::fprintf(log, "| %s ", format_padded(row.length, a) + 11));
  put(std::fprintf(log, "| 0x%s  ", format_padded_hex(row.hash, a) + 17));
  put(std::fprintf(log, "| %s / %sMB/s                ", format_padded(row.csize, a) + 13,
                   format_padded(row.rate, b) + 19));
  put(std::fprintf(log, "| %s / %sMB/s        ", format_padded(row.csize2, a) + 13, format_padded(row.rate2, b) + 19));
  put(std::fprintf(log, "| %s \n", row.name.c_str()));
  ok = (std::fflush(log) == 0) && ok;
  ok = (std::fclose(log) == 0) && ok;
  write_failed = !ok;
  // A row cut off by a full disk would spoil the table: the file goes back to
  // the rows it had.
  if (write_failed && size >= 0) {
    std::error_code ec;
    std::filesystem::resize_file(kResultsLogName, static_cast<uintmax_t>(size), ec);
  }
  return true;
}

}  // namespace tarvolisk
