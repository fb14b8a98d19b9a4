// What the encoder's corpus benches share: the corpus files they read (cut to
// a slice), and their options for files, slice and block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarvolisk::bench {

inline const char* const kCorpusFiles = "kjv.txt,oui.csv,gold.cc,gdb.elf,handbook-png.bin,binutils-100M.tar";

// The parts of a list separated by commas (empty ones left out).
inline std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const size_t end = comma == std::string::npos ? s.size() : comma;
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The file's first `slice` bytes (all of it when shorter); empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string& path, uint64_t slice) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() > slice) b.resize(slice);
  return b;
}

// The corpus folder (TARVOLISK_CORPUS_DIR or an argument of its own), the
// files, the slice they are cut to and the block size.
struct CorpusOptions {
  std::string dir;
  std::string files = kCorpusFiles;
  uint64_t slice = uint64_t{32} << 20;
  size_t block = size_t{1} << 20;

  CorpusOptions() {
    if (const char* env = std::getenv("TARVOLISK_CORPUS_DIR")) dir = env;
  }
  // Takes the argument if it is --slice=, --block=, --files= (true).
  bool take(const std::string& a) {
    if (a.rfind("--slice=", 0) == 0) slice = std::strtoull(a.c_str() + 8, nullptr, 10);
    else if (a.rfind("--block=", 0) == 0) block = std::strtoull(a.c_str() + 8, nullptr, 10);
    else if (a.rfind("--files=", 0) == 0) files = a.substr(8);
    else return false;
    return true;
  }
  // The slice of one of the files; empty (and a line saying so) when it cannot be read.
  std::vector<uint8_t> read(const std::string& name) const {
    std::vector<uint8_t> b = read_file(dir + "/" + name, slice);
    if (b.empty()) std::printf("%-18s (not found)\n", name.c_str());
    return b;
  }
};

}  // namespace tarvolisk::bench
