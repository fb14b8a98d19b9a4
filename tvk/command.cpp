#include "tvk/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>
#include <new>
#include <string>

#include "platform/file_safety.h"
#include "platform/platform.h"
#include "tvk/benchmark.h"
#include "tvk/compress.h"
#include "tvk/file_io.h"
#include "tvk/messages.h"
#include "tvk/modes.h"
#include "tvk/options.h"

namespace tvk {
namespace {

// An input to do: a name given, or a file found in a folder given with -r.
struct Job {
  std::string file;
  bool found = false;
};

// The files under `folder` (regular files only: links are not followed),
// sorted; false with the message printed when a folder cannot be read.
bool files_under(const std::string& folder, std::vector<Job>& jobs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> found;
  bool ok = true;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) {
    TVK_ERROR(msg::kCannotReadFolder, folder.c_str(), ec.message().c_str());
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      TVK_ERROR(msg::kCannotReadFolder, folder.c_str(), ec.message().c_str());
      ok = false;
      break;
    }
    const fs::file_status st = it->symlink_status(ec);
    if (!ec && fs::is_regular_file(st)) found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  for (auto& f : found) jobs.push_back({std::move(f), true});
  return ok;
}

// In a folder's files, those that are not for this mode are passed over:
// compressed files when compressing, the others when decompressing.
bool for_this_mode(const Options& o, const std::string& file) {
  const bool suffixed = has_suffix(file, o.suffix);
  return o.mode == Mode::compress ? !suffixed : suffixed || o.mode == Mode::bench;
}

}  // namespace

int run_command(int argc, char** argv) {
  tarvolisk::platform::binary_standard_streams();
  // The arguments as UTF-8 text, as every name is taken (on Windows from the
  // wide-character command line).
  std::vector<std::string> args(static_cast<size_t>(argc > 0 ? argc : 0));
  if (argc > 0) tarvolisk::platform::utf8_arguments(argc, argv, args.data(), argc);
  std::vector<char*> utf8_argv;
  for (auto& a : args) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  Context cx;
  const int parsed = parse_options(argc, utf8_argv.data(), cx.opt);
  if (parsed <= 0) return parsed == 0 ? 0 : 1;
  Options& o = cx.opt;
  g_verbosity = o.verbosity;
  if (o.files.empty() && o.mode == Mode::bench) {
    TVK_ERROR(msg::kBenchNeedsFiles);
    return 1;
  }
  if (o.files.empty()) o.files.push_back("-");
  fit_to_process(cx);
  cx.show_progress = o.progress.value_or(tarvolisk::platform::is_terminal(2) && o.verbosity >= 2);
  if (o.output && o.files.size() > 1 && o.mode != Mode::bench && o.mode != Mode::list && o.mode != Mode::test) {
    TVK_ERROR(msg::kOneOutputOneInput, o.files.size());
    return 1;
  }
  if (o.mode == Mode::compress && o.memory_limit &&
      compress_memory_per_block(cx.block_size, o.level, o.decode_weight) > cx.budget) {
    TVK_ERROR(msg::kBlockOverLimit, human_size(cx.block_size).c_str(),
              human_size(compress_memory_per_block(cx.block_size, o.level, o.decode_weight)).c_str(), human_size(cx.budget).c_str());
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
  std::vector<Job> jobs;
  for (const auto& file : o.files) {
    std::error_code ec;
    if (o.recursive && file != "-" && std::filesystem::is_directory(file, ec)) {
      if (o.output) {
        TVK_ERROR(msg::kOutputNotRecursive);
        return 1;
      }
      all_ok = files_under(file, jobs) && all_ok;
    } else {
      jobs.push_back({file, false});
    }
  }
  bool list_header = false;
  for (const Job& job : jobs) {
    if (job.found && !for_this_mode(o, job.file)) continue;
    const std::string& file = job.file;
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
