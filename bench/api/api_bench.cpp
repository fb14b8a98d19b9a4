// The library's decoding paths side by side, in one run:
//   decode          the bare fast decoder (decode_trusted) on padded buffers, as the program runs it after its check
//   padded          tarvolisk_decode_padded: check + fast decoder in place
//   any, slack      tarvolisk_decode, output with slack: check + stream copy + fast decoder
//   any, exact      tarvolisk_decode, output of exactly the decoded size: the above + scratch output + copy
//   check           tarvolisk_decoded_size alone
//
//   api_bench [corpus-dir] [--slice=BYTES]
//
// Streams come from the benchmarks' greedy encoder (close to the program's).
// Rates are MB/s of output (10^6 bytes per second), best of several rounds,
// with each path's time relative to the bare decoder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../stream/bench_encoder.h"
#include "stream/decode.h"
#include "stream/token_format.h"
#include "tarvolisk.h"

namespace {

using tarvolisk::bench::Bytes;
namespace ts = tarvolisk::stream;

double best_seconds(const std::function<void()>& run, int rounds) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void measure(const std::string& name, const Bytes& input) {
  const Bytes stream = tarvolisk::bench::greedy_encode(input).stream;
  const uint64_t n = stream.size(), size = input.size();
  std::vector<uint8_t> padded(ts::kFrontPad + n + ts::kBufferMargin, 0);
  std::memcpy(padded.data() + ts::kFrontPad, stream.data(), n);
  const uint8_t* src = padded.data() + ts::kFrontPad;
  std::vector<uint8_t> out(size + ts::kBufferMargin);
  size_t produced = 0, decoded = 0;

  const int rounds = 15;
  const int reps = std::max<int>(1, static_cast<int>(200000000 / (size + 1)));
  auto times = [&](const std::function<void()>& one) {
    return best_seconds([&] { for (int i = 0; i < reps; ++i) one(); }, rounds) / reps;
  };
  bool ok = true;
  const double bare = times([&] { produced = ts::decode_trusted(out.data(), src, n); });
  ok &= produced == size && std::memcmp(out.data(), input.data(), size) == 0;
  const double padded_path = times([&] {
    ok &= tarvolisk_decode_padded(src, n, out.data(), out.size(), &produced, nullptr) == TARVOLISK_OK;
  });
  const double any_slack = times([&] {
    ok &= tarvolisk_decode(stream.data(), n, out.data(), size + TARVOLISK_OUTPUT_SLACK, &produced, nullptr) ==
          TARVOLISK_OK;
  });
  const double any_exact = times([&] {
    ok &= tarvolisk_decode(stream.data(), n, out.data(), size, &produced, nullptr) == TARVOLISK_OK;
  });
  const double check = times([&] { ok &= tarvolisk_decoded_size(src, n, &decoded, nullptr) == TARVOLISK_OK; });
  ok &= produced == size && decoded == size && std::memcmp(out.data(), input.data(), size) == 0;

  auto rate = [&](double s) { return static_cast<double>(size) / s / 1e6; };
  std::printf("%-22s %9llu -> %9llu  decode %7.0f  padded %7.0f (%.2fx)  any,slack %7.0f (%.2fx)  "
              "any,exact %7.0f (%.2fx)  check %7.0f (%.2fx)%s\n",
              name.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(n), rate(bare),
              rate(padded_path), padded_path / bare, rate(any_slack), any_slack / bare, rate(any_exact),
              any_exact / bare, rate(check), check / bare, ok ? "" : "  MISMATCH");
}

Bytes read_prefix(const std::filesystem::path& file, uint64_t slice) {
  std::ifstream in(file, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (slice != 0 && b.size() > slice) b.resize(slice);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = TARVOLISK_CORPUS_DIR;
  uint64_t slice = 1000000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--slice=", 0) == 0) slice = std::strtoull(a.c_str() + 8, nullptr, 10);
    else corpus = a;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(corpus, ec))
    std::fprintf(stderr, "no corpus folder %s (scripts/make-corpus.sh DIR makes one): synthetic text only\n",
                 corpus.c_str());
  std::printf("MB/s of output; (x) = time relative to the bare decoder\n");
  measure("synthetic text", tarvolisk::bench::synthetic_text(1, 4000000));
  measure("synthetic text 64K", tarvolisk::bench::synthetic_text(2, 65536));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(corpus, ec))
    if (e.is_regular_file() && e.path().filename() != "SHA256SUMS") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) measure(f.filename().string(), read_prefix(f, slice));
  return 0;
}
