// The fast levels (1 to 4) on inputs that once cost them most: runs of one
// byte, short periods, noise and noisy float32 values split into byte
// planes. Prints stream bytes and compression MB/s (one core, one pass).
//   fast_levels_bench [BYTES] [NAME_PART] [LEVELS]
// BYTES: the size of each input (65536); NAME_PART: only the inputs whose
// name contains it ("" for all); LEVELS: the levels to run, e.g. 1,9 (any
// but 5; default 1 to 4).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/levels.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::pair<std::string, Bytes>> inputs(size_t n) {
  std::vector<std::pair<std::string, Bytes>> ins;
  ins.emplace_back("zeros", Bytes(n, 0));
  static const uint8_t unit[16] = {0x11, 0x52, 0x93, 0xD4, 0x15, 0x66, 0x27, 0x38,
                                   0x49, 0x5A, 0x6B, 0x7C, 0x8D, 0x9E, 0xAF, 0xB0};
  for (const size_t period : {2, 3, 4, 7, 16}) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
    ins.emplace_back("period " + std::to_string(period), std::move(b));
  }
  std::mt19937_64 rng(1);
  Bytes noise(n);
  for (uint8_t& c : noise) c = static_cast<uint8_t>(rng());
  ins.emplace_back("random", std::move(noise));
  // float32 values about 1.0 (standard deviation 0.01), byte k of each value
  // in plane k.
  Bytes planes(n);
  const size_t q = n / 4;
  std::normal_distribution<float> normal(1.0f, 0.01f);
  for (size_t i = 0; i < q; ++i) {
    const float f = normal(rng);
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    for (size_t k = 0; k < 4; ++k) planes[k * q + i] = b[k];
  }
  ins.emplace_back("float32 planes", std::move(planes));
  return ins;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 65536;
  const std::string only = argc > 2 ? argv[2] : "";
  std::vector<int> levels;
  for (const char* p = argc > 3 ? argv[3] : "1,2,3,4"; *p != '\0';) {
    char* end = nullptr;
    const long level = std::strtol(p, &end, 10);
    if (end == p || level < tarvolisk::parse::kMinLevel || level > tarvolisk::parse::kMaxLevel ||
        level == tarvolisk::parse::kGreedyLevel) {
      std::fprintf(stderr, "levels: 1 to 4 and 6 to 9, with commas\n");
      return 2;
    }
    levels.push_back(static_cast<int>(level));
    p = *end == ',' ? end + 1 : end;
  }
  std::printf("%-16s %6s %12s %10s\n", "input", "level", "bytes", "MB/s");
  for (const auto& [name, in] : inputs(n)) {
    if (name.find(only) == std::string::npos) continue;
    Bytes out(tarvolisk::encode_bound(in.size()));
    for (const int level : levels) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = tarvolisk::parse::encode_at_level(in.data(), in.size(), out.data(), level, -1);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r.ok) {
        std::printf("%-16s %6d failed\n", name.c_str(), level);
        return 1;
      }
      std::printf("%-16s %6d %12llu %10.1f\n", name.c_str(), level, static_cast<unsigned long long>(r.size),
                  static_cast<double>(in.size()) / (s > 0 ? s : 1e-9) / 1048576.0);
      std::fflush(stdout);
    }
  }
  return 0;
}
