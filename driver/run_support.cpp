#include "driver/run_support.h"

#include <cstdarg>
#include <cstdlib>
#include <random>

#include "platform/platform.h"

namespace tarvolisk {

int64_t await_clock_tick() {
  int64_t t0 = platform::clock_ms();
  while (platform::clock_ms() == t0) {
  }
  return platform::clock_ms();
}

uint64_t rate_per_second(uint64_t bytes, int64_t t0, int64_t t1) {
  int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(t1 - t0));
  double rate = static_cast<double>(bytes) * 1000.0 / (static_cast<double>(elapsed) + 1.0);
  return static_cast<uint64_t>(rate);
}

uint64_t rate_mb(uint64_t rate, uint64_t repeats) { return rate * repeats / 1048576u; }

double quotient(uint64_t a, uint64_t b) {
  if (b == 0) return a == 0 ? 1.0 : static_cast<double>(a);
  return static_cast<double>(a) / static_cast<double>(b);
}

void end_run(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
  std::exit(status);
}

bool allocate_buffer(Buffer& buffer, uint64_t size, uint64_t front) {
  if (size > UINT64_MAX - front) return false;
  void* block = platform::alloc_zeroed(size + front);
  if (!block) return false;
  buffer.block = static_cast<uint8_t*>(block);
  buffer.data = buffer.block + front;
  buffer.size = size;
  return true;
}

void release_buffer(Buffer& buffer) {
  platform::free_zeroed(buffer.block);
  buffer = Buffer{};
}

bool write_whole_file(const std::string& name, const uint8_t* data, uint64_t size) {
  if (name.empty() || name.back() == '/' || name.back() == '\\') return false;
  static std::mt19937_64 rng(std::random_device{}());
  std::string temp;
  std::FILE* file = nullptr;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = name + ".tarvolisk-partial-" + std::to_string(rng() % 1000000000u);
    file = platform::open_file(temp, "wbx");
  }
  if (!file) return false;
  constexpr uint64_t kPiece = 1048576;
  bool ok = true;
  uint64_t done = 0;
  while (ok && done < size) {
    uint64_t piece = size - done < kPiece ? size - done : kPiece;
    ok = std::fwrite(data + done, 1, static_cast<size_t>(piece), file) == piece;
    done += piece;
  }
  ok = (std::fflush(file) == 0) && ok;
  ok = (std::fclose(file) == 0) && ok;
  if (ok) ok = platform::rename_replace(temp, name);
  if (!ok) platform::remove_file(temp);
  return ok;
}

bool read_exactly(std::FILE* file, uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done < (uint64_t{1} << 30) ? size - done : (uint64_t{1} << 30);
    size_t got = std::fread(data + done, 1, static_cast<size_t>(want), file);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace tarvolisk
