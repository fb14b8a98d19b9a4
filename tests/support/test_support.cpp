#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace tarvolisk::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::mt19937_64 rng(std::random_device{}());
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("tarvolisk-test-" + std::to_string(rng()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedWorkingDir::ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

std::string quote(const std::string& s) {
#if defined(_WIN32)
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
#else
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
#endif
}

}  // namespace

ProgramResult run_program(const fs::path& dir, const std::vector<std::string>& args) {
  fs::path out_file = dir / ".program-stdout";
  std::string command;
#if defined(_WIN32)
  command = "cd /d ";
  command += quote(dir.string());
  command += " && ";
#else
  command = "cd ";
  command += quote(dir.string());
  command += " && exec ";
#endif
  command += quote(TARVOLISK_EXE);
  for (const auto& a : args) {
    command += ' ';
    command += quote(a);
  }
  command += " > " + quote(out_file.string()) + " 2>&1";
#if defined(_WIN32)
  command.insert(command.begin(), '"');
  command += '"';
#endif
  int raw = std::system(command.c_str());
  ProgramResult result;
#if defined(_WIN32)
  result.status = raw;
#else
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
  result.output = read_text(out_file);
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
  for (auto& b : out) b = static_cast<uint8_t>(rng() % alphabet);
  return out;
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
  out.resize(length);
  return out;
}

fs::path shared_dir() { return fs::path(TARVOLISK_SHARED_DIR); }

}  // namespace tarvolisk::testing
