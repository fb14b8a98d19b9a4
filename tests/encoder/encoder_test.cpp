/*
 * Encodes generated inputs and checks the result from three sides: the bytes of the stream, the
 * text printed to the console and the line of ratio figures. An input first gets its index, then
 * the encoder runs over it, and the stream is checked for form, decoded with the reference decoder
 * and compared with the input. Most tests go through one helper that captures standard output; the
 * first test builds the match finder itself, so that it can pass in its own reporter. Expected
 * sizes and counts are worked out from the input length, so a change to the token format or to the
 * printed text has to be made here as well.
 */
#include "encoder/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "matchfinder/match_finder.h"
#include "matchfinder/previous_occurrences.h"
#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"
#include "support/indexed_input.h"
#include "util/reporter.h"

namespace tarvolisk {
namespace {

using testing::Bytes;
using testing::IndexedInput;

// What one encoder run leaves behind, kept together so that a test can compare the stream with the
// text printed about it.
struct Encoded {
  Bytes stream;
  std::string console;
  std::string graph;
};

Encoded encode_input(const Bytes& input, int32_t hashsize = 10, int32_t treesize = 64) {
  // Built before the capture starts, so whatever indexing prints stays out of `console`; the
  // empty-input test compares that text as a whole.
  IndexedInput in(input, 3, hashsize, treesize);
  Encoded e;
  ::testing::internal::CaptureStdout();
  e.stream = in.encode_all();
  e.console = ::testing::internal::GetCapturedStdout();
  // Read while `in` is still in scope, since the folder belongs to it.
  e.graph = testing::read_log(in.dir() / "Tarvolisk.ratio-graph.csv");
  return e;
}

// Validates the stream before decoding it, because the size found by the check decides how large
// the output buffer is. The decoder's own count must then agree with that size.
Bytes decode_checked(const Bytes& stream) {
  const auto check = stream::check_stream(stream.data(), stream.size());
  EXPECT_EQ(check.error, stream::StreamError::none) << stream::stream_error_text(check.error) << " at " << check.offset;
  // The stream sits inside a larger zeroed buffer, with kFrontPad bytes before it and
  // kBufferMargin after it, so the decoder has addressable memory on both sides.
  Bytes padded(stream::kFrontPad + stream.size() + stream::kBufferMargin, 0);
  std::copy(stream.begin(), stream.end(), padded.begin() + stream::kFrontPad);
  Bytes out(check.decoded_size + stream::kBufferMargin, 0);
  const uint64_t n = stream::decode_reference(out.data(), padded.data() + stream::kFrontPad, stream.size());
  EXPECT_EQ(n, check.decoded_size);
  // Drops the margin, so that a comparison with the input covers decoded bytes only.
  out.resize(n);
  return out;
}

// Opening and closing tokens of a stream: both must be literal runs.
bool starts_with_literal_run(const Bytes& s) { return !s.empty() && (s[0] & 0xF) == 3 && s[0] >= 0x13 && s[0] <= 0x73; }

// The last token cannot be found from the end of the stream, as literal bytes may look like
// tokens, so the walk starts at the front. The stream must not be empty, because the first byte is
// read at the end regardless.
bool ends_with_literal_run(const Bytes& s) {
  // Walk the stream by token lengths as the decoder does.
  size_t p = 0, last = 0;
  // A marker byte counts as a repeat only after a token that may be repeated. Elsewhere 0x83 has
  // low nibble 3 and high nibble 8, and is read as a six-byte token. The flag stays set across
  // markers, so a chain of them is skipped, and `last` keeps pointing at the token they extend.
  bool after_repeatable = false;
  while (p < s.size()) {
    const uint8_t b = s[p];
    if (after_repeatable && b == stream::kRepeatMarker) {
      ++p;
      continue;
    }
    last = p;
    const uint8_t lo = b & 0xF, hi = b >> 4;
    size_t len;
    bool repeatable = false;
    if (lo == 3) {
      if (hi == 0) {
        len = 6 - (s[p + 1] & 3);
        repeatable = true;
      } else if (hi <= 7) {
        // The high nibble is the number of literals: 0x33 is followed by three bytes, four in
        // total.
        len = 1 + hi;
      } else if (hi <= 9) {
        len = 6;
        repeatable = true;
      } else {
        len = 4;
      }
    } else if (lo == 0xC) {
      // Needs its own branch: the general formula below would give low nibble 0xC a length of 4 -
      // 3 = 1.
      len = (b & 0x40) ? 2 : 3;
      repeatable = true;
    } else if (b & 3) {
      len = 4 - (b & 3);
    } else {
      len = 4 - ((b >> 2) & 3);
      repeatable = true;
    }
    after_repeatable = repeatable;
    p += len;
  }
  const uint8_t b = s[last];
  return (b & 0xF) == 3 && b >= 0x13 && b <= 0x73;
}

// Repeats one random unit, so apart from chance matches the input only repeats at multiples of
// `period`.
Bytes periodic(size_t period, size_t length, uint64_t seed) {
  Bytes unit = testing::random_bytes(seed, period);
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = unit[i % period];
  return out;
}

Bytes share_text(size_t limit) {
  Bytes out;
  for (const char* name : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                           "/usr/share/common-licenses/GPL-2"}) {
    Bytes b = testing::read_file(name);
    out.insert(out.end(), b.begin(), b.end());
  }
  // Falls back to generated text where the licence files yield nothing, so the content depends on
  // the machine and tests may rely only on the limit, not on exact sizes.
  if (out.empty()) out = testing::text_bytes(99, limit);
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The encoder writes no file: it hands its whole ratio-graph line to the
// reporter. A line the reporter cannot keep is announced and left out; the
// stream is the same, and a silent pass hands no line at all.
class GraphKeeper final : public Reporter {
 public:
  // `keeps` is the answer given for each graph line; the line is stored either way, so a refused
  // one can still be examined.
  explicit GraphKeeper(bool keeps) : keeps_(keeps) {}
  bool active() const override { return true; }
  void vprint(const char* format, va_list arguments) override {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    console += text;
  }
  void flush() override {}
  bool record_ratio_graph(const std::string& line) override {
    lines.push_back(line);
    return keeps_;
  }
  std::string console;
  std::vector<std::string> lines;

 private:
  bool keeps_;
};

// Three passes over the same input: a reporter that keeps the line, one that refuses it, and a
// silent one. The streams must be identical, so reporting cannot influence the encoding.
TEST(Encoder, HandsItsGraphLineToTheReporter) {
  const Bytes input = testing::text_bytes(9, 140000);
  Bytes streams[3];
  std::string consoles[2];
  for (int pass = 0; pass < 3; ++pass) {
    IndexedInput in(input, 3, 10, 64);
    PreviousOccurrences answers;
    ASSERT_TRUE(answers.build(in.source(), in.size(), kBuiltInKeySizes, kKeySizeCount));
    // Sized for the worst case first, then cut to the length that encode returns.
    Bytes out(encode_bound(input.size()), 0);
    if (pass < 2) {
      GraphKeeper keeper(pass == 0);
      MatchFinder finder(in.source(), in.reversed(), in.size(), kBuiltInKeySizes, answers, keeper);
      out.resize(encode(out.data(), finder, keeper));
      ASSERT_EQ(keeper.lines.size(), 1u);
      // Two 64 KB steps, then the final value.
      EXPECT_EQ(std::count(keeper.lines[0].begin(), keeper.lines[0].end(), ','), 2);
      EXPECT_EQ(keeper.lines[0].back(), '\n');
      consoles[pass] = keeper.console;
    } else {
      SilentReporter silent;
      MatchFinder finder(in.source(), in.reversed(), in.size(), kBuiltInKeySizes, answers, silent);
      ::testing::internal::CaptureStdout();
      out.resize(encode(out.data(), finder, silent));
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(in.dir() / "Tarvolisk.ratio-graph.csv"));
    streams[pass] = out;
  }
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_EQ(streams[0], streams[2]);
  EXPECT_EQ(decode_checked(streams[0]), input);
  const std::string refused = "Tarvolisk: Can't write 'Tarvolisk.ratio-graph.csv' file; this run's line is left out.\n";
  EXPECT_EQ(consoles[0].find(refused), std::string::npos);
  // Without this guard the subtraction below would wrap around when the console text is shorter
  // than the message.
  ASSERT_GE(consoles[1].size(), refused.size());
  EXPECT_EQ(consoles[1].substr(consoles[1].size() - refused.size()), refused);
}

TEST(Encoder, RoundTripsAndKeepsTheStreamFraming) {
  struct Case {
    std::string name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"705 bytes", testing::text_bytes(1, 705)},
      {"706 bytes", testing::text_bytes(2, 706)},
      {"707 bytes", testing::text_bytes(3, 707)},
      {"zeros", Bytes(20000, 0)},
      {"random", testing::random_bytes(4, 12000)},
      {"two letters", testing::random_bytes(5, 12000, 2)},
      {"text", testing::text_bytes(6, 40000)},
      {"licence text", share_text(60000)},
  };
  // Several periods sit on or next to powers of two, such as 15, 16, 17 and 511, 512, 513, where
  // an off-by-one in a distance or length limit would show.
  for (size_t period : {1, 2, 3, 7, 15, 16, 17, 44, 100, 511, 512, 513, 4095, 4097, 8193}) {
    cases.push_back({"period " + std::to_string(period), periodic(period, 24000, period)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = encode_input(c.input);
    EXPECT_LE(e.stream.size(), encode_bound(c.input.size()));
    EXPECT_EQ(decode_checked(e.stream), c.input);
    // An empty stream has no opening or closing token, so the framing checks are skipped.
    if (c.input.empty()) {
      EXPECT_TRUE(e.stream.empty());
      continue;
    }
    EXPECT_TRUE(starts_with_literal_run(e.stream));
    if (c.input.size() > 705) {
      EXPECT_TRUE(ends_with_literal_run(e.stream));
    }
  }
}

TEST(Encoder, UnsearchableInputsAreLiteralsOnly) {
  for (size_t len : {1, 6, 7, 8, 14, 15, 100, 705, 706}) {
    // Random bytes: position 0, the only one searched in 706 bytes, matches nothing.
    const Bytes input = testing::random_bytes(len, len);
    const Encoded e = encode_input(input);
    // One token byte per started group of seven literals: 15 bytes make runs of 7, 7 and 1, so the
    // stream has 15 + 3 = 18 bytes.
    EXPECT_EQ(e.stream.size(), len + (len + 6) / 7) << len;
    // The closing run is not counted even when it holds seven literals: 14 bytes make two runs and
    // print 1, and 15 bytes make three and print 2.
    EXPECT_NE(e.console.find("NumberOfFullLiterals (lower-the-better): " + std::to_string((len + 6) / 7 - 1) + "\n"),
              std::string::npos)
        << len << e.console;
    EXPECT_EQ(decode_checked(e.stream), input);
  }
}

TEST(Encoder, LongRunUsesTheDensestMatch) {
  const Bytes input(5000, 'z');
  const Encoded e = encode_input(input);
  // The offset is stored low byte first, C0 02 for 0x2C0. The token itself copies 64 bytes and
  // each marker 64 more, so 64 + 10 x 64 = 704.
  const uint8_t dense[16] = {0x93, 0xC0, 0x02, 0, 0, 0, 0x83, 0x83, 0x83, 0x83, 0x83, 0x83, 0x83, 0x83, 0x83, 0x83};
  // 704 bytes at D = 704 (0x2C0), written as 93, five offset bytes and ten markers.
  EXPECT_NE(std::search(e.stream.begin(), e.stream.end(), dense, dense + 16), e.stream.end());
  EXPECT_EQ(decode_checked(e.stream), input);
  EXPECT_NE(e.console.find("NumberOfMatches[Tolvar]Window [128GB window]: "), std::string::npos);
  EXPECT_NE(e.console.find("Pelto_HEURISTIC_APPLIED_thrice_back-to-back: 0\n"), std::string::npos);
}

// With nothing encoded the ratio is still printed as 1.00 and the speed as zero, and the graph
// holds just the final value, with no comma.
TEST(Encoder, StatisticsOfAnEmptyInputAreZero) {
  const Encoded e = encode_input({});
  EXPECT_TRUE(e.stream.empty());
  const std::string expected_tail =
      "; Each rotation means 64KB are encoded; Speed: 0,000,000 B/s; Done 100%; Compression Ratio: 1.00:1; "
      "Matches(16/24/48): 0/0/0; 128[+] long matches: 0; ETA: 0.00 days  \n"
      "NumberOfFullLiterals (lower-the-better): 0\n"
      "Pelto_HEURISTIC_APPLIED_thrice_back-to-back: 0\n"
      "NumberOf(Tiny)Matches[Micro]Window (4)[16B]: 0\n"
      "NumberOfMatches[Tolvar]Window [128GB window]: 0\n";
  EXPECT_EQ(e.console, "|" + expected_tail);
  EXPECT_EQ(e.graph, "1.00\n");
}

// Progress lines: one per 64 KB boundary reached or crossed, never two.
size_t count(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// Text whose 3,001-byte block repeats: few distinct keys, a small index.
Bytes repeated_text(size_t length) {
  const Bytes block = testing::text_bytes(17, 3001);
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = block[i % block.size()];
  return out;
}

// The lengths lie on both sides of the first boundary: 65535 bytes give no progress line and 65536
// give one. 200 KB is 3.125 steps, hence three lines.
TEST(Encoder, ProgressLinesFollowTheBoundaries) {
  struct Case {
    const char* name;
    Bytes input;
    size_t lines;
    const char* final_spinner;
  } cases[] = {
      {"under 64 KB", repeated_text(65535), 0, "|"},
      {"exactly 64 KB", repeated_text(65536), 1, "/"},
      {"200 KB of text", repeated_text(200 * 1024), 3, "\\"},
      {"200 KB of zeros", Bytes(200 * 1024, 0), 3, "\\"},  // matches cross the boundaries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = encode_input(c.input, 12, 64);
    // Progress lines end in a carriage return and the final line in a newline, so counting '\r'
    // leaves the final one out.
    EXPECT_EQ(count(e.console, '\r'), c.lines);
    // The graph has one value per progress line and the final one, on one line.
    EXPECT_EQ(count(e.graph, ','), c.lines);
    EXPECT_EQ(count(e.graph, '\n'), 1u);
    const size_t final_start = e.console.rfind('\r') == std::string::npos ? 0 : e.console.rfind('\r') + 1;
    // The spinner in the final line shows how many progress lines came before it: "|" after none,
    // "/" after one and "\" after three.
    EXPECT_EQ(e.console.substr(final_start, 1), c.final_spinner);
    EXPECT_NE(e.console.find("Done 100%; ", final_start), std::string::npos);
    EXPECT_NE(e.console.find("ETA: 0.00 days  \n", final_start), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvolisk
