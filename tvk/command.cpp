#include "tvk/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "tvk/benchmark.h"
#include "tvk/codec.h"
#include "tvk/file_io.h"
#include "tvk/messages.h"
#include "tvk/modes.h"
#include "tvk/options.h"

namespace tvk {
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
  fit_to_process(cx);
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
