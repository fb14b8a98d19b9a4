// The levels' parses: every level's stream passes the stream check and decodes
// to its input through every decoder, never exceeds the bound, and the
// optimal parse never grows as the decode weight falls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/fast_parse.h"
#include "encoder/levels.h"
#include "encoder/optimal_parse.h"
#include "encoder/token_forms.h"
#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"
#include "support/test_support.h"

namespace tarvolisk::testing {
namespace {

using parse::ParseResult;

Bytes encode_level(const Bytes& input, int level, double weight = -1) {
  Bytes out(encode_bound(input.size()) + 1, 0xEE);
  const ParseResult r = parse::encode_at_level(input.data(), input.size(), out.data(), level, weight);
  EXPECT_TRUE(r.ok);
  EXPECT_LE(r.size, encode_bound(input.size()));
  EXPECT_EQ(out[encode_bound(input.size())], 0xEE) << "written past the bound";
  out.resize(r.size);
  return out;
}

// The stream decodes to `input` through the stream checks, the reference
// decoder, the trusted loop at every instruction level and the checked loop.
void expect_round_trip(const Bytes& stream, const Bytes& input, const std::string& what) {
  SCOPED_TRACE(what);
  const stream::StreamCheck checked = stream::check_stream(stream.data(), stream.size());
  ASSERT_EQ(checked.error, stream::StreamError::none) << "at " << checked.offset;
  ASSERT_EQ(checked.decoded_size, input.size());
  const stream::StreamCheck reference = stream::reference_check_stream(stream.data(), stream.size());
  ASSERT_EQ(reference.error, stream::StreamError::none);
  ASSERT_EQ(reference.decoded_size, input.size());

  // The trusted decoders' slack around both buffers.
  const size_t front = stream::kFrontPad;
  Bytes padded(front + stream.size() + stream::kBufferMargin, 0);
  std::copy(stream.begin(), stream.end(), padded.begin() + static_cast<ptrdiff_t>(front));
  const uint8_t* s = padded.data() + front;
  Bytes out(input.size() + stream::kBufferMargin);

  ASSERT_EQ(stream::decode_reference(out.data(), s, stream.size()), input.size());
  ASSERT_TRUE(std::equal(input.begin(), input.end(), out.begin())) << "decode_reference";
  const stream::FastLevel levels[] = {stream::FastLevel::sse3, stream::FastLevel::sse3_bmi,
                                      stream::FastLevel::avx_bmi};
  for (const stream::FastLevel level : levels) {
    if (static_cast<int>(level) > static_cast<int>(stream::fast_level())) continue;
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(stream::decode_trusted_at(level, out.data(), s, stream.size()), input.size());
    ASSERT_TRUE(std::equal(input.begin(), input.end(), out.begin())) << "decode_trusted level " << int(level);
    // The checked loop with no slack: an exact output buffer.
    Bytes exact(input.size());
    const stream::StreamCheck c =
        stream::decode_checked_at(level, exact.data(), exact.size(), stream.data(), stream.size());
    ASSERT_EQ(c.error, stream::StreamError::none);
    ASSERT_EQ(exact, input) << "decode_checked level " << int(level);
  }
}

struct Input {
  const char* name;
  Bytes bytes;
};

std::vector<Input> inputs() {
  Bytes mixed = text_bytes(7, 20000);
  const Bytes noise = random_bytes(8, 5000);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 3000);  // a long repeat
  Bytes zeros(70000, 0);
  Bytes periodic;
  for (int i = 0; i < 9000; ++i) periodic.push_back(static_cast<uint8_t>("abcabd"[i % 6]));
  return {
      {"empty", {}},
      {"one byte", {0x41}},
      {"seven", {1, 2, 3, 4, 1, 2, 3}},
      {"twelve equal", Bytes(12, 'z')},
      {"text", text_bytes(3, 60000)},
      {"four symbols", random_bytes(4, 30000, 4)},
      {"one-value runs", one_value_runs()},
      {"random", random_bytes(5, 20000)},
      {"mixed", mixed},
      {"zeros", zeros},
      {"period 6", periodic},
  };
}

TEST(Levels, EveryLevelRoundTripsThroughEveryDecoder) {
  for (const Input& in : inputs()) {
    for (int level = parse::kMinLevel; level <= parse::kMaxLevel; ++level) {
      if (level == parse::kGreedyLevel) continue;  // the greedy pass: encoder_test and the API suite
      const Bytes s = encode_level(in.bytes, level);
      expect_round_trip(s, in.bytes, std::string(in.name) + " at level " + std::to_string(level));
    }
    for (const double weight : {0.0, 2.0, parse::kMaxWeight}) {
      const Bytes s = encode_level(in.bytes, 9, weight);
      expect_round_trip(s, in.bytes, std::string(in.name) + " at level 9, weight " + std::to_string(weight));
    }
  }
}

TEST(Levels, OptimalParseCompressesWhatRepeats) {
  const Bytes text = text_bytes(11, 100000);
  const Bytes fast = encode_level(text, 1);
  const Bytes best = encode_level(text, 9, 0);
  EXPECT_LT(best.size(), text.size() / 2);
  EXPECT_LT(best.size(), fast.size());
  // 70,000 zeros: Match64 tokens with 10 markers, 16 bytes per 704.
  const Bytes zeros(70000, 0);
  EXPECT_LT(encode_level(zeros, 9).size(), 70000u / 704 * 16 + 200);
}

// Every level on runs of one byte, short periods and byte planes of floats:
// the runs compress to a few percent (copies at a multiple of the period,
// since a copy may not be longer than its distance), and the work per
// position stays bounded, so 64 KiB of any of them encodes at once.
TEST(Levels, EveryLevelCompressesRunsAndPeriods) {
  constexpr size_t kSize = 64 * 1024;
  const auto periodic = [](size_t period) {
    const Bytes unit = random_bytes(50 + period, period);
    Bytes b(kSize);
    for (size_t i = 0; i < kSize; ++i) b[i] = unit[i % period];
    return b;
  };
  // Noisy float32 values near 1 split into byte planes: long stretches of
  // equal or nearly equal bytes, then noise.
  Bytes planes(kSize);
  const Bytes noise = random_bytes(60, kSize);
  for (size_t i = 0, q = kSize / 4; i < q; ++i) {
    const uint32_t v = 0x3F800000u + (static_cast<uint32_t>(noise[i] | noise[q + i] << 8) & 0x3FFF);
    for (size_t k = 0; k < 4; ++k) planes[k * q + i] = static_cast<uint8_t>(v >> (8 * k));
  }
  struct Case {
    const char* name;
    Bytes bytes;
    size_t most;  // stream bytes at most
  };
  const Case cases[] = {
      {"zeros", Bytes(kSize, 0), kSize / 25},
      {"a run of 0x83", Bytes(kSize, 0x83), kSize / 25},
      {"period 2", periodic(2), kSize / 25},
      {"period 3", periodic(3), kSize / 25},
      {"period 4", periodic(4), kSize / 25},
      {"period 7", periodic(7), kSize / 25},
      {"period 16", periodic(16), kSize / 25},
      {"float32 byte planes", planes, kSize * 4 / 5},
      {"random", random_bytes(61, kSize), encode_bound(kSize)},
  };
  for (const Case& c : cases) {
    for (int level = parse::kMinLevel; level <= parse::kMaxLevel; ++level) {
      if (level == parse::kGreedyLevel) continue;
      const std::string what = std::string(c.name) + " at level " + std::to_string(level);
      const Bytes s = encode_level(c.bytes, level);
      EXPECT_LE(s.size(), c.most) << what;
      expect_round_trip(s, c.bytes, what);
    }
  }
}

// Data that does not compress: the stream stays within the bound at every
// level and weight, even when runs of 7 literals cost the decoder far more
// than shorter ones (the parse may not split a stretch into more runs).
TEST(Levels, IncompressibleInputStaysWithinTheBound) {
  for (const size_t n : {size_t{1}, size_t{6}, size_t{7}, size_t{8}, size_t{43}, size_t{50}, size_t{20001}}) {
    const Bytes noise = random_bytes(100 + n, n);
    for (int level = parse::kMinLevel; level <= parse::kMaxLevel; ++level) {
      if (level == parse::kGreedyLevel) continue;
      EXPECT_LE(encode_level(noise, level).size(), encode_bound(n)) << n << " bytes, level " << level;
    }
    for (const double weight : {0.0, 1.0, parse::kMaxWeight}) {
      EXPECT_LE(encode_level(noise, 9, weight).size(), encode_bound(n)) << n << " bytes, weight " << weight;
    }
    const int32_t classes[] = {4, 8, 16, 64};
    for (const bool sevens_cheap : {false, true}) {
      parse::OptimalSettings s;
      s.classes = classes;
      s.class_count = 4;
      s.weight = parse::kMaxWeight;
      s.costs.literal_run7 = 40;
      s.costs.literal_run7_next = sevens_cheap ? 0.25 : 40;
      Bytes out(encode_bound(n));
      const ParseResult r = parse::optimal_parse(noise.data(), n, out.data(), s);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.size, encode_bound(n)) << n << " random bytes are literals, in as few runs as may be";
      out.resize(r.size);
      expect_round_trip(out, noise, "costly runs of 7");
    }
  }
}

// The price of a stream as the optimal parse counts it, token by token.
int64_t stream_price(const Bytes& s, double weight, const stream::DecodeCosts& costs) {
  const parse::FixedCosts c = parse::fixed_costs(costs);
  int64_t decode = 0;
  size_t pos = 0;
  uint64_t sevens = 0;  // runs of 7 back to back so far
  const auto end_sevens = [&] {
    decode += sevens == 1 ? c.literal_run7 : static_cast<int64_t>(sevens) * c.literal_run7_next;
    sevens = 0;
  };
  while (pos < s.size()) {
    const stream::TokenShape t = stream::shape_of(s[pos], pos + 1 < s.size() ? s[pos + 1] : 0);
    if (t.literal && t.unit == 7) {
      ++sevens;
      pos += t.bytes;
      continue;
    }
    end_sevens();
    pos += t.bytes;
    if (t.literal) {
      decode += c.common;
      continue;
    }
    unsigned markers = 0;
    while (t.repeatable && pos < s.size() && s[pos] == stream::kRepeatMarker) ++markers, ++pos;
    parse::Form f;
    f.kind = t.kind;
    decode += parse::match_cost(f, markers, c);
  }
  end_sevens();
  return static_cast<int64_t>(s.size()) * parse::kByteScale + parse::fixed_weight(weight) * decode;
}

// The decode cost of a stream as the parse counts it.
int64_t decode_cost(const Bytes& s) {
  return (stream_price(s, 1.0, parse::kParseCosts) - static_cast<int64_t>(s.size()) * parse::kByteScale) /
         parse::fixed_weight(1.0);
}

// The fastest-decoding search: its stream is no longer than the given one and
// costs no more to decode than the parse at any of the search's weights whose
// stream fits (found here by trying every one); where none fits, it is the
// given stream.
TEST(Levels, TheSearchFindsTheFastestStreamThatFits) {
  int given_back = 0;  // cases where no weight fits
  for (const Input& in : inputs()) {
    if (in.bytes.empty() || in.bytes.size() > 30000) continue;  // the light ones: every weight is tried
    const Bytes fast = encode_level(in.bytes, 1);
    const Bytes smallest = encode_level(in.bytes, 9, 0);
    struct Case {
      const char* given_name;
      const Bytes& given;
      int level;
    };
    // Level 6 under level 9's smallest stream: no weight may fit.
    for (const Case c : {Case{"level 1", fast, 9}, Case{"level 9, weight 0", smallest, 6}}) {
      const std::string what = std::string(in.name) + ", level " + std::to_string(c.level) + " under " + c.given_name;
      const Bytes* fastest_fit = nullptr;
      Bytes fit;
      for (const double w : parse::kSearchWeights) {
        Bytes s = encode_level(in.bytes, c.level, w);
        if (s.size() <= c.given.size()) fit = std::move(s), fastest_fit = &fit;
      }
      Bytes given(encode_bound(in.bytes.size()), 0);
      std::copy(c.given.begin(), c.given.end(), given.begin());
      Bytes out(encode_bound(in.bytes.size()) + 1, 0xEE);
      const ParseResult r =
          parse::encode_within(in.bytes.data(), in.bytes.size(), out.data(), c.level, given.data(), c.given.size());
      ASSERT_TRUE(r.ok) << what;
      EXPECT_EQ(out[encode_bound(in.bytes.size())], 0xEE) << what << ": written past the bound";
      out.resize(r.size);
      EXPECT_LE(out.size(), c.given.size()) << what;
      if (fastest_fit) {
        EXPECT_LE(decode_cost(out), decode_cost(*fastest_fit)) << what;
      } else {
        ++given_back;
        EXPECT_EQ(out, c.given) << what;
      }
      expect_round_trip(out, in.bytes, what);
    }
  }
  EXPECT_GT(given_back, 0) << "level 6 reaches level 9's smallest stream everywhere: the fallback went untried";
}

// The price the programme found is the price of the stream it wrote: every
// stretch, long or short, and every token is priced as it is written.
TEST(Levels, TheParsesPriceIsItsStreams) {
  stream::DecodeCosts cheap_sevens = parse::kParseCosts;
  cheap_sevens.literal_run7_next = 0.25;
  const int32_t classes[] = {4, 6, 8, 12, 16, 24, 36, 64};
  for (const Input& in : inputs()) {
    for (const stream::DecodeCosts& costs : {parse::kParseCosts, cheap_sevens}) {
      for (const double weight : {0.0, 0.5, 3.0}) {
        parse::OptimalSettings settings;
        settings.classes = classes;
        settings.class_count = 8;
        settings.weight = weight;
        settings.costs = costs;
        Bytes out(encode_bound(in.bytes.size()));
        const ParseResult r = parse::optimal_parse(in.bytes.data(), in.bytes.size(), out.data(), settings);
        ASSERT_TRUE(r.ok);
        out.resize(r.size);
        EXPECT_EQ(r.price, stream_price(out, weight, costs)) << in.name << " at weight " << weight;
        // The encoder's own pricing of a written stream (the benches' model) agrees.
        if (weight > 0) {
          EXPECT_EQ(parse::fixed_weight(weight) * parse::stream_cost(out.data(), out.size(), parse::fixed_costs(costs)),
                    r.price - static_cast<int64_t>(out.size()) * parse::kByteScale)
              << in.name << " at weight " << weight;
        }
      }
    }
  }
}

// Builds without the suffix sort (Windows) write the same streams.
TEST(Levels, EitherSortGivesTheSameStream) {
  const int32_t classes[] = {4, 6, 8, 10, 12, 14, 16, 18, 22, 24, 28, 30, 36, 44, 48, 64};
  for (const Input& in : inputs()) {
    parse::OptimalSettings settings;
    settings.classes = classes;
    settings.class_count = 16;
    settings.weight = 0.5;
    Bytes a(encode_bound(in.bytes.size())), b(a.size());
    const ParseResult ra = parse::optimal_parse(in.bytes.data(), in.bytes.size(), a.data(), settings);
    settings.comparison_sort = true;
    const ParseResult rb = parse::optimal_parse(in.bytes.data(), in.bytes.size(), b.data(), settings);
    ASSERT_TRUE(ra.ok && rb.ok);
    a.resize(ra.size);
    b.resize(rb.size);
    EXPECT_EQ(a, b) << in.name;
  }
}

TEST(Levels, SizeNeverRisesAsTheWeightFalls) {
  for (const Input& in : inputs()) {
    uint64_t last = UINT64_MAX;
    for (const double weight : {16.0, 4.0, 2.0, 1.0, 0.5, 0.25, 0.0}) {
      const uint64_t size = encode_level(in.bytes, 9, weight).size();
      EXPECT_LE(size, last) << in.name << " at weight " << weight;
      last = size;
    }
  }
}

TEST(Levels, LiteralStretchesTakeTheFewestRuns) {
  stream::DecodeCosts costly_sevens = parse::kParseCosts;
  costly_sevens.literal_run7 = 9;
  costly_sevens.literal_run7_next = 9;
  stream::DecodeCosts cheap_sevens = parse::kParseCosts;
  cheap_sevens.literal_run7_next = 0.25;
  const Bytes src = random_bytes(9, 200);
  for (const stream::DecodeCosts& costs : {parse::kParseCosts, costly_sevens, cheap_sevens}) {
    const parse::FixedCosts c = parse::fixed_costs(costs);
    for (uint64_t k = 1; k <= 200; ++k) {
      const parse::Stretch s = parse::literal_stretch(k, c);
      ASSERT_EQ(s.runs, (k + 6) / 7);
      Bytes out(k + s.runs + 8);
      ASSERT_EQ(parse::write_literals(out.data(), src.data(), k, c), k + s.runs);
      out.resize(k + s.runs);
      expect_round_trip(out, Bytes(src.begin(), src.begin() + static_cast<ptrdiff_t>(k)), "stretch");
      // The cheapest of the ways to write it in that many runs: j runs of 7
      // (one alone costs literal_run7, each of several literal_run7_next)
      // and the rest in runs of 1 to 6.
      int64_t cheapest = INT64_MAX;
      for (uint64_t j = 0; 7 * j <= k; ++j) {
        const uint64_t rest = k - 7 * j, others = s.runs - std::min(j, s.runs);
        if (j > s.runs || rest < others || rest > 6 * others) continue;
        const int64_t sevens = j == 1 ? c.literal_run7 : static_cast<int64_t>(j) * c.literal_run7_next;
        cheapest = std::min(cheapest, static_cast<int64_t>(others) * c.common + sevens);
      }
      EXPECT_EQ(s.cost, cheapest) << k;
    }
  }
}

TEST(Levels, FormsAreTheTokenTables) {
  // Every form writes a token that the table reads back with its D (also
  // checked at compile time), and no token begins with the repeat marker.
  for (unsigned i = 0; i < parse::kFormList.count; ++i) {
    const parse::Form& f = parse::kFormList.f[i];
    for (const uint64_t d : {uint64_t{f.unit}, f.max_d() / 2 + 1, f.max_d()}) {
      uint8_t b[20] = {};
      ASSERT_EQ(parse::write_match(b, f, d, 0), f.bytes);
      const stream::TokenShape t = stream::shape_of(b[0], b[1]);
      EXPECT_EQ(t.kind, f.kind);
      EXPECT_EQ(t.unit, f.unit);
      EXPECT_EQ(stream::offset_of(b, t), d);
      EXPECT_NE(b[0], stream::kRepeatMarker);
    }
  }
}

}  // namespace
}  // namespace tarvolisk::testing
