#include "tvk/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "tvk/benchmark.h"
#include "tvk/compress.h"
#include "tvk/file_io.h"
#include "tvk/messages.h"
#include "tvk/modes.h"
#include "tvk/options.h"

namespace tvk {
namespace {

uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t value;
  std::string unit;
  while (meminfo >> key >> value) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : (1ull << 30);
}

}  // namespace

int run_command(int argc, char** argv) {
  Context cx;
  const int parsed = parse_options(argc, argv, cx.opt);
  if (parsed <= 0) return parsed == 0 ? 0 : 1;
  Options& o = cx.opt;
  g_verbosity = o.verbosity;
  if (o.files.empty() && o.mode == Mode::bench) {
    TVK_ERROR(msg::kBenchNeedsFiles);
    return 1;
  }
  if (o.files.empty()) o.files.push_back("-");
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cx.threads = o.threads == 0 ? cores : o.threads;
  cx.budget = o.memory_limit ? *o.memory_limit : available_memory() / 2;
  cx.block_size = o.block_size ? *o.block_size : block_size_for_budget(cx.budget);
  cx.show_progress = isatty(2) != 0 && o.verbosity >= 2;
  if (o.output && o.files.size() > 1 && o.mode != Mode::bench && o.mode != Mode::list && o.mode != Mode::test) {
    TVK_ERROR(msg::kOneOutputOneInput, o.files.size());
    return 1;
  }
  if (o.mode == Mode::compress && o.memory_limit &&
      compress_memory_per_block(cx.block_size) > cx.budget) {
    TVK_ERROR(msg::kBlockOverLimit, human_size(cx.block_size).c_str(),
              human_size(compress_memory_per_block(cx.block_size)).c_str(), human_size(cx.budget).c_str());
    return 1;
  }
  // Summaries would mix with the data on a terminal; without -v they stay quiet then.
  const bool data_on_stdout = o.to_stdout || (o.output && *o.output == "-") ||
                              (!o.output && std::find(o.files.begin(), o.files.end(), "-") != o.files.end());
  if ((o.mode == Mode::compress || o.mode == Mode::decompress) && data_on_stdout && g_verbosity == 2) g_verbosity = 1;
  install_signal_cleanup();
  size_t stdin_uses = 0;
  for (const auto& f : o.files) stdin_uses += f == "-";
  if (stdin_uses > 1) {
    TVK_ERROR(msg::kStdinOnce);
    return 1;
  }
  bool all_ok = true;
  bool list_header = false;
  for (const auto& file : o.files) {
    bool ok = false;
    try {
      switch (o.mode) {
        case Mode::compress: ok = compress_file(cx, file); break;
        case Mode::decompress: ok = decompress_file(cx, file, false); break;
        case Mode::test: ok = decompress_file(cx, file, true); break;
        case Mode::list: ok = list_file(cx, file, list_header); break;
        case Mode::bench: ok = bench_file(cx, file); break;
      }
    } catch (const std::bad_alloc&) {
      TVK_ERROR(msg::kNotEnoughMemory, display_name(file).c_str());
    }
    all_ok = all_ok && ok;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    TVK_ERROR(msg::kCannotWriteStdout, errno_text(errno).c_str());
    return 1;
  }
  return all_ok ? 0 : 1;
}

}  // namespace tvk
