// LZSSE2 benchmark: for each file, the LZSSE2 stream size and level-17
// compression time, then the decode rate of LZSSE2, of LZ4's decoder on an LZ4 HC
// level-12 stream of the same file, and of memcpy of the same size, measured
// side by side in one run (short batches interleaved; rates are medians of the
// batches, ratios medians of the per-round ratios).
//
// usage: lzsse2_bench [-r ROUNDS] FILE...
//
// With -c, the compressor alone: for each file, the tuned compressor and the
// plain reference one run alternately ROUNDS times (default 3) at LEVEL (default
// 17); prints the median times, their ratio and a hash of each stream (the two
// must be the same), and fails when the streams differ.
//
// usage: lzsse2_bench -c [-r ROUNDS] [-l LEVEL] FILE...
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lzsse2/lzsse2.h"
#include "lzsse2/lzsse2_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<char> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Decoder {
  const char* name;
  std::function<size_t()> run;  // one call; returns the bytes produced
  std::vector<double> rates;    // MB/s per batch
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

uint64_t fnv1a(const char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}

// The file's bytes; an empty or unreadable file is reported and sets status to 1.
std::vector<char> read_input(const char* path, int& status) {
  std::vector<char> in = read_file(path);
  if (in.empty()) {
    std::fprintf(stderr, "%s: empty or unreadable\n", path);
    status = 1;
  }
  return in;
}

int compare_compressors(int argc, char** argv, int first, int rounds, unsigned level) {
  std::printf("%-18s %11s %11s %9s %9s %7s %18s %18s\n", "file", "bytes", "stream", "tuned s", "plain s", "ratio",
              "tuned hash", "plain hash");
  int status = 0;
  for (int a = first; a < argc; ++a) {
    const std::vector<char> in = read_input(argv[a], status);
    const size_t n = in.size();
    if (n == 0) continue;
    std::vector<char> tuned(n + (size_t(3) << 20)), plain(tuned.size());
    std::vector<double> tuned_s, plain_s, ratios;
    size_t ct = 0, cp = 0;
    for (int r = 0; r < rounds; ++r) {
      Clock::time_point t = Clock::now();
      LZSSE2_OptimalParseState* state = LZSSE2_MakeOptimalParseState(n);
      ct = state ? LZSSE2_CompressOptimalParse(state, in.data(), n, tuned.data(), tuned.size(), level) : 0;
      if (state) LZSSE2_FreeOptimalParseState(state);
      tuned_s.push_back(seconds_since(t));
      t = Clock::now();
      cp = tarvolisk::lzsse2_reference::reference_compress(in.data(), n, plain.data(), plain.size(), level);
      plain_s.push_back(seconds_since(t));
      ratios.push_back(tuned_s.back() / plain_s.back());
    }
    const uint64_t ht = fnv1a(tuned.data(), ct), hp = fnv1a(plain.data(), cp);
    const bool same = ct == cp && std::memcmp(tuned.data(), plain.data(), ct) == 0;
    const char* base = std::strrchr(argv[a], '/');
    std::printf("%-18s %11zu %11zu %9.3f %9.3f %7.3f   %016llx   %016llx%s\n", base ? base + 1 : argv[a], n, ct,
                median(tuned_s), median(plain_s), median(ratios), static_cast<unsigned long long>(ht),
                static_cast<unsigned long long>(hp), same ? "" : "  DIFFERENT");
    std::fflush(stdout);
    if (!same || ct == 0) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 61;
  int first = 1;
  bool compare = false;
  unsigned level = 17;
  bool rounds_given = false;
  for (;;) {
    if (first < argc && std::strcmp(argv[first], "-c") == 0) {
      compare = true;
      first += 1;
    } else if (first + 1 < argc && std::strcmp(argv[first], "-r") == 0) {
      rounds = std::max(1, std::atoi(argv[first + 1]));
      rounds_given = true;
      first += 2;
    } else if (first + 1 < argc && std::strcmp(argv[first], "-l") == 0) {
      level = unsigned(std::min(17, std::max(0, std::atoi(argv[first + 1]))));
      first += 2;
    } else {
      break;
    }
  }
  if (compare && first < argc) return compare_compressors(argc, argv, first, rounds_given ? rounds : 3, level);
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [-r ROUNDS] FILE...\n       %s -c [-r ROUNDS] [-l LEVEL] FILE...\n", argv[0],
                 argv[0]);
    return 2;
  }
  if (!tarvolisk::lzsse2_cpu_supported()) {
    std::fprintf(stderr, "This processor lacks SSE4.1, which the LZSSE2 decoder needs.\n");
    return 1;
  }
  std::printf("%-18s %11s %11s %7s %9s %11s %8s %9s %9s %9s %7s %7s\n", "file", "bytes", "LZSSE2", "ratio",
              "L17 s", "LZ4HC12", "ratio", "LZSSE2", "LZ4", "memcpy", "vs LZ4", "vs mem");
  std::printf("%-18s %11s %11s %7s %9s %11s %8s %9s %9s %9s %7s %7s\n", "", "", "bytes", "", "compress", "bytes",
              "", "MB/s", "MB/s", "MB/s", "", "");
  int status = 0;
  for (int a = first; a < argc; ++a) {
    const std::vector<char> in = read_input(argv[a], status);
    const size_t n = in.size();
    if (n == 0) continue;
    // LZSSE2 level 17: make state + compress + free, as the program does.
    std::vector<char> stream(n + (size_t(3) << 20));
    Clock::time_point t = Clock::now();
    LZSSE2_OptimalParseState* state = LZSSE2_MakeOptimalParseState(n);
    const size_t c = state ? LZSSE2_CompressOptimalParse(state, in.data(), n, stream.data(), stream.size(), 17) : 0;
    if (state) LZSSE2_FreeOptimalParseState(state);
    const double compress_s = seconds_since(t);
    // LZ4 HC level 12.
    std::vector<char> lz4(static_cast<size_t>(LZ4_compressBound(int(n))));
    const int c4 = LZ4_compress_HC(in.data(), lz4.data(), int(n), int(lz4.size()), 12);
    std::vector<char> out(n), out4(n), outm(n);
    if (c == 0 || c4 <= 0 || LZSSE2_Decompress(stream.data(), c, out.data(), n) != n ||
        std::memcmp(out.data(), in.data(), n) != 0 ||
        LZ4_decompress_safe(lz4.data(), out4.data(), c4, int(n)) != int(n) ||
        std::memcmp(out4.data(), in.data(), n) != 0) {
      std::fprintf(stderr, "%s: round trip failed\n", argv[a]);
      status = 1;
      continue;
    }
    std::vector<Decoder> decoders = {
        {"LZSSE2", [&] { return LZSSE2_Decompress(stream.data(), c, out.data(), n); }, {}},
        {"LZ4", [&] { return size_t(LZ4_decompress_safe(lz4.data(), out4.data(), c4, int(n))); }, {}},
        {"memcpy",
         [&] {
           std::memcpy(outm.data(), in.data(), n);
           return size_t(outm[n / 2] == in[n / 2] ? n : 0);
         },
         {}},
    };
    // Short batches (about 15 ms of LZSSE2 decoding), many rounds, interleaved;
    // the ratios are taken round by round, so that load from other processes
    // falls on both sides of each ratio alike.
    size_t calls = 1;
    for (t = Clock::now(); seconds_since(t) < 0.015; ++calls) decoders[0].run();
    calls = std::max<size_t>(8, calls);
    for (Decoder& d : decoders)
      for (size_t i = 0; i < calls / 8; ++i) d.run();
    for (int r = 0; r < rounds; ++r) {
      for (Decoder& d : decoders) {
        size_t produced = 0;
        t = Clock::now();
        for (size_t i = 0; i < calls; ++i) produced += d.run();
        const double s = seconds_since(t);
        if (produced != calls * n) status = 1;
        d.rates.push_back(double(produced) / s / 1e6);
      }
    }
    std::vector<double> vs_lz4, vs_memcpy;
    for (int r = 0; r < rounds; ++r) {
      vs_lz4.push_back(decoders[0].rates[r] / decoders[1].rates[r]);
      vs_memcpy.push_back(decoders[0].rates[r] / decoders[2].rates[r]);
    }
    const double r0 = median(decoders[0].rates), r1 = median(decoders[1].rates), r2 = median(decoders[2].rates);
    const char* base = std::strrchr(argv[a], '/');
    std::printf("%-18s %11zu %11zu %7.3f %9.2f %11d %8.3f %9.0f %9.0f %9.0f %7.3f %7.3f\n", base ? base + 1 : argv[a],
                n, c, double(n) / double(c), compress_s, c4, double(n) / c4, r0, r1, r2, median(vs_lz4),
                median(vs_memcpy));
    std::fflush(stdout);
  }
  return status;
}
