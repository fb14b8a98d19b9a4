// The decoders on hand-made and generated valid streams, in buffers allocated to
// the exact slack each decoder declares.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstring>
#include <string>

#include "stream/decode.h"
#include "stream/reference.h"
#include "stream_builder.h"

namespace tarvolisk::stream::testing {
namespace {

// Runs each decoder in the table below through the same parameterised tests. A stream, given as
// raw bytes, put together by the token builders or generated from a seed, is copied into a padded
// input, decoded into an output with the decoder's own slack, and compared in both returned size
// and bytes. The expected bytes come from a literal, from the steps of a case, from the model
// decoder or from the reference decoder, and several tests also require the stream check to accept
// the stream with the same size.
struct Decoder {
  const char* name;
  DecodeFn fn;
  uint64_t output_slack;
  uint64_t tail_slack;
  uint64_t front_slack;
  // Compared with fast_level() in SetUp(), so the enumerators have to stay in rising order. Rows
  // that leave it out ask for the lowest level named here.
  FastLevel needs = FastLevel::sse3;  // the processor must have this level
};

// The table needs plain function pointers of one signature, while decode_trusted_at() takes its
// level as an argument; each instantiation fixes one level.
template <FastLevel kLevel>
uint64_t fast_at(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_trusted_at(kLevel, output, stream, length);
}

// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores. A new row takes part in every DecoderTest without further changes.
const Decoder kDecoders[] = {
    {"decode_reference", decode_reference, kOutputSlack, kStreamTailSlack, kStreamFrontSlack},
    {"decode_trusted", decode_trusted, kFastOutputSlack, kFastStreamTailSlack, kFastStreamFrontSlack},
    {"fast_sse3", fast_at<FastLevel::sse3>, kFastOutputSlack, kFastStreamTailSlack, kFastStreamFrontSlack},
    {"fast_sse3_bmi", fast_at<FastLevel::sse3_bmi>, kFastOutputSlack, kFastStreamTailSlack, kFastStreamFrontSlack,
     FastLevel::sse3_bmi},
    {"fast_avx_bmi", fast_at<FastLevel::avx_bmi>, kFastOutputSlack, kFastStreamTailSlack, kFastStreamFrontSlack,
     FastLevel::avx_bmi},
};

// A xorshift generator, so the same seed gives the same bytes on every run. The + 1 makes seed 0
// start from state 1: a state of 0 would stay 0 and give nothing but zero bytes. Varied bytes make
// a copy from a wrong offset show up in the comparison.
Bytes pattern(size_t n, uint64_t seed) {
  Bytes b(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// `returned` keeps the decoder's own count even when it is wrong, so callers must compare it as
// well as the bytes.
struct DecodeResult {
  uint64_t returned = 0;
  Bytes output;
  bool slack_beyond_untouched = true;  // nothing written past size + slack's guard
};

// Decodes in exact buffers: stream with the decoder's front and tail slack, output
// of `expected_size` + the decoder's slack.
DecodeResult run_decoder(const Decoder& dec, const Bytes& stream, uint64_t expected_size, uint8_t fill = 0x83) {
  // The default fill is the marker byte 0x83, so a decoder that goes on past the stream's end is
  // likely to repeat its last match and return too much.
  PaddedStream in(stream, dec.front_slack, dec.tail_slack, fill);
  OutputBuffer out(expected_size, dec.output_slack, 0xA5);
  DecodeResult r;
  r.returned = dec.fn(out.data(), in.data(), in.size());
  // Cut to the expected size, so that a count that is too large does not read past the decoded
  // part: 9 returned for 8 expected gives 8 bytes here, and the test fails on `returned`.
  r.output = out.prefix(std::min<uint64_t>(r.returned, expected_size));
  return r;
}

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the bytes of the struct.
void PrintTo(const Decoder& d, std::ostream* os) { *os << d.name; }

class DecoderTest : public ::testing::TestWithParam<Decoder> {
 protected:
  // A skip in SetUp() also keeps the test body from running, so code for a missing instruction set
  // is not executed.
  void SetUp() override {
    if (GetParam().needs > fast_level()) GTEST_SKIP() << "the processor lacks this instruction level";
  }
};

// ---- Fixed streams with known bytes ----

struct FixedCase {
  const char* name;
  Bytes stream;
  Bytes expected;
};

TEST_P(DecoderTest, FixedStreamsGiveTheirBytes) {
  // The first nibble of a literal token is its count: 0x33 takes the three bytes after it, 0x13
  // one. In the short match case 0x43 gives four literals and 0x4F copies 4 bytes from 4 back,
  // which makes eight.
  const FixedCase cases[] = {
      {"empty stream", {}, {}},
      {"literal run of three", {0x33, 0x61, 0x62, 0x63}, {0x61, 0x62, 0x63}},
      {"single literal", {0x13, 0x41}, {0x41}},
      {"literals then 1-byte short match", {0x43, 0x61, 0x62, 0x63, 0x64, 0x4F},
       {0x61, 0x62, 0x63, 0x64, 0x61, 0x62, 0x63, 0x64}},
      {"0x83 inside literals is data", {0x33, 0x83, 0x83, 0x03}, {0x83, 0x83, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeResult r = run_decoder(GetParam(), c.stream, c.expected.size());
    EXPECT_EQ(r.returned, c.expected.size());
    EXPECT_EQ(r.output, c.expected);
    const StreamCheck check = check_stream(c.stream.data(), c.stream.size());
    EXPECT_EQ(check.error, StreamError::none);
    EXPECT_EQ(check.decoded_size, c.expected.size());
  }
}

TEST_P(DecoderTest, EmptyStreamTouchesNothing) {
  OutputBuffer out(0, 64, 0xA5);
  // A valid literal token, so a decoder that looked at it in spite of length 0 would have
  // something to write and would disturb the 0xA5 fill.
  const uint8_t byte = 0x13;
  EXPECT_EQ(GetParam().fn(out.data(), &byte, 0), 0u);
  for (uint64_t i = 0; i < out.capacity(); ++i) ASSERT_EQ(out.begin()[i], 0xA5) << i;
}

TEST_P(DecoderTest, WritesNoFurtherThanItsSlack) {
  // One literal byte: the whole 8-byte piece lands in the buffer, nothing beyond the slack.
  const Decoder& dec = GetParam();
  const Bytes stream{0x13, 0x41};
  // The fill differs from both the literal 0x41 and the 0xA5 of the output, so tail bytes carried
  // too far are told apart from untouched ones.
  PaddedStream in(stream, dec.front_slack, dec.tail_slack, 0x77);
  // The slack is counted into the size here, with 32 watched bytes after it. Bytes inside the
  // slack may change; the loop below starts at the first one past it.
  OutputBuffer out(1 + dec.output_slack + 32, 0, 0xA5);
  EXPECT_EQ(dec.fn(out.data(), in.data(), in.size()), 1u);
  EXPECT_EQ(out.begin()[0], 0x41);
  for (uint64_t i = 1 + dec.output_slack; i < out.capacity(); ++i) ASSERT_EQ(out.begin()[i], 0xA5) << i;
}

// ---- Single tokens after a literal prefix: T bytes copied from D back ----

struct Step {
  Bytes token;      // token and markers
  uint64_t total;   // bytes copied
  uint64_t offset;  // 0: a literal run, whose bytes follow its first byte
};

struct TokenCase {
  const char* name;
  // Must be at least the offset of the first step, less nothing: a match at 704 needs 704 bytes
  // before it. Later steps may also count what earlier steps produced.
  size_t prefix;  // literal bytes before the steps
  std::vector<Step> steps;
};

// Works from the total and offset written in each step, not from the token's bits, so a mistake
// shared by a token builder and a decoder still shows.
Bytes expected_output(const Bytes& prefix, const std::vector<Step>& steps) {
  Bytes out = prefix;
  for (const auto& s : steps) {
    // A literal run has total 0, so the copy loop below does not run for it; with offset 0 it
    // would read one past the end.
    if (s.offset == 0) out.insert(out.end(), s.token.begin() + 1, s.token.end());
    for (uint64_t i = 0; i < s.total; ++i) {
      const uint8_t v = out[out.size() - s.offset];
      out.push_back(v);
    }
  }
  return out;
}

// Joins a token and its markers into one step, whose total then covers the group: a Match64 with
// ten markers copies 64 * 11 = 704 bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) append(b, p);
  return b;
}

TEST_P(DecoderTest, TokensCopyTheirUnitsFromTheirOffsets) {
  // The raw bytes are little-endian words with the offset in the upper bits. 0x48 0x06 is 0x0648,
  // and without its low four bits that is 0x64, or 100. 0x48 0x83 gives 0x834, or 2100, so there
  // 0x83 belongs to the offset. 0x7C 0x96 is 0x967C, which shifted down by 7 gives 300; setting
  // bit 7 gives 301.
  const TokenCase cases[] = {
      {"1-byte short match 4 at 4", 4, {{{0x4F}, 4, 4}}},
      {"even match 16 at 300", 300, {{{0xA3, 0x2C, 0x01, 0x00}, 16, 300}}},
      {"2-byte stride 30 at 300", 300, {{{0x7C, 0x96}, 30, 300}}},
      {"2-byte stride 30 at 301", 301, {{{0xFC, 0x96}, 30, 301}}},
      {"2-byte match24 at 100", 100, {{{0x48, 0x06}, 24, 100}}},
      {"3-byte match18or28 of 28 at 1000", 1000, {{{0x03, 0x47, 0x1F}, 28, 1000}}},
      {"match64 with ten markers", 704, {{cat({match64(704), markers(10)}), 704, 704}}},
      {"0x83 after a literal run opens a match64", 64, {{match64(64, 0x83), 64, 64}}},
      {"0x83 after a short match opens a match64", 200,
       {{short_match(1, 4, 4), 4, 4}, {cat({match64(130, 0x83), markers(1)}), 128, 130}}},
      {"0x83 after an even match opens a match64", 90,
       {{even_match(6, 6), 6, 6}, {match64(96, 0x83), 64, 96}}},
      {"0x83 inside a match24 is no marker", 2100,
       {{{0x48, 0x83}, 24, 0x834}, {literal_run({0x83}), 0, 0}}},
      {"stride 6 at 6, then with nine markers", 60,
       {{stride_match(2, 6, 6), 6, 6}, {cat({stride_match(2, 6, 66), markers(9)}), 60, 66}}},
      {"3-byte stride 22 with one marker", 200, {{cat({stride_match(3, 22, 44), markers(1)}), 44, 44}}},
      {"match24 forms with markers", 300,
       {{cat({match24(2, 96), markers(3)}), 96, 96},
        {cat({match24(3, 300), markers(2)}), 72, 300},
        {cat({match24(4, 72), markers(2)}), 72, 72}}},
      {"match18or28 forms", 600,
       {{cat({match18or28(3, 18, 36), markers(1)}), 36, 36},
        {match18or28(4, 28, 500), 28, 500},
        {cat({match18or28(5, 18, 90), markers(4)}), 90, 90},
        {cat({match18or28(6, 28, 600), markers(1)}), 56, 600}}},
      {"short match forms", 40,
       {{short_match(1, 12, 15), 12, 15},
        {short_match(2, 16, 40), 16, 40},
        {short_match(3, 8, 9), 8, 9},
        {short_match(2, 4, 4), 4, 4}}},
      {"even match units", 50,
       {{even_match(16, 16), 16, 16}, {even_match(14, 50), 14, 50}, {even_match(8, 8), 8, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes prefix = pattern(c.prefix, c.prefix);
    Bytes stream = literal_runs(prefix);
    for (const auto& s : c.steps) append(stream, s.token);
    const Bytes expected = expected_output(prefix, c.steps);
    const DecodeResult r = run_decoder(GetParam(), stream, expected.size());
    EXPECT_EQ(r.returned, expected.size());
    EXPECT_EQ(r.output, expected);
    const StreamCheck check = check_stream(stream.data(), stream.size());
    EXPECT_EQ(check.error, StreamError::none);
    EXPECT_EQ(check.decoded_size, expected.size());
  }
}

TEST_P(DecoderTest, RepeatableTokenEndingTheStreamIgnoresMarkerBytesAfterIt) {
  // The byte after the stream is 0x83 (the tail fill); it is not part of the stream.
  const Bytes prefix = pattern(64, 3);
  // One token of each repeatable kind. If the fill were taken as a marker, the Match24 case would
  // return 64 + 24 + 24 = 112 bytes or more instead of 88.
  for (const Bytes& last : {match24(2, 24), stride_match(2, 6, 6), match18or28(3, 18, 18), match64(64)}) {
    Bytes stream = literal_runs(prefix);
    append(stream, last);
    const Bytes expected = model_decode(stream);
    const DecodeResult r = run_decoder(GetParam(), stream, expected.size(), 0x83);
    EXPECT_EQ(r.returned, expected.size());
    EXPECT_EQ(r.output, expected);
  }
}

// ---- Offsets far back: the output lies deep inside a large, lazily mapped region ----

// Address space only; use() makes a range of it usable before it is touched
// (needed on Windows, where reserved pages must be committed first).
class FarRegion {
 public:
#if defined(_WIN32)
  explicit FarRegion(uint64_t bytes) : size_(bytes) {
    // Reserves addresses without memory behind them; touching a page before use() has committed it
    // faults.
    base_ = VirtualAlloc(nullptr, static_cast<SIZE_T>(size_), MEM_RESERVE, PAGE_NOACCESS);
  }
  ~FarRegion() {
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  bool ok() const { return base_ != nullptr; }
  bool use(uint64_t offset, uint64_t bytes) {
    // Commits every page that holds a byte of the range, so the offset need not be page-aligned,
    // and committing a page twice is allowed.
    return VirtualAlloc(at(offset), static_cast<SIZE_T>(bytes), MEM_COMMIT, PAGE_READWRITE) != nullptr;
  }
#else
  explicit FarRegion(uint64_t bytes) : size_(bytes) {
    // MAP_NORESERVE asks for no swap space up front, and pages get memory only when touched, so a
    // region of several GiB costs little. Untouched pages read as zeros.
    base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~FarRegion() {
    if (base_ != MAP_FAILED) munmap(base_, size_);
  }
  bool ok() const { return base_ != MAP_FAILED; }
  bool use(uint64_t, uint64_t) { return true; }
#endif
  uint8_t* at(uint64_t offset) { return static_cast<uint8_t*>(base_) + offset; }

 private:
  void* base_;
  uint64_t size_;
};

TEST_P(DecoderTest, WideOffsetsReachFarBack) {
  struct FarCase {
    const char* name;
    Bytes token;
    uint64_t total;
    uint64_t offset;
  };
  // Each token is the whole stream, with no literals before it. In the first case the five bytes
  // after 0x93 are the offset, 0x0100000000, which is 2^32, and ten markers bring the copy to 704
  // bytes.
  const FarCase cases[] = {
      {"match64 of 704 at 2^32", cat({{0x93, 0x00, 0x00, 0x00, 0x00, 0x01}, markers(10)}), 704, uint64_t{1} << 32},
      {"match64 at the largest offset", match64(kMaxOffset), 64, kMaxOffset},
      {"6-byte match18or28 at its largest offset", cat({match18or28(6, 28, max_offset(37)), markers(1)}), 56,
       max_offset(37)},
      {"5-byte match18or28 at its largest offset", match18or28(5, 18, max_offset(29)), 18, max_offset(29)},
      {"3-byte match18or28 at its largest offset, first in the stream", match18or28(3, 18, max_offset(13)),
       18, max_offset(13)},
      {"4-byte match24 at its largest offset", cat({match24(4, max_offset(28)), markers(3)}), 96,
       max_offset(28)},
      {"even match at its largest offset", even_match(10, max_offset(24)), 10, max_offset(24)},
  };
  const Decoder& dec = GetParam();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Source at the region's start, output `offset` bytes further on, so a match at exactly that
    // offset reads from byte 0.
    FarRegion region(c.offset + c.total + dec.output_slack + 4096);
    // Leaves the whole test, so the cases after this one are not run either.
    if (!region.ok()) GTEST_SKIP() << "cannot map a large lazy region";
    const Bytes source = pattern(c.total + 32, c.offset);
    ASSERT_TRUE(region.use(0, source.size()));
    // Only the two ends are made usable; what lies between them is never meant to be touched.
    ASSERT_TRUE(region.use(c.offset, c.total + dec.output_slack + 4096));
    std::memcpy(region.at(0), source.data(), source.size());
    // The front slack matters here: the token stands at the very start of the stream, and the
    // wide-offset forms load a word that begins before the token.
    PaddedStream in(c.token, dec.front_slack, dec.tail_slack, 0x55);
    EXPECT_EQ(dec.fn(region.at(c.offset), in.data(), in.size()), c.total);
    EXPECT_EQ(Bytes(region.at(c.offset), region.at(c.offset) + c.total),
              Bytes(source.begin(), source.begin() + c.total));
  }
}

// ---- Generated valid streams ----

TEST_P(DecoderTest, GeneratedStreamsMatchTheModelAndTheCheck) {
  const Decoder& dec = GetParam();
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    // Every tenth seed asks for a tiny stream of 1 to 7 bytes (seed 10 gives 4), the others for up
    // to 39999 (seed 11 gives 87109 % 40000 = 7109).
    const uint64_t target = seed % 10 == 0 ? 1 + seed % 7 : (seed * 7919) % 40000;
    const GeneratedStream g = generate_stream(seed, target);
    const Bytes expected = model_decode(g.stream);
    // The generator and the model must agree first; otherwise a mismatch below would say nothing
    // about the decoder.
    ASSERT_EQ(expected.size(), g.decoded_size);

    const StreamCheck check = check_stream(g.stream.data(), g.stream.size());
    ASSERT_EQ(check.error, StreamError::none) << stream_error_text(check.error) << " at " << check.offset;
    ASSERT_EQ(check.decoded_size, expected.size());

    // Odd seeds surround the stream with marker bytes, even ones with zeros, so the result must
    // not depend on the padding.
    PaddedStream in(g.stream, dec.front_slack, dec.tail_slack, static_cast<uint8_t>(seed % 2 ? 0x83 : 0x00));
    OutputBuffer out(expected.size(), dec.output_slack, 0xA5);
    ASSERT_EQ(dec.fn(out.data(), in.data(), in.size()), expected.size());
    ASSERT_EQ(out.prefix(expected.size()), expected);
    // Again over the scratch left by the first pass.
    ASSERT_EQ(dec.fn(out.data(), in.data(), in.size()), expected.size());
    ASSERT_EQ(out.prefix(expected.size()), expected);
  }
}

TEST_P(DecoderTest, AcceptedStreamsReadNothingBeforeTheirStart) {
  // A match needs output before it, so the wide-offset words never reach before
  // the stream: no front pad at all. The earliest Match18or28 of 3 bytes a valid
  // stream can hold stands at stream offset 8 and reads from offset 3.
  const Decoder& dec = GetParam();
  std::vector<Bytes> streams;
  // The literal run takes 5 bytes and the three short matches one each, which puts the first
  // Match18or28 at stream offset 8. The output has grown 4, 8, 16, 28 by then, enough for an
  // offset of 18, and to 46 for the next one of 28.
  streams.push_back(cat({literal_run({1, 2, 3, 4}), short_match(1, 4, 4), short_match(1, 8, 8),
                         short_match(1, 12, 12), match18or28(3, 18, 18), match18or28(3, 28, 28)}));
  // 192 literals and a group of 64 * 3 = 192 bytes make 384, so the offset of 300 stays inside the
  // output.
  streams.push_back(cat({literal_runs(pattern(192, 9)), match64(192), markers(2), match18or28(6, 18, 300)}));
  for (uint64_t seed = 2000; seed < 2100; ++seed) streams.push_back(generate_stream(seed, 200).stream);
  for (const Bytes& stream : streams) {
    // Going without the front pad is only allowed for streams the check accepts, so acceptance is
    // required before decoding.
    const StreamCheck check = check_stream(stream.data(), stream.size());
    ASSERT_EQ(check.error, StreamError::none);
    PaddedStream in(stream, 0, dec.tail_slack, 0x83);
    OutputBuffer out(check.decoded_size, dec.output_slack, 0xA5);
    ASSERT_EQ(dec.fn(out.data(), in.data(), in.size()), check.decoded_size);
    ASSERT_EQ(out.prefix(check.decoded_size), model_decode(stream));
  }
}

TEST_P(DecoderTest, AgreesWithTheReferenceDecoderOnLargerStreams) {
  // Fewer, larger streams than above; the reference decode() in its own exact buffers.
  const Decoder& dec = GetParam();
  for (uint64_t seed = 1000; seed < 1012; ++seed) {
    SCOPED_TRACE(seed);
    const GeneratedStream g = generate_stream(seed, 300000);
    PaddedStream in(g.stream, dec.front_slack, dec.tail_slack, 0x83);
    // A separate copy, because the reference decoder declares its own slack, which may differ from
    // that of the decoder under test.
    PaddedStream ref_in(g.stream, kStreamFrontSlack, kStreamTailSlack, 0x83);
    // The two outputs start with different fills, 0x00 and 0xFF, so a position that both decoders
    // failed to write compares unequal.
    OutputBuffer out(g.decoded_size, dec.output_slack, 0x00);
    OutputBuffer ref(g.decoded_size, kOutputSlack, 0xFF);
    ASSERT_EQ(dec.fn(out.data(), in.data(), in.size()), decode_reference(ref.data(), ref_in.data(), ref_in.size()));
    ASSERT_EQ(out.prefix(g.decoded_size), ref.prefix(g.decoded_size));
  }
}

INSTANTIATE_TEST_SUITE_P(Decoders, DecoderTest, ::testing::ValuesIn(kDecoders),
                         [](const ::testing::TestParamInfo<Decoder>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolisk::stream::testing
