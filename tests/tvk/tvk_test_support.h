// Helpers of the tvk suites: sample contents, frames, a scratch folder, and
// running the tvk program as a user would (pipes, or a pseudo-terminal).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tvk::testing {

using Bytes = std::vector<uint8_t>;

// Text made of words (compresses), deterministic for a seed.
Bytes words(uint64_t seed, size_t size);
// Bytes without repeats (stored blocks), deterministic for a seed.
Bytes noise(uint64_t seed, size_t size);

// One frame of `content` made with the codec (small key index settings).
Bytes make_frame(const Bytes& content, uint32_t block_size, unsigned threads = 1, bool with_size = true);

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
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs tvk with `args` in folder `dir`, `input` on standard input (a pipe).
// `in_child` runs in the new process before tvk starts (to set its limits);
// `program` is what is started (a link to tvk under another name).
RunResult run_tvk(const std::filesystem::path& dir, const std::vector<std::string>& args, const Bytes& input = {},
                  const std::function<void()>& in_child = {}, const std::string& program = TVK_EXE);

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

}  // namespace tvk::testing
