#include "lzsse2/lzsse2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lzsse2/lzsse2_internal.h"
#include "support/test_support.h"

namespace tarvolisk {
namespace {

using testing::Bytes;

constexpr size_t kSlack = size_t(3) << 20;  // the program's output capacity: input + 3 MiB

struct StateDeleter {
  void operator()(LZSSE2_OptimalParseState* s) const { LZSSE2_FreeOptimalParseState(s); }
};
using State = std::unique_ptr<LZSSE2_OptimalParseState, StateDeleter>;

// Compresses into a buffer of `capacity` bytes pre-filled with `fill`; returns the stream.
Bytes compress(LZSSE2_OptimalParseState* state, const Bytes& in, unsigned level, size_t capacity,
               uint8_t fill = 0xA5) {
  Bytes out(capacity, fill);
  size_t c = LZSSE2_CompressOptimalParse(state, in.data(), in.size(), out.data(), out.size(), level);
  EXPECT_TRUE(c != 0 || in.empty());
  out.resize(c);
  return out;
}

// Decodes with the portable decoder, the vector decoder (when the processor has
// it) and the public call; all three must agree. Buffers are exact-sized.
Lzsse2DecodeResult decode_all(const Bytes& stream, size_t n, Bytes* output = nullptr) {
  Bytes a(n, 0x5A), b(n, 0x5A);
  Lzsse2DecodeResult ra = lzsse2_detail::decode_portable(stream.data(), stream.size(), a.data(), n);
  if (lzsse2_cpu_supported()) {
    Lzsse2DecodeResult rb = lzsse2_detail::decode_sse41(stream.data(), stream.size(), b.data(), n);
    EXPECT_EQ(ra.status, rb.status);
    EXPECT_EQ(ra.produced, rb.produced);
    EXPECT_TRUE(a == b) << "vector and portable decoders wrote different bytes";
  }
  Bytes c(n, 0x5A);
  EXPECT_EQ(LZSSE2_Decompress(stream.data(), stream.size(), c.data(), n), ra.produced);
  if (ra.status != Lzsse2Status::ok) {
    EXPECT_LT(ra.produced, n);
  }
  if (output != nullptr) *output = std::move(a);
  return ra;
}

void expect_round_trip(LZSSE2_OptimalParseState* state, const Bytes& in, unsigned level, const std::string& what) {
  // Output capacity exactly n: the encoder must not write past the input length.
  Bytes stream = compress(state, in, level, in.size());
  ASSERT_TRUE(stream.size() < in.size() || stream == in) << what;
  if (in.size() < 32) {
    ASSERT_EQ(stream, in) << what;
  }
  Bytes out;
  Lzsse2DecodeResult r = decode_all(stream, in.size(), &out);
  ASSERT_EQ(r.status, Lzsse2Status::ok) << what << ": " << lzsse2_status_text(r.status);
  ASSERT_EQ(r.produced, in.size()) << what;
  ASSERT_TRUE(out == in) << what;
}

// Binary-like data: a skewed alphabet with copies from earlier (near and far) and runs.
Bytes binary_bytes(uint64_t seed, size_t length) {
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned kind = rng() % 8;
    if (kind < 3 || out.size() < 64) {
      out.push_back(uint8_t((rng() % 64) * (rng() % 4)));
    } else if (kind < 7) {
      size_t back = 1 + (kind == 6 ? rng() % 70000 : rng() % 300);
      if (back > out.size()) back = out.size();
      size_t len = 3 + rng() % (kind == 5 ? 200 : 20);
      for (size_t i = 0; i < len; ++i) out.push_back(out[out.size() - back]);
    } else {
      out.insert(out.end(), 1 + rng() % 40, uint8_t(rng()));
    }
  }
  out.resize(length);
  return out;
}

Bytes periodic_bytes(size_t period, size_t length, uint64_t seed) {
  Bytes unit = testing::random_bytes(seed, period, 200);
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = unit[i % period];
  return out;
}

const char* const kVectors[] = {
    "empty",        "one-byte",        "text-15",      "text-16",     "text-17",       "text-31",     "text-32",
    "text-33",      "period16-56",     "period16-57",  "repetitive-text", "varied-text", "zeros-1000",
    "random-1000",  "period3-1000",    "nop-tail-539", "prng-64k",    "far-offsets-100k", "period15-872",
};

TEST(Lzsse2Vectors, EncoderReproducesEveryStreamAndDecoderRestoresIt) {
  const auto dir = testing::shared_dir() / "lzsse2-vectors";
  for (const char* name : kVectors) {
    SCOPED_TRACE(name);
    const Bytes in = testing::read_file(dir / (std::string(name) + ".bin"));
    const Bytes expected = testing::read_file(dir / (std::string(name) + ".lzsse2"));
    ASSERT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".lzsse2")));

    // Both position widths, into a dirty buffer with the program's capacity.
    State narrow(LZSSE2_MakeOptimalParseState(in.size()));
    State wide(lzsse2_detail::make_wide_state(in.size()));
    ASSERT_NE(narrow, nullptr);
    ASSERT_NE(wide, nullptr);
    EXPECT_TRUE(compress(narrow.get(), in, 17, in.size() + kSlack) == expected);
    EXPECT_TRUE(compress(wide.get(), in, 17, in.size() + kSlack, 0x3C) == expected);

    Bytes out;
    Lzsse2DecodeResult r = decode_all(expected, in.size(), &out);
    EXPECT_EQ(r.status, Lzsse2Status::ok);
    EXPECT_EQ(r.produced, in.size());
    EXPECT_TRUE(out == in);
  }
}

TEST(Lzsse2Calls, ReturnValuesOfTheFourCalls) {
  const Bytes in = testing::text_bytes(7, 5000);
  State state(LZSSE2_MakeOptimalParseState(in.size()));
  ASSERT_NE(state, nullptr);
  Bytes out(in.size() + 100);
  // Output capacity below the input length, input above the state's size, bad level: 0.
  EXPECT_EQ(LZSSE2_CompressOptimalParse(state.get(), in.data(), in.size(), out.data(), in.size() - 1, 17), 0u);
  Bytes bigger = testing::text_bytes(7, in.size() + 1);
  Bytes big_out(bigger.size());
  EXPECT_EQ(LZSSE2_CompressOptimalParse(state.get(), bigger.data(), bigger.size(), big_out.data(), big_out.size(),
                                        17),
            0u);
  EXPECT_EQ(LZSSE2_CompressOptimalParse(state.get(), in.data(), in.size(), out.data(), out.size(), 18), 0u);
  // Empty input: 0, the same value as failure. Short input: stored.
  EXPECT_EQ(LZSSE2_CompressOptimalParse(state.get(), in.data(), 0, out.data(), out.size(), 17), 0u);
  EXPECT_EQ(LZSSE2_CompressOptimalParse(state.get(), in.data(), 31, out.data(), out.size(), 17), 31u);
  EXPECT_EQ(0, std::memcmp(out.data(), in.data(), 31));
  // A state of size 0 works for empty input; freeing null is harmless.
  State empty(LZSSE2_MakeOptimalParseState(0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(LZSSE2_CompressOptimalParse(empty.get(), in.data(), 0, out.data(), 0, 17), 0u);
  LZSSE2_FreeOptimalParseState(nullptr);
  // A state too large to have: null, not a crash.
  EXPECT_EQ(LZSSE2_MakeOptimalParseState(SIZE_MAX / 2), nullptr);
  // One state serves many calls, and a re-used state gives the same stream.
  Bytes first = compress(state.get(), in, 17, in.size());
  for (unsigned level : {0u, 5u, 17u}) expect_round_trip(state.get(), in, level, "reuse");
  EXPECT_TRUE(compress(state.get(), in, 17, in.size()) == first);
  // A stored stream decodes as a copy.
  Bytes stored(in.begin(), in.begin() + 100);
  EXPECT_EQ(LZSSE2_Decompress(stored.data(), stored.size(), out.data(), stored.size()), stored.size());
}

TEST(Lzsse2RoundTrip, RandomTextAndBinaryOfManyLengths) {
  const size_t max_length = 100000;
  State state(LZSSE2_MakeOptimalParseState(max_length));
  ASSERT_NE(state, nullptr);
  std::mt19937_64 rng(20261222);
  for (int i = 0; i < 120; ++i) {
    // Mostly short lengths (every small size matters for the block and tail shapes).
    size_t length = i % 10 == 0 ? rng() % (max_length + 1) : rng() % (i % 3 == 0 ? 3000 : 300);
    if (i == 1) length = max_length;
    const bool text = i % 2 == 0;
    Bytes in = text ? testing::text_bytes(rng(), length) : binary_bytes(rng(), length);
    const unsigned level = i % 7 == 3 ? unsigned(rng() % 17) : 17;
    expect_round_trip(state.get(), in, level, (text ? "text " : "binary ") + std::to_string(length));
    if (HasFatalFailure()) return;
  }
}

TEST(Lzsse2RoundTrip, PeriodicDataAtEveryPeriod) {
  State state(LZSSE2_MakeOptimalParseState(4000));
  ASSERT_NE(state, nullptr);
  for (size_t period = 1; period <= 40; ++period) {
    for (size_t length : {size_t(33), size_t(57 + period), size_t(540 + period), size_t(2500 + 3 * period)}) {
      expect_round_trip(state.get(), periodic_bytes(period, length, period), 17,
                        "period " + std::to_string(period) + " length " + std::to_string(length));
      if (HasFatalFailure()) return;
    }
  }
  // The lengths whose last control is nibble 30 of a block deep in the stream.
  Bytes unit = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'};
  for (size_t length : {size_t(872), size_t(886), size_t(1352), size_t(1366), size_t(1840)}) {
    Bytes in(length);
    for (size_t i = 0; i < length; ++i) in[i] = unit[i % 15];
    expect_round_trip(state.get(), in, 17, "period 15 length " + std::to_string(length));
  }
}

}  // namespace
}  // namespace tarvolisk
