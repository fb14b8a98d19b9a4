// Helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvolisk::testing {

using Bytes = std::vector<uint8_t>;

// A fresh, empty directory that is removed (with its contents) at the end of scope.
// Inside a death test's statement it is the directory of the test that started it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  bool owner_ = true;
};

// Makes `dir` the working directory until the end of scope.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// Lines of a text, split at "\n" (a trailing "\r" is kept).
std::vector<std::string> split_lines(const std::string& text);

struct ProgramResult {
  int status = -1;      // exit status of the program
  std::string output;   // what it wrote to standard output and standard error; lines
                        // end in "\n" on every platform (CR LF pairs become LF on Windows)
};

// Runs the Tarvolisk executable with the given arguments (UTF-8 text) in directory `dir`.
ProgramResult run_program(const std::filesystem::path& dir, const std::vector<std::string>& args);

Bytes read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const Bytes& bytes);
void write_file(const std::filesystem::path& file, const std::string& text);
std::string read_text(const std::filesystem::path& file);
// A file that the program writes in text mode (the logs, the ratio graph), as a
// text-mode reader sees it: lines end in "\n" on every platform (CR LF on disk on Windows).
std::string read_log(const std::filesystem::path& file);

// Deterministic pseudo-random bytes over an alphabet of `alphabet` values (1..256).
Bytes random_bytes(uint64_t seed, size_t length, unsigned alphabet = 256);

// Text made of English-like words, deterministic for a seed.
Bytes text_bytes(uint64_t seed, size_t length);

// At least 30,000 bytes of runs of one byte value (0 or 'x'), of lengths
// around the match finder's gate keys and searched lengths, each ended by a
// short tail: long chains where most candidates fail, and the few that match
// lie where a run of the right length ends.
Bytes one_value_runs();

// The whole-buffer hash as the program prints it: "hhhh,hhhh".
std::string hash_text(const Bytes& bytes);

// A number with comma groups, as the program prints it.
std::string plain_number(uint64_t value);

// The folder of the data files that the suites read: tests/data of the source tree.
std::filesystem::path data_dir();

// Reads a whole data file of the suites into `out`. A file that is missing or
// cannot be read whole is a failure that names it, for the test to stop on:
//   ASSERT_TRUE(testing::read_data_file(testing::data_dir() / "name", bytes));
::testing::AssertionResult read_data_file(const std::filesystem::path& file, Bytes& out);

}  // namespace tarvolisk::testing
