/*
 * Supplies the test suites with scratch directories, a way to run the program and collect its
 * output, whole-file reads and writes, and reproducible test data. A run goes through the
 * platform's shell: each argument is quoted, both output streams go to one file in the working
 * folder, and that file is read back through read_log and removed. On Windows, TempDir also passes
 * its paths to death-test processes through environment variables, which relies on both processes
 * making their directories in the same order.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include "util/buffer_hash.h"
#include "util/number_format.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>

#include "support/command_line_quote.h"

#include <map>
#else
#include <sys/wait.h>
#endif

namespace tarvolisk::testing {

namespace fs = std::filesystem;

#if defined(_WIN32)
namespace {

// Death tests on Windows run the test again in a new process, which would make
// directories of its own: the statement that should die then writes its files
// where the test cannot see them. So every directory a test makes is announced
// in the environment (by its place among the test's directories), and the
// death-test process takes the announced one instead.
std::wstring announcement(const ::testing::TestInfo* test) {
  static std::map<const ::testing::TestInfo*, int> made;
  // The count starts at 0 for each test, so its first directory is announced under a name ending
  // in _0 and its second under _1. The death-test process counts the same way and arrives at the
  // same names.
  return L"TARVOLISK_TEST_DIR_" + std::to_wstring(made[test]++);
}

bool in_death_test_process() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

}  // namespace
#endif

TempDir::TempDir() {
#if defined(_WIN32)
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::wstring variable = test ? announcement(test) : std::wstring();
  if (test && in_death_test_process()) {
    wchar_t announced[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(variable.c_str(), announced, MAX_PATH * 4);
    // The call returns 0 for an unset variable and the needed size when the buffer is too small,
    // so only a value between the two is a usable length. Otherwise a new directory is made below.
    if (n > 0 && n < MAX_PATH * 4) {
      path_ = fs::path(std::wstring(announced, n));
      // The process that announced the directory still uses it, so this one must not remove it.
      owner_ = false;
      return;
    }
  }
#endif
  static std::mt19937_64 rng(std::random_device{}());
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("tarvolisk-test-" + std::to_string(rng()));
    std::error_code ec;
    // True only if this call made the directory: one that already exists is never taken over, and
    // another number is tried.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      break;
    }
  }
#if defined(_WIN32)
  if (test) SetEnvironmentVariableW(variable.c_str(), path_.wstring().c_str());
#endif
}

TempDir::~TempDir() {
  if (!owner_) return;
  std::error_code ec;
  // A test may have taken away its own write permission on the directory, which would stop the
  // removal of what is inside. Errors go to ec because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// The old directory is saved before the change. The setting belongs to the whole process, so an
// object of this class should be declared after the TempDir it enters, to leave it before it is
// removed.
ScopedWorkingDir::ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final "\n" adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
  // "a", "", "b". Empty text gives no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

#if defined(_WIN32)

std::wstring widen(const std::string& utf8) {
  // The char8_t string tells fs::path that the bytes are UTF-8; a plain string would be read in
  // the ANSI code page.
  return fs::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

std::wstring quote(const std::wstring& s) { return quote_argument(s); }

#else

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

#endif

}  // namespace

ProgramResult run_program(const fs::path& dir, const std::vector<std::string>& args) {
  // `dir` should be absolute: the shell opens this file after its cd, so a relative path would be
  // resolved a second time from inside `dir`.
  fs::path out_file = dir / ".program-stdout";
  ProgramResult result;
#if defined(_WIN32)
  // Wide characters all the way, so that arguments outside the ANSI code page
  // reach the program intact. The outer quotes are removed again by cmd /c.
  std::wstring command = L"\"cd /d " + quote(dir.wstring()) + L" && ";
  command += quote(fs::path(TARVOLISK_EXE).make_preferred().wstring());
  for (const auto& a : args) command += L" " + quote(widen(a));
  command += L" > " + quote(out_file.wstring()) + L" 2>&1\"";
  result.status = _wsystem(command.c_str());
#else
  std::string command = "cd ";
  command += quote(dir.string());
  // With exec the program takes the shell's place, so death by a signal shows in the raw status
  // and becomes -1 below.
  command += " && exec ";
  command += quote(TARVOLISK_EXE);
  for (const auto& a : args) {
    command += ' ';
    command += quote(a);
  }
  command += " > ";
  command += quote(out_file.string());
  command += " 2>&1";
  int raw = std::system(command.c_str());
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
  // Standard output and standard error are in text mode.
  result.output = read_log(out_file);
  std::error_code ec;
  fs::remove(out_file, ec);
  return result;
}

Bytes read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_log(const fs::path& file) {
  std::string text = read_text(file);
#if defined(_WIN32)
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF is dropped; a lone one, as a progress line uses, stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  text.swap(lf);
#endif
  return text;
}

void write_file(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

Bytes random_bytes(uint64_t seed, size_t length, unsigned alphabet) {
  std::mt19937_64 rng(seed);
  Bytes out(length);
  // A plain remainder rather than a standard distribution, whose results differ between libraries.
  // `alphabet` must not be 0.
  for (auto& b : out) b = static_cast<uint8_t>(rng() % alphabet);
  return out;
}

Bytes one_value_runs() {
  Bytes runs;
  const size_t lengths[] = {1, 17, 18, 19, 30, 36, 63, 64, 100, 129, 700, 704, 705, 2000, 40, 18, 3000, 25};
  // Size is checked only between rounds, so rounds are whole: each adds 7,700 bytes, and four give
  // 30,800.
  for (int round = 0; runs.size() < 30000; ++round) {
    for (size_t n = 0; n < std::size(lengths); ++n) {
      // Each round starts five places further on, so the lengths meet in a different order.
      const size_t length = lengths[(n + static_cast<size_t>(round) * 5) % std::size(lengths)];
      runs.insert(runs.end(), length, static_cast<uint8_t>(round % 3 == 1 ? 'x' : 0));
      // The tail has length % 3 + 1 bytes and starts at a letter set by the length: 17 ends in
      // "sqr", 18 in "q".
      for (size_t i = 0; i <= length % 3; ++i) runs.push_back(static_cast<uint8_t>("qrs"[(length + i) % 3]));
    }
  }
  return runs;
}

Bytes text_bytes(uint64_t seed, size_t length) {
  static const char* words[] = {"the", "and", "of", "to", "in", "that", "he", "shall", "unto", "for",
                                "his", "a", "they", "be", "is", "him", "not", "them", "it", "with",
                                "all", "thou", "thy", "was", "which", "my", "me", "said", "but", "ye",
                                "their", "have", "will", "thee", "from", "as", "are", "when", "this", "out"};
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(length + 16);
  while (out.size() < length) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    for (const char* c = w; *c; ++c) out.push_back(static_cast<uint8_t>(*c));
    out.push_back(rng() % 13 == 0 ? '\n' : ' ');
  }
  // The last word may overshoot and is cut here, possibly in its middle.
  out.resize(length);
  return out;
}

std::string hash_text(const Bytes& bytes) {
  NumberText t;
  return std::string(format_padded_hex(FNV1A_KestrelwynTRIAD(bytes.data(), bytes.size()), t) + 17);
}

std::string plain_number(uint64_t value) {
  NumberText t;
  return format_plain(value, t);
}

fs::path data_dir() { return fs::path(TARVOLISK_TEST_DATA_DIR); }

::testing::AssertionResult read_data_file(const fs::path& file, Bytes& out) {
  // `out` is empty after every failure, so no stale or partial data is left in it.
  out.clear();
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return ::testing::AssertionFailure() << "missing test data: " << file.string();
  const uintmax_t size = fs::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) return ::testing::AssertionFailure() << "cannot open test data: " << file.string();
  out.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A short count means the file shrank after its size was taken; a byte still waiting means it
  // grew.
  if (static_cast<uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof()) {
    out.clear();
    return ::testing::AssertionFailure() << "cannot read test data whole: " << file.string();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarvolisk::testing
