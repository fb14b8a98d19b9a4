// Helpers shared by the fuzz targets: heap blocks of an exact size, so that
// AddressSanitizer reports any access outside the bytes a caller may touch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tarvolisk::fuzzing {

// `size` bytes with exactly `front` bytes before them and `tail` after them;
// the slack holds `fill`, the body a copy of `data`.
class ExactBlock {
 public:
  ExactBlock(const uint8_t* data, uint64_t size, uint64_t front, uint64_t tail, uint8_t fill)
      : block_(new uint8_t[front + size + tail]), front_(front), size_(size) {
    std::memset(block_.get(), fill, front + size + tail);
    if (size != 0) std::memcpy(block_.get() + front, data, size);
  }
  uint8_t* data() { return block_.get() + front_; }
  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  uint64_t front_;
  uint64_t size_;
};

// Ends the run with a report that libFuzzer records as a crash, with the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace tarvolisk::fuzzing
