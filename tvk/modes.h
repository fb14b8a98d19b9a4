// What tvk does to each input: compress, decompress, test, list. The
// destination of each result, and the checks before anything is written.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tvk/compress.h"
#include "tvk/decode.h"
#include "tvk/options.h"

namespace tvk {

// The options and what was made of them for this run.
struct Context {
  Options opt;
  unsigned threads = 1;
  uint64_t budget = 0;
  uint32_t block_size = kDefaultBlockSize;  // for an input of unknown size
  // The block size the budget made smaller than the default (0: none).
  uint32_t shrunk_from = 0;
  bool show_progress = false;  // standard error is a terminal and not -q
};

// Fits the thread count, the memory budget and the block size to the options
// and to what the process may use (processors, memory).
void fit_to_process(Context& cx);

// The block size for an input of `size` bytes (when known): never larger
// than the input.
uint32_t block_size_for_input(const Context& cx, std::optional<uint64_t> size);

// Seconds since `t`.
double seconds_since(std::chrono::steady_clock::time_point t);

// Whether `name` ends in `suffix` (and has more before it).
bool has_suffix(const std::string& name, const std::string& suffix);

// "(stdin)" for "-", else the name.
std::string display_name(const std::string& file);

// An open input: standard input or a file (regular or not).
struct Input {
  int fd = -1;
  bool owned = false;
  struct stat st {};
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();
};

// Opens `file` ("-": standard input); false with the message printed.
bool open_input(const std::string& file, Input& in);

// Each returns whether the input was done (false: the message printed).
bool compress_file(const Context& cx, const std::string& file);
// test_only: -t (checks, writes nothing).
bool decompress_file(const Context& cx, const std::string& file, bool test_only);
// The header line is printed before the first file's line.
bool list_file(const Context& cx, const std::string& file, bool& header_shown);

}  // namespace tvk
