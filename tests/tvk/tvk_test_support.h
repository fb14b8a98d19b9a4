// Helpers of the tvk suites: sample contents, frames, a scratch folder, and
// running the tvk program as a user would (pipes, or a pseudo-terminal).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tvk/byte_io.h"

namespace tvk::testing {

using Bytes = std::vector<uint8_t>;

// Text made of words (compresses), deterministic for a seed.
Bytes words(uint64_t seed, size_t size);
// Bytes without repeats (stored blocks), deterministic for a seed.
Bytes noise(uint64_t seed, size_t size);

// One frame of `content` made with the codec (small key index settings).
Bytes make_frame(const Bytes& content, uint32_t block_size, unsigned threads = 1, bool with_size = true);

// A large frame made quickly: block i holds blocks[order[i]], each distinct
// block (of `block_size` bytes) compressed once. `content`: what it decodes to.
Bytes frame_of_blocks(const std::vector<Bytes>& blocks, const std::vector<size_t>& order, uint32_t block_size,
                      Bytes* content = nullptr);
// The same written to `frame` (and `content`) a block at a time.
void write_frame_of_blocks(const std::vector<Bytes>& blocks, const std::vector<size_t>& order, uint32_t block_size,
                           Sink& frame, Sink* content);

// Writes a file.
class FileSink : public Sink {
 public:
  explicit FileSink(const std::filesystem::path& file);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool write(const uint8_t* data, size_t size) override;
  std::string error() const override { return "cannot write"; }

 private:
  FILE* file_;
};

// A fresh folder, removed with its contents at the end of scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The names in the folder, sorted.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

Bytes read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const Bytes& bytes);

struct RunResult {
  int status = -1;  // 128 + the signal when killed by one
  std::string out;  // standard output
  std::string err;  // standard error
  long peak_rss_kb = 0;
};

#if !defined(_WIN32)
// Runs argv[0] (a path) with `argv` in folder `dir`, `input` on standard input
// (a pipe). `in_child` runs in the new process before the program starts (to
// set its limits). `stdout_file`: standard output goes to that file (created
// or emptied) instead. peak_rss_kb is the largest of the process's and its
// descendants' (those it waited for), the test's own size when it was forked
// among them.
RunResult run_program(const std::filesystem::path& dir, const std::vector<std::string>& argv, const Bytes& input = {},
                      const std::function<void()>& in_child = {}, const std::filesystem::path& stdout_file = {});
#endif

// Runs tvk with `args` in folder `dir`, `input` on standard input (a pipe;
// on Windows a file, and no peak_rss_kb). `in_child` (not on Windows) runs in the new process before tvk starts (to set its limits);
// `program` is what is started (a link to tvk under another name).
RunResult run_tvk(const std::filesystem::path& dir, const std::vector<std::string>& args, const Bytes& input = {},
                  const std::function<void()>& in_child = {}, const std::string& program = TVK_EXE);

#if !defined(_WIN32)
struct TerminalRun {
  int status = -1;
  std::string terminal;  // what the program wrote to the terminal
};

// Runs tvk with standard error (and standard input and output unless
// redirected) on a pseudo-terminal. `stdout_file`: standard output goes to
// that file instead. `input_parts`: when given, standard input is a pipe fed
// with these parts, `pause_ms` apart. `stderr_file`: standard error goes to
// that file instead.
TerminalRun run_tvk_on_terminal(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                const std::string& stdout_file = {}, const std::vector<Bytes>& input_parts = {},
                                int pause_ms = 0, const std::string& stderr_file = {});
#endif

}  // namespace tvk::testing
