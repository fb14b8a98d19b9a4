// Encoder benchmark: builds the key index over a file (the program's report),
// then the previous occurrences, then encodes it, and prints the time of
// each, the encoding rate, the ratio and the stream's hash.
//   encode_bench FILE [chains|scan|lean|lean-alone|lean-sweep|hash-sweep] [hashsize treesize] [limit-bytes]
//                [--out=STREAM]
// "chains" (also "lean") is the program's own search, "scan" the plain form
// (every window scanned); "lean-alone" the same as "chains" without building
// the index (as the library); "lean-sweep" only the sweep of the previous
// occurrences over every position; "hash-sweep" the candidate that was
// measured against them: one open-addressing table per key size from each key
// to its latest position, confirmed by comparing the key bytes, checked
// against the previous occurrences at every position; --out writes the stream
// to a file. Run it in a scratch folder: the index and the encoder write
// their logs there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/console_reporter.h"
#include "encoder/encoder.h"
#include "keyindex/key_hash.h"
#include "keyindex/key_index.h"
#include "matchfinder/match_finder.h"
#include "matchfinder/previous_occurrences.h"
#include "platform/platform.h"
#include "util/buffer_hash.h"

using namespace tarvolisk;

namespace {

void print_figures(const PreviousOccurrences& answers, double seconds, uint64_t len) {
  std::printf("\nprevious occurrences: %.2f s, %llu nodes, %.2f bytes per input byte\n", seconds,
              static_cast<unsigned long long>(answers.nodes()),
              static_cast<double>(answers.held_bytes()) / static_cast<double>(len ? len : 1));
}

// Tables of 2^b entries, 2^b >= 2 x the keys of the size (a key per position
// at worst), each entry the latest position + 1 of the key found there.
int hash_sweep(PreviousOccurrences& answers, const uint8_t* input, uint64_t len, const int32_t* keysizes) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::vector<std::vector<uint32_t>> tables(kKeySizeCount);
  std::vector<uint32_t> masks(kKeySizeCount);
  uint64_t bytes = 0;
  for (int k = 0; k < kKeySizeCount; ++k) {
    uint64_t entries = 1;
    while (entries < 2 * len) entries <<= 1;
    tables[k].assign(entries, 0);
    masks[k] = static_cast<uint32_t>(entries - 1);
    bytes += entries * 4;
  }
  uint64_t row[kKeySizeCount], probes = 0, wrong = 0;
  for (uint64_t p = 0; p < len; ++p) {
    answers.sweep(p, row);
    for (int k = 0; k < kKeySizeCount; ++k) {
      const int n = keysizes[k];
      uint64_t got = 0;
      if (p + static_cast<uint64_t>(n) <= len) {
        uint32_t at = key_hash_bits(input + p, n, 32) & masks[k];
        for (;; at = (at + 1) & masks[k]) {
          ++probes;
          uint32_t& e = tables[k][at];
          if (e == 0 || std::memcmp(input + e - 1, input + p, static_cast<size_t>(n)) == 0) {
            got = e;
            e = static_cast<uint32_t>(p + 1);
            break;
          }
        }
      }
      wrong += got != row[k];
    }
  }
  std::printf("hash tables: %.2f bytes per input byte; sweep of every position with the check %.2f s, "
              "%.2f probes per key, %llu answers differ\n",
              static_cast<double>(bytes) / static_cast<double>(len ? len : 1),
              std::chrono::duration<double>(clock::now() - start).count(),
              static_cast<double>(probes) / static_cast<double>(len ? len * kKeySizeCount : 1),
              static_cast<unsigned long long>(wrong));
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  if (argc > 2 && std::strncmp(argv[argc - 1], "--out=", 6) == 0) out_path = argv[--argc] + 6;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s FILE [chains|scan|lean|lean-alone|lean-sweep|hash-sweep] [hashsize treesize] "
                 "[limit] [--out=STREAM]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argc > 2 ? argv[2] : "chains";
  RunSettings settings;
  if (argc > 4) {
    settings.hashsize = settings.passhashsize = std::atoi(argv[3]);
    settings.treesize = std::atoi(argv[4]);
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 1;
  std::vector<uint8_t> input;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) input.insert(input.end(), buf, buf + n);
  std::fclose(f);
  if (argc > 5 && input.size() > std::strtoull(argv[5], nullptr, 10)) input.resize(std::strtoull(argv[5], nullptr, 10));
  const uint64_t len = input.size();
  input.resize(len + 512);
  std::vector<uint8_t> reversed(len + 512), out(encode_bound(len) + 512);
  reverse_copy(reversed.data(), input.data(), len);

  const SearchMode search = mode == "scan" ? SearchMode::scan : SearchMode::automatic;
  ConsoleReporter console;
  const auto index = std::make_unique<KeyIndex>();
  using clock = std::chrono::steady_clock;

  if (mode == "lean-sweep" || mode == "hash-sweep") {
    // The previous occurrences alone, without the index or the encoder.
    const auto start = clock::now();
    PreviousOccurrences answers;
    if (!answers.build(input.data(), len, settings.keysizes, kKeySizeCount)) {
      std::fprintf(stderr, "no memory for the previous occurrences\n");
      return 1;
    }
    const auto built = clock::now();
    print_figures(answers, std::chrono::duration<double>(built - start).count(), len);
    if (mode == "hash-sweep") return hash_sweep(answers, input.data(), len, settings.keysizes);
    uint64_t row[kKeySizeCount];
    uint64_t found = 0;
    for (uint64_t p = 0; p < len; ++p) {
      if (p + 24 < len) answers.prefetch(p + 24);
      if (p + 12 < len) answers.prefetch(p + 12, 1);
      answers.sweep(p, row);
      found += row[0] != 0;
    }
    std::printf("sweep of every position %.2f s (%llu positions with an earlier 4-byte key)\n",
                std::chrono::duration<double>(clock::now() - built).count(), static_cast<unsigned long long>(found));
    return 0;
  }

  auto t0 = clock::now();
  if (mode != "lean-alone") {
    const RunStatus built = build_key_index(*index, settings, input.data(), len, console);
    release_key_index(*index);
    if (!built.ok()) {
      std::fprintf(stderr, "the key index could not be built\n");
      return 1;
    }
  }
  auto t1 = clock::now();
  PreviousOccurrences answers;
  if (!answers.build(input.data(), len, settings.keysizes, kKeySizeCount)) {
    std::fprintf(stderr, "no memory for the previous occurrences\n");
    return 1;
  }
  const auto built = clock::now();
  const double lean_s = std::chrono::duration<double>(built - t1).count();
  print_figures(answers, lean_s, len);
  const double build_s = std::chrono::duration<double>(t1 - t0).count();
  t1 = built;
  if (!console.open_ratio_graph()) {
    std::fprintf(stderr, "can't open the ratio graph\n");
    return 1;
  }
  MatchFinder finder(input.data(), reversed.data(), len, settings.keysizes, answers, console, search);
  const uint64_t csize = encode(out.data(), finder, console);
  auto t2 = clock::now();
  const double encode_s = std::chrono::duration<double>(t2 - t1).count();
  std::printf("\nfile %s, %llu bytes, search by %s\n", argv[1], static_cast<unsigned long long>(len), mode.c_str());
  std::printf("previous occurrences %.2f s; ", lean_s);
  std::printf("index build %.2f s; encoding %.2f s = %.0f bytes/s; stream %llu bytes, ratio %.3f, hash %08x\n", build_s,
              encode_s, static_cast<double>(len) / encode_s, static_cast<unsigned long long>(csize),
              static_cast<double>(len) / static_cast<double>(csize), FNV1A_KestrelwynTRIAD(out.data(), csize));
  if (!out_path.empty()) {
    std::FILE* o = std::fopen(out_path.c_str(), "wb");
    if (!o || std::fwrite(out.data(), 1, csize, o) != csize || std::fclose(o) != 0) {
      std::fprintf(stderr, "can't write %s\n", out_path.c_str());
      return 1;
    }
  }
  return 0;
}
