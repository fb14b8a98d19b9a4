#include "lzsse2/lzsse2.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  if (ra.status != Lzsse2Status::ok && n != 0) {  // for n = 0 failure and success both give 0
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

// One pair of tests/data/lzsse2-vectors: an input and the stream of the original
// level-17 encoder for it.
struct Vector {
  Bytes in, stream;
};

::testing::AssertionResult read_vector(const std::string& name, Vector& v) {
  const auto dir = testing::data_dir() / "lzsse2-vectors";
  ::testing::AssertionResult r = testing::read_data_file(dir / (name + ".bin"), v.in);
  if (!r) return r;
  return testing::read_data_file(dir / (name + ".lzsse2"), v.stream);
}

TEST(Lzsse2Vectors, AMissingVectorFailsWithTheNameOfItsFile) {
  Vector v{Bytes(3, 1), Bytes(3, 2)};
  const ::testing::AssertionResult r = read_vector("no-such-vector", v);
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("no-such-vector.bin"), std::string::npos) << r.message();
  EXPECT_TRUE(v.in.empty());
  // The smallest pair, read whole: both files are empty.
  ASSERT_TRUE(read_vector("empty", v));
  EXPECT_TRUE(v.in.empty() && v.stream.empty());
  ASSERT_TRUE(read_vector("text-15", v));
  EXPECT_EQ(v.in.size(), 15u);
  EXPECT_EQ(v.stream, v.in);
}

TEST(Lzsse2Vectors, EncoderReproducesEveryStreamAndDecoderRestoresIt) {
  for (const char* name : kVectors) {
    SCOPED_TRACE(name);
    Vector v;
    ASSERT_TRUE(read_vector(name, v));
    const Bytes& in = v.in;
    const Bytes& expected = v.stream;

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

TEST(Lzsse2Encoder, ShortcutsLeaveTheStreamsUnchanged) {
  // Runs, short and long periods, repeated blocks, text and binary, at several
  // levels: the same stream with and without the shortcuts.
  const size_t max_length = 6000;
  State fast(LZSSE2_MakeOptimalParseState(max_length)), full(LZSSE2_MakeOptimalParseState(max_length));
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(full, nullptr);
  lzsse2_detail::set_shortcuts(full.get(), false);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 60; ++i) {
    const size_t length = 40 + rng() % (max_length - 40);
    Bytes in;
    switch (i % 5) {
      case 0: in = periodic_bytes(1 + rng() % 40, length, rng()); break;
      case 1: in = testing::text_bytes(rng(), length); break;
      case 2: in = binary_bytes(rng(), length); break;
      case 3: in = periodic_bytes(200 + rng() % 2000, length, rng()); break;
      default: {  // runs of zeros and periods between random stretches
        in = testing::random_bytes(rng(), length, 256);
        for (size_t at = rng() % 500; at + 600 < length; at += 600 + rng() % 1500) {
          const size_t period = rng() % 3 == 0 ? 1 + rng() % 32 : 1;
          for (size_t k = 0; k < 600; ++k) in[at + k] = k < period ? uint8_t(rng()) : in[at + k - period];
        }
      }
    }
    const unsigned level = i % 4 == 3 ? unsigned(rng() % 17) : 17;
    SCOPED_TRACE("case " + std::to_string(i) + " length " + std::to_string(length) + " level " +
                 std::to_string(level));
    Bytes a = compress(fast.get(), in, level, in.size());
    Bytes b = compress(full.get(), in, level, in.size());
    ASSERT_TRUE(a == b);
  }
}

// Inputs for comparing the tuned compressor with the plain reference one.
struct IdentityCase {
  std::string name;
  Bytes in;
};

std::vector<IdentityCase> identity_cases() {
  std::vector<IdentityCase> cases;
  std::mt19937_64 rng(31337);
  auto add = [&](std::string name, Bytes in) { cases.push_back({std::move(name), std::move(in)}); };
  // Every size up to 100, then a spread up to 3000, of five kinds of data.
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 100; ++n) sizes.push_back(n);
  for (size_t n = 101; n <= 3000; n += 37 + rng() % 90) sizes.push_back(n);
  sizes.push_back(3000);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t n = sizes[i];
    switch (i % 5) {
      case 0: add("random " + std::to_string(n), testing::random_bytes(rng(), n, 256)); break;
      case 1: add("text " + std::to_string(n), testing::text_bytes(rng(), n)); break;
      case 2: add("binary " + std::to_string(n), binary_bytes(rng(), n)); break;
      case 3: add("run " + std::to_string(n), Bytes(n, uint8_t(rng()))); break;
      default: {
        const size_t period = 1 + rng() % 70;
        add("period " + std::to_string(period) + " " + std::to_string(n), periodic_bytes(period, n, rng()));
      }
    }
  }
  // A few large inputs: text, binary, long periods, runs between random stretches,
  // and copies at offsets around the window's end and the tree ring's size.
  add("text 100k", testing::text_bytes(1, 100000));
  add("binary 120k", binary_bytes(2, 120000));
  add("period 4099 100k", periodic_bytes(4099, 100000, 3));
  {
    Bytes in = testing::random_bytes(4, 100000, 256);
    for (size_t at = 100; at + 3000 < in.size(); at += 3000 + rng() % 9000) {
      const size_t period = rng() % 2 == 0 ? 1 : 1 + rng() % 40;
      for (size_t k = period; k < 3000; ++k) in[at + k] = in[at + k - period];
    }
    add("runs and periods 100k", std::move(in));
  }
  {
    // Runs of one byte of every length between other bytes (sparse tables):
    // walks go down through earlier runs one position at a time.
    Bytes in;
    while (in.size() < 100000) {
      in.insert(in.end(), rng() % 3 == 0 ? 1 + rng() % 700 : 1 + rng() % 40, rng() % 8 == 0 ? 0xFF : 0);
      for (size_t k = 1 + rng() % 3; k > 0; --k) in.push_back(uint8_t(1 + rng() % 4));
    }
    add("runs of every length 100k", std::move(in));
  }
  for (size_t distance : {65534u, 65535u, 65536u, 65537u}) {
    Bytes in = testing::text_bytes(distance, distance + 40000);
    for (size_t i = distance; i < in.size(); ++i) in[i] = rng() % 64 == 0 ? uint8_t(rng()) : in[i - distance];
    add("copy at " + std::to_string(distance), std::move(in));
  }
  return cases;
}

TEST(Lzsse2Encoder, SameStreamsAsTheReferenceCompressor) {
  const std::vector<IdentityCase> cases = identity_cases();
  size_t max_length = 0;
  for (const IdentityCase& c : cases) max_length = std::max(max_length, c.in.size());
  State narrow(LZSSE2_MakeOptimalParseState(max_length));
  State wide(lzsse2_detail::make_wide_state(max_length));
  ASSERT_NE(narrow, nullptr);
  ASSERT_NE(wide, nullptr);
  size_t compressed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const IdentityCase& c = cases[i];
    for (unsigned level : {0u, 3u, 16u, 17u}) {
      // The large inputs at level 17 only once the small ones have passed there.
      if (c.in.size() > 3000 && level != 17 && level != (i % 2 == 0 ? 3u : 0u)) continue;
      SCOPED_TRACE(c.name + " level " + std::to_string(level));
      Bytes expected(c.in.size() + 64, 0);
      expected.resize(lzsse2_reference::reference_compress(c.in.data(), c.in.size(), expected.data(),
                                                           expected.size(), level));
      ASSERT_TRUE(compress(narrow.get(), c.in, level, c.in.size()) == expected);
      if (i % 7 == 0 || c.in.size() > 3000) {
        ASSERT_TRUE(compress(wide.get(), c.in, level, c.in.size()) == expected);
      }
      if (expected.size() < c.in.size()) ++compressed;
    }
  }
  EXPECT_GT(compressed, cases.size());  // most kinds compress: the comparison covers the parse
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

// A stream written token by token, independently of the encoder, so that tests
// can make shapes it never writes (and broken ones). Offset 0 in a match token
// makes the decoder's offset 0.
struct Token {
  size_t length;  // literal: 1 or 2; match: 3 or more
  size_t offset;  // matches only
  bool match;
};

Bytes build_stream(const Bytes& data, const std::vector<Token>& tokens) {
  Bytes s(data.begin(), data.begin() + 3);
  size_t block = 0, used = 32, p = 3, prev = 3;
  auto reserve_if_full = [&] {
    if (used == 32) {
      block = s.size();
      s.insert(s.end(), 16, 0);
      used = 0;
    }
  };
  auto nibble = [&](unsigned v) {
    reserve_if_full();
    s[block + used / 2] |= uint8_t(v << (4 * (used & 1)));
    ++used;
  };
  for (const Token& t : tokens) {
    if (!t.match) {
      nibble(unsigned(t.length - 1));
      for (size_t i = 0; i < t.length; ++i, ++p) s.push_back(uint8_t(data[p] ^ data[p - prev]));
      continue;
    }
    reserve_if_full();  // the offset word follows the block of the match's first nibble
    const size_t w = t.offset ^ prev;
    s.push_back(uint8_t(w));
    s.push_back(uint8_t(w >> 8));
    prev = t.offset;
    if (t.length <= 15) {
      nibble(unsigned(t.length - 1));
    } else {
      nibble(15);
      size_t r = t.length - 16;
      for (; r >= 15; r -= 15) nibble(15);
      nibble(unsigned(r));
    }
    p += t.length;
  }
  s.insert(s.end(), data.end() - 16, data.end());
  return s;
}

// A valid parse of `data`: literal pairs and singles, plus the given matches.
std::vector<Token> literals(size_t count) {
  std::vector<Token> t;
  for (; count >= 2; count -= 2) t.push_back({2, 0, false});
  if (count == 1) t.push_back({1, 0, false});
  return t;
}

TEST(Lzsse2Decoder, HandMadeStreams) {
  // 100 varied bytes then a copy of them: a match at op 103 can take offset 100.
  Bytes head = testing::random_bytes(3, 100, 256);
  Bytes data = head;
  data.insert(data.end(), head.begin(), head.end());
  data.insert(data.end(), 40, 'x');
  auto with = [](std::vector<Token> a, const std::vector<Token>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto lits97 = literals(97);  // positions 3..99
  struct Case {
    const char* what;
    std::vector<Token> tokens;
    Lzsse2Status status;
  };
  const Case cases[] = {
      // Valid: all literals (the stream is longer than the data), and a long
      // match with a continuation chain and more literals after it.
      {"all literals", literals(data.size() - 19), Lzsse2Status::ok},
      {"long match", with(with(lits97, {{100, 100, true}}), literals(data.size() - 16 - 200)), Lzsse2Status::ok},
      // Offsets: one reaching before the start, one that is zero.
      {"offset past start", with(lits97, {{100, 101, true}}), Lzsse2Status::bad_offset},
      {"offset zero", with(lits97, {{100, 0, true}}), Lzsse2Status::bad_offset},
      {"first match too far", {{3, 4, true}}, Lzsse2Status::bad_offset},
  };
  // Past 64 KiB, where whole blocks run with only the zero-offset test.
  Bytes big = testing::random_bytes(4, 70000, 256);
  for (size_t i = 0; i < 300; ++i) big[68000 + i] = big[68000 + i - 65535];
  const auto lits_big = literals(68000 - 3);
  const Case big_cases[] = {
      {"farthest offset", with(with(lits_big, {{300, 65535, true}}), literals(70000 - 16 - 68300)), Lzsse2Status::ok},
      {"offset zero past 64 KiB", with(with(lits_big, {{300, 0, true}}), literals(70000 - 16 - 68300)),
       Lzsse2Status::bad_offset},
  };
  for (const Case& c : big_cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    EXPECT_EQ(decode_all(build_stream(big, c.tokens), big.size(), &out).status, c.status);
    if (c.status == Lzsse2Status::ok) {
      EXPECT_TRUE(out == big);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream = build_stream(data, c.tokens);
    Bytes out;
    Lzsse2DecodeResult r = decode_all(stream, data.size(), &out);
    EXPECT_EQ(r.status, c.status) << lzsse2_status_text(r.status);
    if (c.status == Lzsse2Status::ok) {
      EXPECT_TRUE(out == data);
    }
  }
}

TEST(Lzsse2Decoder, RejectsCutMismatchedAndTooSmallStreams) {
  for (const char* name : {"period16-57", "nop-tail-539", "period15-872", "prng-64k", "far-offsets-100k"}) {
    SCOPED_TRACE(name);
    Vector v;
    ASSERT_TRUE(read_vector(name, v));
    const Bytes& in = v.in;
    const Bytes& stream = v.stream;
    const size_t n = in.size(), c = stream.size();
    struct Case {
      size_t stream_length, output_length;
    };
    const Case cases[] = {
        {c - 1, n}, {c - 16, n}, {c - 17, n}, {c / 2, n}, {36, n}, {35, n}, {2, n}, {0, n},  // cut
        {c, n - 1}, {c, n + 1}, {c, n - 16}, {c, 20}, {c, 19}, {c, 2}, {c, 0},             // wrong length
    };
    for (const Case& k : cases) {
      // Exact-sized copies: any read or write outside them is an error under the sanitizer.
      Bytes cut(stream.begin(), stream.begin() + std::min(k.stream_length, c));
      cut.resize(k.stream_length, 0);
      if (cut.size() == k.output_length) continue;  // would be a stored stream
      Lzsse2DecodeResult r = decode_all(cut, k.output_length);
      EXPECT_NE(r.status, Lzsse2Status::ok) << k.stream_length << " " << k.output_length;
    }
    // One stray byte after the tail.
    Bytes longer = stream;
    longer.push_back(0);
    EXPECT_NE(decode_all(longer, n).status, Lzsse2Status::ok);
  }
}

TEST(Lzsse2Decoder, DamagedAndRandomStreamsStayInBounds) {
  // Damaged real streams: both decoders must agree step for step and stay in bounds,
  // through the checked first 64 KiB, the unchecked middle and the checked end.
  std::mt19937_64 rng(99);
  size_t rejected = 0, total = 0;
  for (const char* name : {"repetitive-text", "varied-text", "prng-64k", "far-offsets-100k", "zeros-1000"}) {
    Vector v;
    ASSERT_TRUE(read_vector(name, v));
    const Bytes& in = v.in;
    const Bytes& stream = v.stream;
    for (int i = 0; i < 60; ++i) {
      Bytes bad = stream;
      for (int k = 0, changes = 1 + int(rng() % 3); k < changes; ++k)
        bad[3 + rng() % (bad.size() - 3)] ^= uint8_t(1 + rng() % 255);
      Lzsse2DecodeResult r = decode_all(bad, in.size());
      rejected += r.status != Lzsse2Status::ok;
      ++total;
    }
  }
  // Runs of 15s (the longest block output, no stream bytes) near the end of a stream,
  // with output lengths around the true one: blocks close to the margins.
  for (const char* name : {"prng-64k", "far-offsets-100k"}) {
    Vector v;
    ASSERT_TRUE(read_vector(name, v));
    const Bytes& in = v.in;
    const Bytes& stream = v.stream;
    for (int i = 0; i < 100; ++i) {
      Bytes bad = stream;
      const size_t start = bad.size() - 1 - rng() % 1500, run = 16 + rng() % 300;
      for (size_t k = start; k < bad.size() && k < start + run; ++k) bad[k] = 0xFF;
      decode_all(bad, in.size() - rng() % 1200);
    }
  }
  // Most damage is caught (no checksum: some damage only changes bytes).
  EXPECT_GT(rejected, total / 2);
  // Random garbage of random lengths.
  for (int i = 0; i < 300; ++i) {
    Bytes garbage = testing::random_bytes(rng(), rng() % 700, i % 2 ? 256 : 4);
    size_t n = rng() % 3000;
    if (n == garbage.size()) ++n;
    EXPECT_NE(decode_all(garbage, n).status, Lzsse2Status::ok);
  }
}

}  // namespace
}  // namespace tarvolisk
