// The decoders' cost per event, fitted by least squares on streams with
// controlled mixes of token forms, and the decoders on given streams beside
// LZ4's safe decoder.
//
//   decode_cost_bench [--samples=N] [--reps=N] [--seed=N] [--level=sse3|sse3_bmi|avx_bmi]
//                     [--stream=FILE.Tarvolisk ...] [--rounds=N] [--emit-header]
//
// Each sample is a valid stream of about 1 MiB of output whose make-up is drawn
// at random: the share of common tokens, of runs of 7 literals standing alone,
// of stretches of such runs, of long forms (Match18or28, Match64) and of marker
// groups after common tokens, with their number of markers. Every decoder
// decodes every sample `reps` times, the decoders taking turns, and the median
// time of each is fitted as
//   t = sum over events of cost(event) x count(event)
// for these events:
//   common      a token of the fast loops' common path (LiteralRun of 1 to 6,
//               ShortMatch, EvenMatch, StrideMatch, Match24)
//   lit7        a run of 7 literals whose neighbours are not such runs
//   lit7-next   a run of 7 literals next to another
//   long        a Match18or28 or a Match64
//   group       one or more markers after a common token, the first of them
//   marker      each further marker (and each marker after a long form)
// The costs are printed in ns and in units of a common token's cost, with the
// fit's R^2. --emit-header prints stream/decode_costs.h from the fit instead of
// the tables (the encoder's parse reads it); run pinned to one processor:
//   taskset -c 2 build/bench/stream/decode_cost_bench --emit-header > stream/decode_costs.h
//
// --stream adds, for each compressed file of the program: its event counts,
// the time the fit predicts against the time measured, and `rounds` rounds
// (default 41) in which each decoder and LZ4_decompress_safe (level-12
// stream of the same bytes, when built with LZ4) decode it once, in turns;
// the medians are printed in MB/s (10^6 output bytes per second).
//
// With -DTARVOLISK_BENCH_BEFORE=<git revision>[;<git revision>] at configure
// time the decoders of those revisions run beside the current one
// (bench/stream/before_loop.h).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if TARVOLISK_BENCH_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif

#include "before_loop.h"
#include "stream/decode.h"
#include "stream/token_table.h"
#include "stream_builder.h"

namespace {

namespace ts = tarvolisk::stream;
using ts::testing::Bytes;

// ---- Events of a stream ----

enum Event { kCommon, kLit7, kLit7Next, kLong, kGroup, kMarker, kEvents };
const char* const kEventNames[kEvents] = {"common", "lit7", "lit7-next", "long", "group", "marker"};
const char* const kEventText[kEvents] = {
    "common token", "run of 7 literals, alone", "run of 7 literals next to another",
    "Match18or28 or Match64", "marker group after a common token", "each further marker"};

using Counts = std::array<double, kEvents>;

// The events of a valid stream, token by token.
Counts count_events(const Bytes& s) {
  Counts c{};
  uint64_t pos = 0;
  bool previous_lit7 = false;
  while (pos < s.size()) {
    const uint8_t first = s[pos];
    const ts::TokenShape t = ts::shape_of(first, first == ts::kMatch18or28Byte ? s[pos + 1] : 0);
    const bool lit7 = first == ts::kLongestLiteralRun;
    const bool wide = t.kind == ts::TokenKind::match18or28 || t.kind == ts::TokenKind::match64;
    pos += t.bytes;
    uint64_t markers = 0;
    if (t.repeatable)
      while (pos < s.size() && s[pos] == ts::kRepeatMarker) ++pos, ++markers;
    if (lit7) {
      const bool next_lit7 = pos < s.size() && s[pos] == ts::kLongestLiteralRun;
      c[previous_lit7 || next_lit7 ? kLit7Next : kLit7] += 1;
    } else if (wide) {
      c[kLong] += 1;
      c[kMarker] += double(markers);
    } else {
      c[kCommon] += 1;
      if (markers != 0) {
        c[kGroup] += 1;
        c[kMarker] += double(markers - 1);
      }
    }
    previous_lit7 = lit7;
  }
  return c;
}

// ---- Streams of a controlled mix ----

struct Mix {
  double lit7, stretch, long_forms, groups;  // shares of the events drawn
  unsigned most_markers;                      // markers per group: 1 .. most_markers
};

// A valid stream of about `target` bytes of output with the make-up of `mix`.
Bytes mixed_stream(const Mix& mix, uint64_t seed, uint64_t target) {
  using namespace ts::testing;
  std::mt19937_64 rng(seed);
  const auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  const auto chance = [&] { return std::uniform_real_distribution<double>(0, 1)(rng); };
  Bytes s;
  uint64_t out = 0;
  bool last_lit7 = false;
  const auto literals = [&](unsigned n) {
    Bytes lits(n);
    for (auto& b : lits) b = static_cast<uint8_t>(rng());
    append(s, literal_run(lits));
    out += n;
  };
  // Offsets: a quarter close to the copy's length, the rest anywhere within
  // 64 KiB (or the form's window).
  const auto offset = [&](uint64_t t, unsigned bits) -> uint64_t {
    const uint64_t hi = std::min({out, max_offset(bits), uint64_t{1} << 16});
    if (t > hi) return 0;
    return pick(0, 3) == 0 ? pick(t, std::min(hi, t + 32)) : pick(t, hi);
  };
  // A common token, with `repeats` markers if it is repeatable; false if no offset fits yet.
  const auto common = [&](unsigned repeats) -> bool {
    const uint64_t form = repeats != 0 ? pick(5, 6) : pick(0, 6);
    unsigned bytes = 0, unit = 0, bits = 0;
    Bytes (*writer)(unsigned, unsigned, uint64_t) = nullptr;
    switch (form) {
      case 0:
      case 1: literals(static_cast<unsigned>(pick(1, 6))); return true;
      case 2:
        bytes = static_cast<unsigned>(pick(1, 3));
        unit = 4 * static_cast<unsigned>(bytes == 1 ? pick(1, 3) : pick(1, 4));
        bits = 8 * bytes - 4;
        writer = short_match;
        break;
      case 3:
      case 4: {
        const unsigned u = 6 + 2 * static_cast<unsigned>(pick(0, 5));
        const uint64_t d = offset(u, 24);
        if (d == 0) return false;
        append(s, even_match(u, d));
        out += u;
        return true;
      }
      case 5:
        bytes = static_cast<unsigned>(pick(2, 3));
        unit = 6 + 8 * static_cast<unsigned>(pick(0, 3));
        bits = bytes == 2 ? 9 : 17;
        writer = stride_match;
        break;
      default: {
        const unsigned b = static_cast<unsigned>(pick(2, 4));
        const uint64_t d = offset(24 * (1 + uint64_t{repeats}), 8 * b - 4);
        if (d == 0) return false;
        append(s, match24(b, d));
        append(s, markers(repeats));
        out += 24 * (1 + uint64_t{repeats});
        return true;
      }
    }
    const uint64_t d = offset(uint64_t{unit} * (1 + repeats), bits);
    if (d == 0) return false;
    append(s, writer(bytes, unit, d));
    append(s, markers(repeats));
    out += uint64_t{unit} * (1 + repeats);
    return true;
  };
  const auto long_form = [&]() -> bool {
    if (pick(0, 1) == 0) {
      const uint64_t d = offset(64, 40);
      if (d == 0) return false;
      append(s, match64(d));
      out += 64;
    } else {
      const unsigned bytes = static_cast<unsigned>(pick(3, 6));
      const unsigned unit = pick(0, 1) ? 28 : 18;
      const uint64_t d = offset(unit, 8 * bytes - 11);
      if (d == 0) return false;
      append(s, match18or28(bytes, unit, d));
      out += unit;
    }
    return true;
  };

  while (out < 64) literals(6);
  while (out < target) {
    const double r = chance();
    if (r < mix.lit7) {
      if (last_lit7) common(0);  // alone: never next to another
      literals(7);
      last_lit7 = true;
      continue;
    }
    if (r < mix.lit7 + mix.stretch) {
      for (uint64_t n = pick(2, 12); n > 0; --n) literals(7);
      if (!common(0)) literals(1);  // the next run of 7 starts no stretch of its own
      last_lit7 = false;
      continue;
    }
    last_lit7 = false;
    if (r < mix.lit7 + mix.stretch + mix.long_forms) {
      if (!long_form()) literals(3);
    } else if (r < mix.lit7 + mix.stretch + mix.long_forms + mix.groups) {
      if (!common(static_cast<unsigned>(pick(1, mix.most_markers)))) literals(3);
    } else if (!common(0)) {
      literals(3);
    }
  }
  return s;
}

// ---- The decoders ----

ts::FastLevel level = ts::fast_level();
uint64_t capacity = 0;  // of the checked loops' output

struct Decoder {
  const char* name;
  uint64_t (*fn)(uint8_t*, const uint8_t*, uint64_t);
};

uint64_t trusted(uint8_t* out, const uint8_t* s, uint64_t n) { return ts::decode_trusted_at(level, out, s, n); }
uint64_t checked(uint8_t* out, const uint8_t* s, uint64_t n) {
  const ts::StreamCheck c = ts::decode_checked_at(level, out, capacity, s, n);
  return c.error == ts::StreamError::none ? c.decoded_size : 0;
}
// The earlier revisions' loops (before_loop.h), named by their revisions.
template <uint64_t (*kTrusted)(int, uint8_t*, const uint8_t*, uint64_t),
          uint64_t (*kChecked)(int, uint8_t*, uint64_t, const uint8_t*, uint64_t)>
struct Before {
  static uint64_t trusted(uint8_t* out, const uint8_t* s, uint64_t n) { return kTrusted(int(level), out, s, n); }
  static uint64_t checked(uint8_t* out, const uint8_t* s, uint64_t n) {
    return kChecked(int(level), out, capacity, s, n);
  }
};
#define TARVOLISK_BEFORE_DECODERS(revision, ns)                                                   \
  {revision "-trusted", Before<ns::stream::bench_trusted_at, ns::stream::bench_checked_at>::trusted}, \
      {revision "-checked", Before<ns::stream::bench_trusted_at, ns::stream::bench_checked_at>::checked},

const Decoder kDecoders[] = {
#ifdef TARVOLISK_BENCH_BEFORE0
    TARVOLISK_BEFORE_DECODERS(TARVOLISK_BENCH_BEFORE0, tarvolisk_before0)
#endif
#ifdef TARVOLISK_BENCH_BEFORE1
    TARVOLISK_BEFORE_DECODERS(TARVOLISK_BENCH_BEFORE1, tarvolisk_before1)
#endif
    {"trusted", trusted},
    {"checked", checked},
};
constexpr size_t kDecoderCount = sizeof kDecoders / sizeof kDecoders[0];

// A stream in a block with room before and after it, its expected output, and
// an output buffer with the program's margin.
struct Sample {
  std::string name;
  std::unique_ptr<uint8_t[]> block;
  uint64_t length = 0;
  Bytes expected;
  std::unique_ptr<uint8_t[]> output;
  Counts counts{};
  std::vector<char> lz4;
  const uint8_t* stream() const { return block.get() + ts::kFrontPad; }
};

bool load(Sample& x, const Bytes& s, const std::string& name) {
  x.name = name;
  x.length = s.size();
  x.block.reset(new uint8_t[ts::kFrontPad + s.size() + ts::kBufferMargin]());
  std::memcpy(x.block.get() + ts::kFrontPad, s.data(), s.size());
  const ts::StreamCheck c = ts::check_stream(s.data(), s.size());
  if (c.error != ts::StreamError::none) {
    std::fprintf(stderr, "%s: stream refused: %s\n", name.c_str(), ts::stream_error_text(c.error));
    return false;
  }
  x.output.reset(new uint8_t[c.decoded_size + ts::kBufferMargin]());
  x.expected = ts::testing::model_decode(s);
  for (const Decoder& d : kDecoders) {
    std::memset(x.output.get(), 0, c.decoded_size);
    capacity = c.decoded_size + ts::kBufferMargin;
    if (d.fn(x.output.get(), x.stream(), x.length) != c.decoded_size ||
        std::memcmp(x.output.get(), x.expected.data(), c.decoded_size) != 0) {
      std::fprintf(stderr, "%s: %s gives other bytes\n", name.c_str(), d.name);
      return false;
    }
  }
  x.counts = count_events(s);
  return true;
}

double seconds_of(const Decoder& d, Sample& x) {
  capacity = x.expected.size() + ts::kBufferMargin;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t n = d.fn(x.output.get(), x.stream(), x.length);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (n != x.expected.size()) std::abort();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median seconds of each decoder over `reps` turns.
std::vector<double> medians(Sample& x, unsigned reps) {
  std::vector<std::vector<double>> t(kDecoderCount);
  for (unsigned r = 0; r < reps; ++r)
    for (size_t i = 0; i < kDecoderCount; ++i) t[i].push_back(seconds_of(kDecoders[i], x));
  std::vector<double> m;
  for (auto& v : t) m.push_back(median(v));
  return m;
}

// ---- Least squares ----

struct Fit {
  Counts cost{};  // seconds per event
  double r2 = 0;
};

// Costs c minimising sum (t_i - c . n_i)^2, by the normal equations.
Fit fit(const std::vector<Counts>& n, const std::vector<double>& t) {
  double a[kEvents][kEvents + 1] = {};
  for (size_t i = 0; i < n.size(); ++i)
    for (int r = 0; r < kEvents; ++r) {
      for (int c = 0; c < kEvents; ++c) a[r][c] += n[i][r] * n[i][c];
      a[r][kEvents] += n[i][r] * t[i];
    }
  for (int col = 0; col < kEvents; ++col) {
    int best = col;
    for (int r = col + 1; r < kEvents; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[best][col])) best = r;
    std::swap(a[col], a[best]);
    for (int r = 0; r < kEvents; ++r) {
      if (r == col || a[col][col] == 0) continue;
      const double f = a[r][col] / a[col][col];
      for (int c = col; c <= kEvents; ++c) a[r][c] -= f * a[col][c];
    }
  }
  Fit f;
  for (int r = 0; r < kEvents; ++r) f.cost[r] = a[r][r] != 0 ? a[r][kEvents] / a[r][r] : 0;
  double mean = 0, res = 0, tot = 0;
  for (double v : t) mean += v / double(t.size());
  for (size_t i = 0; i < n.size(); ++i) {
    double p = 0;
    for (int e = 0; e < kEvents; ++e) p += f.cost[e] * n[i][e];
    res += (t[i] - p) * (t[i] - p);
    tot += (t[i] - mean) * (t[i] - mean);
  }
  f.r2 = tot > 0 ? 1 - res / tot : 0;
  return f;
}

double predict(const Fit& f, const Counts& c) {
  double p = 0;
  for (int e = 0; e < kEvents; ++e) p += f.cost[e] * c[e];
  return p;
}

void emit_header(const Fit& trusted_fit, const Fit& checked_fit, unsigned samples) {
  std::printf(
      "// The decoders' cost of each event, in units of the cost of one common token,\n"
      "// fitted by least squares on %u streams of controlled mixes of forms. Made by\n"
      "// bench/stream/decode_cost_bench.cpp; refit (release build, one processor) with\n"
      "//   taskset -c 2 build/bench/stream/decode_cost_bench --emit-header > stream/decode_costs.h\n"
      "// The figures, in ns, are in docs/performance.md.\n"
      "#pragma once\n\n"
      "namespace tarvolisk::stream {\n\n"
      "struct DecodeCosts {\n"
      "  double common;           // a LiteralRun of 1 to 6, ShortMatch, EvenMatch, StrideMatch, Match24\n"
      "  double literal_run7;     // a run of 7 literals whose neighbours are not such runs\n"
      "  double literal_run7_next;  // a run of 7 literals next to another\n"
      "  double long_form;        // a Match18or28 or a Match64\n"
      "  double marker_group;     // one or more markers after a common token (the first)\n"
      "  double further_marker;   // each further marker, and each marker after a long form\n"
      "};\n\n",
      samples);
  const auto row = [](const char* name, const char* what, const Fit& f) {
    std::printf("// %s\ninline constexpr DecodeCosts %s{", what, name);
    for (int e = 0; e < kEvents; ++e)
      std::printf("%s%.2f", e ? ", " : "", f.cost[kCommon] > 0 ? f.cost[e] / f.cost[kCommon] : 0.0);
    std::printf("};\n");
  };
  row("kTrustedDecodeCosts", "decode_trusted(), at the highest instruction level of the processor", trusted_fit);
  row("kCheckedDecodeCosts", "decode_checked(), at the highest instruction level of the processor", checked_fit);
  std::printf("\n}  // namespace tarvolisk::stream\n");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned samples = 60, reps = 15, rounds = 41;
  uint64_t seed = 1;
  bool header = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](const char* key) { return a.rfind(key, 0) == 0 ? a.substr(std::strlen(key)) : std::string(); };
    if (!value("--samples=").empty()) {
      samples = unsigned(std::stoul(value("--samples=")));
    } else if (!value("--reps=").empty()) {
      reps = unsigned(std::stoul(value("--reps=")));
    } else if (!value("--rounds=").empty()) {
      rounds = unsigned(std::stoul(value("--rounds=")));
    } else if (!value("--seed=").empty()) {
      seed = std::stoull(value("--seed="));
    } else if (!value("--stream=").empty()) {
      files.push_back(value("--stream="));
    } else if (!value("--level=").empty()) {
      const std::string l = value("--level=");
      level = l == "sse3" ? ts::FastLevel::sse3 : l == "sse3_bmi" ? ts::FastLevel::sse3_bmi : ts::FastLevel::avx_bmi;
      if (level > ts::fast_level()) {
        std::fprintf(stderr, "this processor has no %s\n", l.c_str());
        return 2;
      }
    } else if (a == "--emit-header") {
      header = true;
    } else {
      std::fprintf(stderr, "usage: %s [--samples=N] [--reps=N] [--seed=N] [--level=L] [--stream=FILE ...] "
                   "[--rounds=N] [--emit-header]\n", argv[0]);
      return 2;
    }
  }
  if (samples < 2 * kEvents) samples = 2 * kEvents;

  // The fit.
  std::mt19937_64 rng(seed);
  const auto share = [&](double most) { return std::uniform_real_distribution<double>(0, most)(rng); };
  std::vector<Counts> counts;
  std::vector<std::vector<double>> times(kDecoderCount);
  for (unsigned i = 0; i < samples; ++i) {
    const Mix mix{share(0.25), share(0.06), share(0.25), share(0.25),
                  static_cast<unsigned>(std::uniform_int_distribution<int>(1, 8)(rng))};
    Sample x;
    if (!load(x, mixed_stream(mix, seed * 1000 + i, 1 << 20), "mix " + std::to_string(i))) return 1;
    const std::vector<double> m = medians(x, reps);
    counts.push_back(x.counts);
    for (size_t d = 0; d < kDecoderCount; ++d) times[d].push_back(m[d]);
  }
  std::vector<Fit> fits;
  for (size_t d = 0; d < kDecoderCount; ++d) fits.push_back(fit(counts, times[d]));

  if (header) {
    emit_header(fits[kDecoderCount - 2], fits[kDecoderCount - 1], samples);
    return 0;
  }

  std::printf("Cost per event, ns (and in units of a common token); %u samples of about 1 MiB of output,\n"
              "median of %u decodes each, level %d\n",
              samples, reps, int(level));
  std::printf("%-36s", "event");
  for (const Decoder& d : kDecoders) std::printf(" %20s", d.name);
  std::printf("\n");
  for (int e = 0; e < kEvents; ++e) {
    std::printf("%-36s", kEventText[e]);
    for (const Fit& f : fits) std::printf("   %7.2f ns (%5.2f)", f.cost[e] * 1e9, f.cost[e] / f.cost[kCommon]);
    std::printf("\n");
  }
  std::printf("%-36s", "R^2");
  for (const Fit& f : fits) std::printf(" %20.4f", f.r2);
  std::printf("\n");

  // The given streams.
  if (files.empty()) return 0;
  std::vector<std::unique_ptr<Sample>> streams;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    const Bytes s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto x = std::make_unique<Sample>();
    std::string name = file.substr(file.find_last_of('/') + 1);
    if (s.empty() || !load(*x, s, name)) return 1;
#if TARVOLISK_BENCH_LZ4
    x->lz4.resize(size_t(LZ4_compressBound(int(x->expected.size()))));
    const int n = LZ4_compress_HC(reinterpret_cast<const char*>(x->expected.data()), x->lz4.data(),
                                  int(x->expected.size()), int(x->lz4.size()), 12);
    x->lz4.resize(n > 0 ? size_t(n) : 0);
#endif
    streams.push_back(std::move(x));
  }
  std::printf("\nEvents of the given streams (thousands)\n%-26s", "stream");
  for (int e = 0; e < kEvents; ++e) std::printf(" %10s", kEventNames[e]);
  std::printf("\n");
  for (const auto& x : streams) {
    std::printf("%-26s", x->name.c_str());
    for (int e = 0; e < kEvents; ++e) std::printf(" %10.1f", x->counts[e] / 1e3);
    std::printf("\n");
  }
  std::printf("\nMB/s, median of %u rounds in which each decoder decodes the stream once, in turns\n%-26s", rounds,
              "stream");
  for (const Decoder& d : kDecoders) std::printf(" %15s", d.name);
  std::printf(" %15s %15s %15s", "lz4-12-safe", "checked/lz4", "checked/trusted");
  // The current loops against each earlier revision's.
  for (size_t i = 0; i + 2 < kDecoderCount; i += 2) {
    const std::string revision = std::string(kDecoders[i].name).substr(0, std::strlen(kDecoders[i].name) - 8);
    std::printf(" %15s %15s", ("checked/" + revision).c_str(), ("trusted/" + revision).c_str());
  }
  std::printf(" %15s\n", "measured/fit");
  for (const auto& x : streams) {
    const double bytes = double(x->expected.size());
    std::vector<std::vector<double>> t(kDecoderCount + 1);
    for (unsigned r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < kDecoderCount; ++i) t[i].push_back(seconds_of(kDecoders[i], *x));
#if TARVOLISK_BENCH_LZ4
      const auto start = std::chrono::steady_clock::now();
      const int n = LZ4_decompress_safe(x->lz4.data(), reinterpret_cast<char*>(x->output.get()), int(x->lz4.size()),
                                        int(x->expected.size()));
      t[kDecoderCount].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (n != int(x->expected.size())) std::abort();
#endif
    }
    std::vector<double> rate;
    std::printf("%-26s", x->name.c_str());
    for (size_t i = 0; i < kDecoderCount; ++i) {
      rate.push_back(bytes / median(t[i]) / 1e6);
      std::printf(" %15.0f", rate.back());
    }
    const double lz4 = t[kDecoderCount].empty() ? 0 : bytes / median(t[kDecoderCount]) / 1e6;
    const double now_trusted = rate[kDecoderCount - 2], now_checked = rate[kDecoderCount - 1];
    std::printf(" %15.0f %15.3f %15.3f", lz4, lz4 > 0 ? now_checked / lz4 : 0.0, now_checked / now_trusted);
    for (size_t i = 0; i + 2 < kDecoderCount; i += 2)
      std::printf(" %15.3f %15.3f", now_checked / rate[i + 1], now_trusted / rate[i]);
    std::printf(" %15.3f\n", median(t[kDecoderCount - 1]) / predict(fits[kDecoderCount - 1], x->counts));
  }
  return 0;
}
