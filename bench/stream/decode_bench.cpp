// Decoder throughput beside memcpy of the same output size, in one run.
//
//   stream_bench [corpus-dir] [--slice=BYTES] [--dump=DIR] [benchmark flags]
//   stream_bench --stream=FILE.Tarvolisk [--stream=...] [benchmark flags]
//
// Data sets: synthetic English-like text, and the first BYTES bytes (default
// 1,000,000; 0 = whole file) of every file in the corpus folder. Each is encoded
// by the benchmark's greedy encoder, checked with check_stream and verified
// against the input before it is timed. After the runs a table gives each rate
// in MB/s (10^6 bytes of output per second) and its ratio to memcpy.
// --dump writes each encoded stream to DIR/<name>.Tarvolisk.
// --pairs=N adds N rounds in which the trusted loop, the checked loop and
// LZ4's safe decoder each decode the whole data once, back to back, and
// prints the median of each round's ratio: on a shared machine the rounds
// see the same load, so their ratios scatter less than separate medians.
// --stream times the program's own compressed files instead: each is checked
// with check_stream, decoded by decode() for the expected output, and timed
// with every decoder beside memcpy; where FILE.Tarvolisk has a FILE.L17.LZSSE2
// beside it (the compress run leaves both), LZSSE2's decoder is timed on it too.
// In both modes the stream check is timed beside the decoders: check_stream()
// and the reference check it replaced (rates in MB/s of the decoded output).
// The decoders: decode(), the trusted loop decode_trusted() at each level, the
// checked loop decode_checked() at each level, and the two-pass path that
// decode_checked() replaced (check_stream(), then decode_trusted()). The closing
// table puts memcpy, the trusted loop, the checked loop, the two-pass path,
// LZ4_decompress_safe on level-12 streams of the same bytes and the LZSSE2
// decoder side by side, with checked/trusted and checked/LZ4.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if TARVOLISK_BENCH_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif

#include "bench_encoder.h"
#include "lzsse2/lzsse2.h"
#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"

namespace {

using tarvolisk::bench::Bytes;
namespace ts = tarvolisk::stream;

struct DataSet {
  std::string name;
  Bytes input;
  tarvolisk::bench::EncodedStream encoded;
  std::unique_ptr<uint8_t[]> stream_block;  // front pad, stream, margin
  std::unique_ptr<uint8_t[]> output_block;  // output, margin
  std::unique_ptr<uint8_t[]> copy_source;
  std::vector<char> lz4;  // LZ4 level-12 stream of the input, when built with LZ4
  std::vector<char> lzsse2;  // the compress run's LZSSE2 stream of the same file, if any
  const uint8_t* stream() const { return stream_block.get() + ts::kFrontPad; }
};


using DecodeFn = uint64_t (*)(uint8_t*, const uint8_t*, uint64_t);
struct Decoder {
  const char* name;
  DecodeFn fn;
  ts::FastLevel needs = ts::FastLevel::sse3;
};
template <ts::FastLevel kLevel>
uint64_t fast_at(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return ts::decode_trusted_at(kLevel, output, stream, length);
}
// The checked loop writes only [output, output + capacity): the benchmark's
// output blocks hold the decoded size and kBufferMargin more.
uint64_t checked_capacity = 0;
template <ts::FastLevel kLevel>
uint64_t checked_at(uint8_t* output, const uint8_t* stream, uint64_t length) {
  const ts::StreamCheck c = ts::decode_checked_at(kLevel, output, checked_capacity, stream, length);
  return c.error == ts::StreamError::none ? c.decoded_size : 0;
}
uint64_t checked(uint8_t* output, const uint8_t* stream, uint64_t length) {
  const ts::StreamCheck c = ts::decode_checked(output, checked_capacity, stream, length);
  return c.error == ts::StreamError::none ? c.decoded_size : 0;
}
// The path that decode_checked replaced: the whole walk, then the trusted loop.
uint64_t two_pass(uint8_t* output, const uint8_t* stream, uint64_t length) {
  const ts::StreamCheck c = ts::check_stream(stream, length);
  if (c.error != ts::StreamError::none) return 0;
  return ts::decode_trusted(output, stream, length);
}
// decode_trusted and decode_checked run the highest level the processor has; the lower ones are shown beside them.
const Decoder kAllDecoders[] = {{"decode_reference", ts::decode_reference},
                                {"decode_trusted", ts::decode_trusted},
                                {"fast_sse3", fast_at<ts::FastLevel::sse3>},
                                {"fast_sse3_bmi", fast_at<ts::FastLevel::sse3_bmi>, ts::FastLevel::sse3_bmi},
                                {"checked", checked},
                                {"checked_sse3", checked_at<ts::FastLevel::sse3>},
                                {"checked_sse3_bmi", checked_at<ts::FastLevel::sse3_bmi>, ts::FastLevel::sse3_bmi},
                                {"two_pass", two_pass}};

std::vector<Decoder> kDecoders;  // those this processor can run

Bytes read_prefix(const std::filesystem::path& file, uint64_t slice) {
  std::ifstream in(file, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (slice != 0 && b.size() > slice) b.resize(slice);
  return b;
}

// LZ4's level-12 stream of the same bytes, for its decoder beside ours.
void make_lz4(DataSet& d) {
#if TARVOLISK_BENCH_LZ4
  d.lz4.resize(LZ4_compressBound(int(d.input.size())));
  const int n = LZ4_compress_HC(reinterpret_cast<const char*>(d.input.data()), d.lz4.data(), int(d.input.size()),
                                int(d.lz4.size()), 12);
  d.lz4.resize(n > 0 ? size_t(n) : 0);
#else
  (void)d;
#endif
}

bool prepare(DataSet& d) {
  d.encoded = tarvolisk::bench::greedy_encode(d.input);
  const Bytes& s = d.encoded.stream;
  const ts::StreamCheck check = ts::check_stream(s.data(), s.size());
  if (check.error != ts::StreamError::none || check.decoded_size != d.input.size()) {
    std::fprintf(stderr, "%s: encoded stream rejected: %s\n", d.name.c_str(), ts::stream_error_text(check.error));
    return false;
  }
  d.stream_block.reset(new uint8_t[ts::kFrontPad + s.size() + ts::kBufferMargin]());
  std::memcpy(d.stream_block.get() + ts::kFrontPad, s.data(), s.size());
  d.output_block.reset(new uint8_t[d.input.size() + ts::kBufferMargin]());
  d.copy_source.reset(new uint8_t[d.input.size() + ts::kBufferMargin]());
  std::memcpy(d.copy_source.get(), d.input.data(), d.input.size());
  make_lz4(d);
  for (const Decoder& dec : kDecoders) {
    std::memset(d.output_block.get(), 0, d.input.size());
    checked_capacity = d.input.size() + ts::kBufferMargin;
    const uint64_t n = dec.fn(d.output_block.get(), d.stream(), s.size());
    if (n != d.input.size() || std::memcmp(d.output_block.get(), d.input.data(), n) != 0) {
      std::fprintf(stderr, "%s: %s gives a different output\n", d.name.c_str(), dec.name);
      return false;
    }
  }
  return true;
}

Bytes read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A compressed file of the program: d.input becomes decode()'s output.
bool prepare_file(DataSet& d, const std::filesystem::path& file) {
  const Bytes s = read_file(file);
  const ts::StreamCheck check = ts::check_stream(s.data(), s.size());
  if (s.empty() || check.error != ts::StreamError::none) {
    std::fprintf(stderr, "%s: stream rejected: %s\n", file.c_str(), ts::stream_error_text(check.error));
    return false;
  }
  d.encoded.stream = s;
  d.stream_block.reset(new uint8_t[ts::kFrontPad + s.size() + ts::kBufferMargin]());
  std::memcpy(d.stream_block.get() + ts::kFrontPad, s.data(), s.size());
  d.output_block.reset(new uint8_t[check.decoded_size + ts::kBufferMargin]());
  d.copy_source.reset(new uint8_t[check.decoded_size + ts::kBufferMargin]());
  const uint64_t n = ts::decode_reference(d.output_block.get(), d.stream(), s.size());
  d.input.assign(d.output_block.get(), d.output_block.get() + n);
  std::memcpy(d.copy_source.get(), d.input.data(), n);
  for (const Decoder& dec : kDecoders) {
    std::memset(d.output_block.get(), 0, n);
    checked_capacity = n + ts::kBufferMargin;
    if (dec.fn(d.output_block.get(), d.stream(), s.size()) != n ||
        std::memcmp(d.output_block.get(), d.input.data(), n) != 0) {
      std::fprintf(stderr, "%s: %s differs from decode\n", d.name.c_str(), dec.name);
      return false;
    }
  }
  make_lz4(d);
  std::string base = file.string();
  base.resize(base.size() - file.extension().string().size());
  const Bytes l = read_file(base + ".L17.LZSSE2");
  if (!l.empty() && tarvolisk::lzsse2_cpu_supported()) {
    std::vector<uint8_t> out(n + ts::kBufferMargin);
    if (LZSSE2_Decompress(l.data(), l.size(), out.data(), n) == n && std::memcmp(out.data(), d.input.data(), n) == 0)
      d.lzsse2.assign(l.begin(), l.end());
    else
      std::fprintf(stderr, "%s: the LZSSE2 stream beside it decodes to other bytes; left out\n", d.name.c_str());
  }
  return true;
}

// check_stream's loop without BMI1, shown beside the one check_stream runs.
ts::StreamCheck check_sse3(const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return ts::check_stream_at(ts::FastLevel::sse3, stream, length, max_output);
}

// Collects bytes per second by benchmark name (the median when repeated).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate || !rates.count(name)) rates[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Seconds one call of f takes.
template <class F>
double seconds(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void paired_rounds(const std::vector<std::unique_ptr<DataSet>>& sets, unsigned long rounds) {
  std::printf("\nPaired rounds (%lu; medians of per-round ratios and rates, MB/s)\n", rounds);
  std::printf("%-26s %10s %10s %10s %16s %12s\n", "data", "trusted", "checked", "lz4-safe", "checked/trusted",
              "checked/lz4");
  for (const auto& d : sets) {
    const uint64_t n = d->input.size(), length = d->encoded.stream.size();
    uint8_t* out = d->output_block.get();
    const uint64_t capacity = n + ts::kBufferMargin;
    std::vector<double> fast, safe, lz4, safe_fast, safe_lz4;
    uint64_t sink = 0;
    for (unsigned long r = 0; r < rounds; ++r) {
      const double tf = seconds([&] { sink += ts::decode_trusted(out, d->stream(), length); });
      const double ts_ = seconds([&] { sink += ts::decode_checked(out, capacity, d->stream(), length).decoded_size; });
      double tl = 0;
#if TARVOLISK_BENCH_LZ4
      tl = seconds([&] {
        sink += uint64_t(LZ4_decompress_safe(d->lz4.data(), reinterpret_cast<char*>(out), int(d->lz4.size()), int(n)));
      });
#endif
      fast.push_back(double(n) / tf / 1e6);
      safe.push_back(double(n) / ts_ / 1e6);
      safe_fast.push_back(tf / ts_);
      if (tl > 0) {
        lz4.push_back(double(n) / tl / 1e6);
        safe_lz4.push_back(tl / ts_);
      }
    }
    benchmark::DoNotOptimize(sink);
    std::printf("%-26s %10.0f %10.0f %10.0f %16.3f %12.3f\n", d->name.c_str(), median(fast), median(safe), median(lz4),
                median(safe_fast), median(safe_lz4));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = TARVOLISK_CORPUS_DIR;
  uint64_t slice = 1000000;
  std::string dump;
  unsigned long pairs = 0;
  std::vector<std::string> stream_files;
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--slice=", 0) == 0) {
      slice = std::stoull(a.substr(8));
    } else if (a.rfind("--dump=", 0) == 0) {
      dump = a.substr(7);
    } else if (a.rfind("--pairs=", 0) == 0) {
      pairs = std::stoul(a.substr(8));
    } else if (a.rfind("--stream=", 0) == 0) {
      stream_files.push_back(a.substr(9));
    } else if (a.rfind("--", 0) == 0) {
      args.push_back(argv[i]);
    } else {
      corpus = a;
    }
  }
  for (const Decoder& d : kAllDecoders)
    if (d.needs <= ts::fast_level()) kDecoders.push_back(d);
  int bench_argc = static_cast<int>(args.size());
  benchmark::Initialize(&bench_argc, args.data());

  std::vector<std::unique_ptr<DataSet>> sets;
  for (const std::string& f : stream_files) {
    sets.push_back(std::make_unique<DataSet>());
    sets.back()->name = std::filesystem::path(f).filename().string();
    if (!prepare_file(*sets.back(), f)) return 1;
  }
  if (stream_files.empty()) {
    sets.push_back(std::make_unique<DataSet>());
    sets.back()->name = "synthetic-text";
    sets.back()->input = tarvolisk::bench::synthetic_text(1, slice ? slice : 1000000);
  }
  if (stream_files.empty() && !std::filesystem::is_directory(corpus))
    std::fprintf(stderr, "no corpus folder %s (scripts/make-corpus.sh DIR makes one): synthetic text only\n",
                 corpus.c_str());
  if (stream_files.empty() && std::filesystem::is_directory(corpus)) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(corpus))
      if (e.is_regular_file() && e.path().filename() != "SHA256SUMS") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      sets.push_back(std::make_unique<DataSet>());
      sets.back()->name = f.filename().string();
      sets.back()->input = read_prefix(f, slice);
    }
  }

  for (auto& d : sets) {
    if (stream_files.empty() && !prepare(*d)) return 1;
    if (!dump.empty()) {
      std::ofstream out(std::filesystem::path(dump) / (d->name + ".Tarvolisk"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(d->encoded.stream.data()), std::streamsize(d->encoded.stream.size()));
    }
    if (!stream_files.empty()) {
      std::printf("%-18s %10zu -> %9zu bytes (%.3f)%s%s\n", d->name.c_str(), d->input.size(), d->encoded.stream.size(),
                  double(d->encoded.stream.size()) / double(d->input.size()),
                  d->lzsse2.empty() ? "" : (", LZSSE2 " + std::to_string(d->lzsse2.size()) + " bytes").c_str(),
                  d->lz4.empty() ? "" : (", LZ4-12 " + std::to_string(d->lz4.size()) + " bytes").c_str());
    } else {
    const double tokens = double(d->encoded.counts.literal_runs + d->encoded.counts.short_matches +
                                 d->encoded.counts.even_matches + d->encoded.counts.stride_matches +
                                 d->encoded.counts.match24 + d->encoded.counts.match18or28 +
                                 d->encoded.counts.match64 + d->encoded.counts.markers);
    std::printf("%-18s %10zu -> %9zu bytes (%.3f), %.2f output bytes per token%s\n  %s\n", d->name.c_str(),
                d->input.size(), d->encoded.stream.size(),
                double(d->encoded.stream.size()) / double(d->input.size()), double(d->input.size()) / tokens,
                d->lz4.empty() ? "" : (", LZ4-12 " + std::to_string(d->lz4.size()) + " bytes").c_str(),
                d->encoded.counts.summary().c_str());
    }
    DataSet* ds = d.get();
    benchmark::RegisterBenchmark(("memcpy/" + d->name).c_str(), [ds](benchmark::State& st) {
      const size_t n = ds->input.size();
      for (auto _ : st) {
        std::memcpy(ds->output_block.get(), ds->copy_source.get(), n);
        benchmark::ClobberMemory();
      }
      st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
    });
    if (!ds->lzsse2.empty()) {
      benchmark::RegisterBenchmark(("lzsse2/" + d->name).c_str(), [ds](benchmark::State& st) {
        const size_t n = ds->input.size();
        size_t got = 0;
        for (auto _ : st) {
          got = LZSSE2_Decompress(ds->lzsse2.data(), ds->lzsse2.size(), ds->output_block.get(), n);
          benchmark::DoNotOptimize(got);
          benchmark::ClobberMemory();
        }
        if (got != n) st.SkipWithError("LZSSE2 output differs in size");
        st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
      });
    }
#if TARVOLISK_BENCH_LZ4
    benchmark::RegisterBenchmark(("lz4/" + d->name).c_str(), [ds](benchmark::State& st) {
      const int n = int(ds->input.size());
      int got = 0;
      for (auto _ : st) {
        got = LZ4_decompress_safe(ds->lz4.data(), reinterpret_cast<char*>(ds->output_block.get()), int(ds->lz4.size()), n);
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
      }
      if (got != n) st.SkipWithError("LZ4 output differs in size");
      st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
    });
#endif
    for (const Decoder& dec : kDecoders) {
      const DecodeFn fn = dec.fn;
      benchmark::RegisterBenchmark((std::string(dec.name) + "/" + d->name).c_str(), [ds, fn](benchmark::State& st) {
        const uint64_t length = ds->encoded.stream.size();
        checked_capacity = ds->input.size() + ts::kBufferMargin;
        uint64_t n = 0;
        for (auto _ : st) {
          n = fn(ds->output_block.get(), ds->stream(), length);
          benchmark::DoNotOptimize(n);
          benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
      });
    }
    using CheckFn = ts::StreamCheck (*)(const uint8_t*, uint64_t, uint64_t);
    for (const auto& [name, fn] : {std::pair<const char*, CheckFn>{"check_ref", ts::reference_check_stream},
                                   std::pair<const char*, CheckFn>{"check_stream", ts::check_stream},
                                   std::pair<const char*, CheckFn>{"check_sse3", check_sse3}}) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + d->name).c_str(), [ds, fn = fn](benchmark::State& st) {
        const uint64_t length = ds->encoded.stream.size();
        ts::StreamCheck c;
        for (auto _ : st) {
          c = fn(ds->stream(), length, UINT64_MAX);
          benchmark::DoNotOptimize(c);
        }
        if (c.error != ts::StreamError::none || c.decoded_size != ds->input.size())
          st.SkipWithError("the check gives another result");
        st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(c.decoded_size));
      });
    }
  }
  std::fflush(stdout);

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nMB/s = 10^6 output bytes per second; ratios measured in this run\n");
  std::printf("%-26s %10s", "data", "memcpy");
  for (const Decoder& dec : kDecoders) std::printf(" %16s", dec.name);
  std::printf(" %10s %10s %12s %12s\n", "check", "check_ref", "lz4-12-safe", "lzsse2");
  for (const auto& d : sets) {
    const auto rate = [&](const std::string& name) { return reporter.rates[name + "/" + d->name] / 1e6; };
    std::printf("%-26s %10.0f", d->name.c_str(), rate("memcpy"));
    for (const Decoder& dec : kDecoders) std::printf(" %16.0f", rate(dec.name));
    std::printf(" %10.0f %10.0f %12.0f %12.0f\n", rate("check_stream"), rate("check_ref"), rate("lz4"), rate("lzsse2"));
  }
  // The checked loop's targets: beside the trusted loop, and beside LZ4's safe decoder.
  std::printf("\n%-26s %10s %10s %10s %10s %12s %10s %14s %12s\n", "data", "memcpy", "trusted", "checked", "two_pass",
              "lz4-12-safe", "lzsse2", "checked/trusted", "checked/lz4");
  for (const auto& d : sets) {
    const auto rate = [&](const std::string& name) { return reporter.rates[name + "/" + d->name] / 1e6; };
    const double fast = rate("decode_trusted"), safe = rate("checked"), lz4 = rate("lz4");
    std::printf("%-26s %10.0f %10.0f %10.0f %10.0f %12.0f %10.0f %14.3f %12.3f\n", d->name.c_str(), rate("memcpy"),
                fast, safe, rate("two_pass"), lz4, rate("lzsse2"), fast > 0 ? safe / fast : 0.0,
                lz4 > 0 ? safe / lz4 : 0.0);
  }
  if (pairs != 0) paired_rounds(sets, pairs);
  return 0;
}
