// The stream check on malformed streams: every cut-off point of every token form,
// bad offsets, overlong output. The streams sit in heap blocks of their exact size,
// so a read past the end is caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "stream/decode.h"
#include "stream_builder.h"

namespace tarvolisk::stream::testing {
namespace {

// With no slack on either side, a read one byte outside the stream leaves the heap block.
StreamCheck check_exact(const Bytes& stream, uint64_t max_output = UINT64_MAX) {
  PaddedStream exact(stream, 0, 0, 0);
  return check_stream(exact.data(), exact.size(), max_output);
}

// One way to encode a match, with what the tests need to pick right and wrong offsets for it: the
// length of one copy, the width of the offset field, and whether 0x83 after it is a marker.
struct MatchForm {
  std::string name;
  std::function<Bytes(uint64_t)> make;  // the token for an offset
  unsigned unit;
  unsigned offset_bits;
  bool repeatable;
};

// The widths and flags must agree with the writers and with the cases of generate_stream. The
// lambdas capture by value because they outlive the loop variables they use.
std::vector<MatchForm> match_forms() {
  std::vector<MatchForm> forms;
  for (unsigned bytes = 1; bytes <= 3; ++bytes)
    for (unsigned unit = 4; unit <= 16; unit += 4) {
      // short_match refuses this pair, as its bits belong to another token.
      if (bytes == 1 && unit == 16) continue;
      forms.push_back({"short match " + std::to_string(bytes) + "/" + std::to_string(unit),
                       [=](uint64_t d) { return short_match(bytes, unit, d); }, unit, 8 * bytes - 4, false});
    }
  for (unsigned unit = 6; unit <= 16; unit += 2)
    forms.push_back({"even match " + std::to_string(unit), [=](uint64_t d) { return even_match(unit, d); }, unit,
                     24, false});
  for (unsigned bytes = 2; bytes <= 3; ++bytes)
    for (unsigned unit = 6; unit <= 30; unit += 8)
      forms.push_back({"stride match " + std::to_string(bytes) + "/" + std::to_string(unit),
                       [=](uint64_t d) { return stride_match(bytes, unit, d); }, unit, bytes == 2 ? 9u : 17u, true});
  for (unsigned bytes = 2; bytes <= 4; ++bytes)
    forms.push_back({"match24 " + std::to_string(bytes), [=](uint64_t d) { return match24(bytes, d); }, 24,
                     8 * bytes - 4, true});
  for (unsigned bytes = 3; bytes <= 6; ++bytes)
    for (unsigned unit : {18u, 28u})
      forms.push_back({"match18or28 " + std::to_string(bytes) + "/" + std::to_string(unit),
                       [=](uint64_t d) { return match18or28(bytes, unit, d); }, unit, 8 * bytes - 11, true});
  forms.push_back({"match64", [](uint64_t d) { return match64(d); }, 64, 40, true});
  forms.push_back({"match64 opened by 0x83", [](uint64_t d) { return match64(d, 0x83); }, 64, 40, true});
  return forms;
}

// Literal bytes before the token under test; fewer than the form's largest offset.
Bytes prefix_for(const MatchForm& f) {
  // One less than the largest offset, so that an offset of n + 1, just before the start, can still
  // be encoded. A 4-bit form gets 14 literals and can carry 15; a 9-bit form gets the full 300.
  const size_t n = std::min<uint64_t>(300, max_offset(f.offset_bits) - 1);
  Bytes lits(n);
  for (size_t i = 0; i < n; ++i) lits[i] = static_cast<uint8_t>(i * 37 + 11);
  return literal_runs(lits);
}

// The decoded length of prefix_for, which is shorter than its stream: 300 literals take 343 bytes
// with their run headers. The two formulas have to stay the same.
uint64_t prefix_output(const MatchForm& f) { return std::min<uint64_t>(300, max_offset(f.offset_bits) - 1); }

TEST(StreamCheck, EveryCutOffPointIsATruncatedToken) {
  std::vector<std::pair<std::string, Bytes>> tokens;
  // An offset equal to the unit is the smallest one accepted, and the 100 literals below cover it
  // even for 64, so the cut is the only thing wrong.
  for (const auto& f : match_forms()) tokens.push_back({f.name, f.make(f.unit)});
  // Literals of 0x83 show that bytes inside a cut run are not taken for markers.
  for (unsigned n = 1; n <= 7; ++n) tokens.push_back({"literal run " + std::to_string(n), literal_run(Bytes(n, 0x83))});
  const Bytes prefix = literal_runs(Bytes(100, 0x61));
  for (const auto& [name, token] : tokens) {
    // Starts at 1 and stops before the full length, since both ends would leave a whole stream. A
    // one-byte short match has no cut and adds no check.
    for (size_t cut = 1; cut < token.size(); ++cut) {
      SCOPED_TRACE(name + " cut after " + std::to_string(cut));
      Bytes stream = prefix;
      stream.insert(stream.end(), token.begin(), token.begin() + cut);
      const StreamCheck c = check_exact(stream);
      EXPECT_EQ(c.error, StreamError::truncated_token);
      EXPECT_EQ(c.offset, prefix.size());
    }
  }
}

// None of these tokens can be repeated, so the final 0x83 opens a Match64 whose five offset bytes
// are absent. The error has to point at that byte, not at the token before it.
TEST(StreamCheck, A0x83AfterANonRepeatableTokenOpensAMatch64ThatCanBeCutOff) {
  const Bytes prefix = literal_runs(Bytes(100, 0x61));
  for (const Bytes& token : {short_match(1, 4, 4), even_match(8, 8), literal_run({0x83})}) {
    Bytes stream = prefix;
    append(stream, token);
    const uint64_t at = stream.size();
    stream.push_back(kRepeatMarker);
    const StreamCheck c = check_exact(stream);
    EXPECT_EQ(c.error, StreamError::truncated_token);
    EXPECT_EQ(c.offset, at);
  }
}

TEST(StreamCheck, BadOffsetsAreRejected) {
  for (const auto& f : match_forms()) {
    SCOPED_TRACE(f.name);
    const Bytes prefix = prefix_for(f);
    const uint64_t out = prefix_output(f);
    struct Bad {
      const char* what;
      uint64_t d;
      unsigned markers;
      StreamError error;
    };
    // Each entry breaks one rule. The second offset lies inside the output but is shorter than the
    // copy.
    std::vector<Bad> bad = {
        {"zero", 0, 0, StreamError::zero_offset},
        {"one below the unit", f.unit - 1, 0, StreamError::offset_below_length},
    };
    // The prefix leaves room in the offset field for out + 1, the nearest offset that reaches
    // before the first byte.
    if (out + 1 <= max_offset(f.offset_bits)) bad.push_back({"before the start", out + 1, 0, StreamError::offset_before_start});
    // With two units inside the output, a failure can only come from the length rule. For match24,
    // one marker makes the copies 48 bytes long, so offsets 24 and 47 are refused and 48 is
    // accepted below.
    if (f.repeatable && 2 * f.unit <= out) {
      bad.push_back({"unit-sized offset with a marker", f.unit, 1, StreamError::offset_below_length});
      bad.push_back({"one below two units with a marker", 2 * f.unit - 1, 1, StreamError::offset_below_length});
    }
    for (const auto& b : bad) {
      SCOPED_TRACE(b.what);
      Bytes stream = prefix;
      append(stream, f.make(b.d));
      append(stream, markers(b.markers));
      const StreamCheck c = check_exact(stream);
      EXPECT_EQ(c.error, b.error) << stream_error_text(c.error);
      // The fault is reported at the match itself, even where it is the marker after it that makes
      // the offset too small.
      EXPECT_EQ(c.offset, prefix.size());
    }
    // The smallest offsets that are right.
    Bytes good = prefix;
    append(good, f.make(f.unit));
    if (f.repeatable && 2 * f.unit <= out) {
      append(good, literal_run({0x83}));  // lets 0x83 open the next token
      append(good, f.make(2 * f.unit));
      append(good, markers(1));
    }
    const StreamCheck ok = check_exact(good);
    EXPECT_EQ(ok.error, StreamError::none) << stream_error_text(ok.error) << " at " << ok.offset;
    // The model counts the bytes independently of the check's own sum.
    EXPECT_EQ(ok.decoded_size, model_decode(good).size());
  }
}

TEST(StreamCheck, AMatchBeforeAnyOutputReachesBeforeTheStart) {
  for (const auto& f : match_forms()) {
    if (f.name == "match64 opened by 0x83") continue;
    SCOPED_TRACE(f.name);
    // The offset equals the unit, so it passes the zero and length rules and fails only because
    // nothing has been decoded yet.
    const StreamCheck c = check_exact(f.make(f.unit));
    EXPECT_EQ(c.error, StreamError::offset_before_start);
    EXPECT_EQ(c.offset, 0u);
  }
}

TEST(StreamCheck, OutputAboveTheLimitIsRefused) {
  for (uint64_t seed : {5u, 6u, 7u}) {
    const GeneratedStream g = generate_stream(seed, 5000);
    // The limit is inclusive: a stream of exactly that size passes, and one byte less is refused.
    EXPECT_EQ(check_exact(g.stream, g.decoded_size).decoded_size, g.decoded_size);
    const StreamCheck c = check_exact(g.stream, g.decoded_size - 1);
    EXPECT_EQ(c.error, StreamError::output_too_large);
    EXPECT_LT(c.offset, g.stream.size());
  }
  // The limit counts repeat copies too: 704 bytes from one Match64 and ten markers.
  Bytes stream = literal_runs(Bytes(704, 0x42));
  const uint64_t at = stream.size();
  // One copy and ten repeats of 64 bytes make 704, so 704 is also the smallest offset allowed
  // here. With the literals the total is 1408, and a limit of 1407 is crossed only by the last
  // marker, yet the error names the Match64.
  append(stream, match64(704));
  append(stream, markers(10));
  EXPECT_EQ(check_exact(stream, 1408).error, StreamError::none);
  const StreamCheck c = check_exact(stream, 1407);
  EXPECT_EQ(c.error, StreamError::output_too_large);
  EXPECT_EQ(c.offset, at);
  // An empty stream gives no output, so even a limit of 0 holds.
  EXPECT_EQ(check_exact({}, 0).error, StreamError::none);
}

// A set drops duplicates, so two errors sharing a text would leave fewer than six entries.
TEST(StreamCheck, ErrorTextsAreDistinct) {
  std::set<std::string> texts;
  for (StreamError e : {StreamError::none, StreamError::truncated_token, StreamError::zero_offset,
                        StreamError::offset_before_start, StreamError::offset_below_length,
                        StreamError::output_too_large})
    texts.insert(stream_error_text(e));
  EXPECT_EQ(texts.size(), 6u);
}

}  // namespace
}  // namespace tarvolisk::stream::testing
