// The frame reader and decoder over damaged frames: every byte, every field,
// every checksum, every cut. A damaged frame is refused; checked first,
// nothing of it is written, and streamed, only the whole blocks before the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tvk/compress.h"
#include "tvk/decode.h"
#include "tvk/frame_format.h"
#include "tvk_test_support.h"

namespace tvk::testing {
namespace {

struct Outcome {
  bool ok = false;
  std::string error;
  Bytes written;
};

// Checked first (the default here): nothing may be written on a failure.
// Streamed: the blocks go out as they pass.
Outcome decode(const Bytes& frame, uint64_t budget = 0, unsigned threads = 2, bool check_first = true) {
  Bytes padded = frame;
  padded.resize(frame.size() + 32);
  VectorSink sink;
  DecodeSettings s;
  s.threads = threads;
  s.memory_budget = budget;
  s.check_first = check_first;
  DecodeStats stats;
  Outcome o;
  o.ok = decode_frames(padded.data(), frame.size(), 32, &sink, s, stats, o.error);
  o.written = std::move(sink.bytes);
  return o;
}

Outcome stream(const Bytes& frame, unsigned threads = 2) { return decode(frame, 0, threads, false); }

// What a streamed decode wrote is the content's start, ending at a block's end.
::testing::AssertionResult whole_blocks_of(const Bytes& written, const Bytes& content, size_t block_size) {
  if (written.size() > content.size() || !std::equal(written.begin(), written.end(), content.begin()))
    return ::testing::AssertionFailure() << written.size() << " bytes written that are not the content's start";
  if (written.size() % block_size != 0 && written.size() != content.size())
    return ::testing::AssertionFailure() << written.size() << " bytes written: not whole blocks";
  return ::testing::AssertionSuccess();
}

// Three blocks of 1 KiB: words (compressed), noise (stored), and a short last block.
Bytes sample_content() {
  Bytes c = words(1, 1024);
  const Bytes n = noise(2, 1024);
  c.insert(c.end(), n.begin(), n.end());
  const Bytes tail = words(3, 300);
  c.insert(c.end(), tail.begin(), tail.end());
  return c;
}

FrameInfo info_of(const Bytes& frame) {
  FrameInfo f;
  FrameError e;
  if (!read_frame(frame.data(), frame.size(), 0, f, e)) throw std::runtime_error(e.message);
  return f;
}

// Rewrites the header checksum after a change of the header.
void reseal_header(Bytes& frame) {
  const size_t end = (frame[5] & kFlagContentSize) ? 18 : 10;
  put_u32(frame.data() + end, check32(frame.data(), end, 0));
}

// Rewrites block i's checksum (its header word may have changed the payload size).
void reseal_block(Bytes& frame, const FrameInfo& f, size_t i) {
  const size_t header = f.blocks[i].payload_offset - kBlockHeaderSize;
  const size_t payload = get_u32(frame.data() + header) & kPayloadSizeMask;
  put_u32(frame.data() + header + kBlockHeaderSize + payload,
          block_checksum(frame.data() + header, kBlockHeaderSize + payload, i));
}

TEST(FrameReader, SampleFrameHasTheExpectedLayout) {
  const Bytes content = sample_content();
  const Bytes frame = make_frame(content, 1024);
  const FrameInfo f = info_of(frame);
  ASSERT_EQ(f.blocks.size(), 3u);
  EXPECT_FALSE(f.blocks[0].stored);
  EXPECT_TRUE(f.blocks[1].stored);
  EXPECT_EQ(f.blocks[2].decoded_size, 300u);
  EXPECT_EQ(f.content_size, content.size());
  EXPECT_EQ(f.content_checksum, xxh64(content.data(), content.size(), 0));
  EXPECT_EQ(f.size, frame.size());
  const Outcome o = decode(frame);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.written, content);
}

// Every bit of every byte: each change is refused. Checked first, nothing
// is written; streamed, only whole blocks of the content, those before the damage.
TEST(FrameReader, EveryChangedByteIsRefusedBeforeAnyOutput) {
  const Bytes content = sample_content();
  const Bytes frame = make_frame(content, 1024);
  for (size_t at = 0; at < frame.size(); ++at)
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = frame;
      damaged[at] ^= mask;
      const Outcome o = decode(damaged, 0, 1);
      ASSERT_FALSE(o.ok) << "byte " << at << " ^ " << int(mask) << " accepted";
      EXPECT_TRUE(o.written.empty()) << "byte " << at;
      EXPECT_FALSE(o.error.empty());
      const Outcome s = stream(damaged, 2);
      ASSERT_FALSE(s.ok) << "byte " << at << " ^ " << int(mask) << " accepted when streamed";
      EXPECT_TRUE(whole_blocks_of(s.written, content, 1024)) << "byte " << at;
    }
}

// Cuts at every length: refused; the messages say "cut off". Checked first,
// nothing is written; streamed, the whole blocks before the cut.
TEST(FrameReader, EveryCutIsRefused) {
  const Bytes content = sample_content();
  const Bytes frame = make_frame(content, 1024);
  for (size_t keep = 0; keep < frame.size(); ++keep) {
    const Bytes cut(frame.begin(), frame.begin() + static_cast<long>(keep));
    const Outcome o = decode(cut);
    ASSERT_FALSE(o.ok) << "cut at " << keep << " accepted";
    EXPECT_TRUE(o.written.empty());
    if (keep >= 4) {
      EXPECT_NE(o.error.find("cut off"), std::string::npos) << keep << ": " << o.error;
    }
    const Outcome s = stream(cut, 3);
    ASSERT_FALSE(s.ok) << "cut at " << keep << " accepted when streamed";
    EXPECT_EQ(s.error, o.error);
    EXPECT_TRUE(whole_blocks_of(s.written, content, 1024)) << "cut at " << keep;
  }
}

// Changes made with their checksums rewritten, so that the structural checks
// (and the decoder and content checksum behind them) must find them.
struct Damage {
  const char* name;
  std::function<void(Bytes&, const FrameInfo&)> apply;
  const char* expected;  // part of the message
};

TEST(FrameReader, DamageWithRewrittenChecksumsIsRefusedByTheFieldChecks) {
  const std::vector<Damage> table = {
      {"magic", [](Bytes& b, const FrameInfo&) { b[1] = 'X'; }, "not a .tvk file"},
      {"version", [](Bytes& b, const FrameInfo&) { b[4] = 2; reseal_header(b); }, "version 2"},
      {"unknown flag", [](Bytes& b, const FrameInfo&) { b[5] |= 0x40; reseal_header(b); }, "unknown flags"},
      {"block size below the limit", [](Bytes& b, const FrameInfo&) { put_u32(b.data() + 6, 1000); reseal_header(b); }, "block size"},
      {"block size above the limit", [](Bytes& b, const FrameInfo&) { put_u32(b.data() + 6, (1u << 30) + 1); reseal_header(b); }, "block size"},
      {"block size larger than the blocks", [](Bytes& b, const FrameInfo&) { put_u32(b.data() + 6, 2048); reseal_header(b); }, "only the last block"},
      {"content size too small", [](Bytes& b, const FrameInfo&) { put_u64(b.data() + 10, 2047); reseal_header(b); }, "stated content size"},
      {"content size too large", [](Bytes& b, const FrameInfo&) { put_u64(b.data() + 10, 2349); reseal_header(b); }, "header states"},
      {"content size flag dropped", [](Bytes& b, const FrameInfo&) { b[5] = 0; reseal_header(b); }, ""},
      {"header checksum", [](Bytes& b, const FrameInfo&) { b[18] ^= 1; }, "header checksum"},
      {"block 0 decoded size larger", [](Bytes& b, const FrameInfo& f) {
         put_u32(b.data() + f.blocks[0].payload_offset - 4, 1023); reseal_block(b, f, 0); }, "block 0"},
      {"last block decoded size larger", [](Bytes& b, const FrameInfo& f) {
         put_u32(b.data() + f.blocks[2].payload_offset - 4, 301); reseal_block(b, f, 2); }, "301"},
      {"last block decoded size 0", [](Bytes& b, const FrameInfo& f) {
         put_u32(b.data() + f.blocks[2].payload_offset - 4, 0); reseal_block(b, f, 2); }, "outside 1"},
      {"block decoded size above the block size", [](Bytes& b, const FrameInfo& f) {
         put_u32(b.data() + f.blocks[1].payload_offset - 4, 1025); reseal_block(b, f, 1); }, "outside 1"},
      {"stored block marked compressed", [](Bytes& b, const FrameInfo& f) {
         b[f.blocks[1].payload_offset - 5] &= 0x7F; reseal_block(b, f, 1); }, "block 1"},
      {"compressed block marked stored", [](Bytes& b, const FrameInfo& f) {
         b[f.blocks[0].payload_offset - 5] |= 0x80; reseal_block(b, f, 0); }, "cannot hold"},
      {"payload size shorter", [](Bytes& b, const FrameInfo& f) {
         const size_t h = f.blocks[0].payload_offset - 8;
         put_u32(b.data() + h, get_u32(b.data() + h) - 1); reseal_block(b, f, 0); }, ""},
      {"compressed payload byte", [](Bytes& b, const FrameInfo& f) {
         b[f.blocks[0].payload_offset + f.blocks[0].payload_size / 2] ^= 0x55; reseal_block(b, f, 0); }, ""},
      {"stored payload byte", [](Bytes& b, const FrameInfo& f) {
         b[f.blocks[1].payload_offset + 7] ^= 0x55; reseal_block(b, f, 1); }, "content checksum mismatch"},
      {"block checksum", [](Bytes& b, const FrameInfo& f) {
         b[f.blocks[2].payload_offset + f.blocks[2].payload_size] ^= 1; }, "block 2 checksum mismatch"},
      {"end mark", [](Bytes& b, const FrameInfo& f) { b[f.size - 12] = 1; }, ""},
      {"content checksum", [](Bytes& b, const FrameInfo& f) { b[f.size - 1] ^= 1; }, "content checksum mismatch"},
      {"blocks 0 and 1 swapped", [](Bytes& b, const FrameInfo& f) {
         const size_t a = f.blocks[0].payload_offset - 8, m = f.blocks[1].payload_offset - 8, e = f.blocks[2].payload_offset - 8;
         Bytes swapped(b.begin() + static_cast<long>(m), b.begin() + static_cast<long>(e));
         swapped.insert(swapped.end(), b.begin() + static_cast<long>(a), b.begin() + static_cast<long>(m));
         std::copy(swapped.begin(), swapped.end(), b.begin() + static_cast<long>(a)); }, "block 0 checksum mismatch"},
      {"trailing garbage", [](Bytes& b, const FrameInfo&) { b.push_back(0); b.push_back(1); b.push_back(2); b.push_back(3); b.push_back(4); }, "after frame 1"},
  };
  const Bytes frame = make_frame(sample_content(), 1024);
  const FrameInfo f = info_of(frame);
  for (const Damage& d : table) {
    Bytes damaged = frame;
    d.apply(damaged, f);
    ASSERT_NE(damaged, frame) << d.name;
    const Outcome o = decode(damaged);
    EXPECT_FALSE(o.ok) << d.name;
    EXPECT_TRUE(o.written.empty()) << d.name;
    EXPECT_NE(o.error.find(d.expected), std::string::npos) << d.name << ": " << o.error;
  }
}

// No stream byte stands for more than TARVOLISK_MAX_EXPANSION bytes, so a
// compressed block of P payload bytes claiming more than that many times P is
// damaged, refused by its fields before anything is made room for or decoded;
// at exactly that many times P the fields pass and the decoder has its say.
TEST(FrameReader, ACompressedBlockClaimsAtMostMaxExpansionTimesItsPayload) {
  Bytes frame = make_frame(words(41, 4096), 4096, 1, false);
  put_u32(frame.data() + 6, kMaxBlockSize);
  reseal_header(frame);
  const FrameInfo f = info_of(frame);
  ASSERT_EQ(f.blocks.size(), 1u);
  ASSERT_FALSE(f.blocks[0].stored);
  const uint32_t payload = f.blocks[0].payload_size;
  const uint32_t edge = TARVOLISK_MAX_EXPANSION * payload;
  for (const uint32_t claim : {edge, edge + 1}) {
    SCOPED_TRACE(claim);
    Bytes claimed = frame;
    put_u32(claimed.data() + f.blocks[0].payload_offset - 4, claim);
    reseal_block(claimed, f, 0);
    const std::string refusal = "block 0: payload of " + std::to_string(payload) + " bytes cannot hold " +
                                std::to_string(claim) + " compressed bytes";
    for (const bool check_first : {true, false}) {
      const Outcome o = decode(claimed, 0, 2, check_first);
      EXPECT_FALSE(o.ok);
      EXPECT_TRUE(o.written.empty());
      EXPECT_EQ(o.error.find(refusal) != std::string::npos, claim > edge) << o.error;
    }
    FrameInfo g;
    FrameError e;
    EXPECT_EQ(read_frame(claimed.data(), claimed.size(), 0, g, e), claim == edge) << e.message;
  }
}

// The densest blocks the codec makes, zeros, at every level: compressed,
// accepted and decoded.
TEST(FrameReader, BlocksOfZerosAtEveryLevelAreAccepted) {
  const Bytes zeros(256 * 1024, 0);
  for (int level = TARVOLISK_LEVEL_MIN; level <= TARVOLISK_LEVEL_MAX; ++level) {
    SCOPED_TRACE(level);
    MemorySource source(zeros.data(), zeros.size());
    VectorSink sink;
    CompressSettings s;
    s.block_size = 128 * 1024;
    s.level = level;
    CompressStats stats;
    std::string error;
    ASSERT_TRUE(compress_frame(source, zeros.size(), sink, s, stats, error)) << error;
    const FrameInfo f = info_of(sink.bytes);
    ASSERT_EQ(f.blocks.size(), 2u);
    for (const BlockInfo& b : f.blocks) EXPECT_FALSE(b.stored);
    const Outcome o = decode(sink.bytes);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.written, zeros);
  }
}

TEST(FrameReader, EmptyContentAndEmptyInput) {
  const Bytes frame = make_frame({}, 1024);
  EXPECT_EQ(frame.size(), kFrameHeaderSizeLong + kEndMarkSize + kContentChecksumSize);
  EXPECT_TRUE(decode(frame).ok);
  const Outcome empty = decode({});
  EXPECT_FALSE(empty.ok);
  EXPECT_NE(empty.error.find("empty"), std::string::npos);
}

TEST(FrameReader, ConcatenatedAndSkippableFramesDecodeToTheConcatenatedContents) {
  const Bytes a = words(7, 2500), b = noise(8, 1500);
  const Bytes meta = {'n', 'o', 't', 'e'};
  Bytes file = make_frame(a, 1024);
  const Bytes skip = skippable_frame(3, meta.data(), meta.size());
  file.insert(file.end(), skip.begin(), skip.end());
  const Bytes second = make_frame(b, 4096, 1, false);
  file.insert(file.end(), second.begin(), second.end());
  file.resize(file.size() + 32);
  VectorSink sink;
  DecodeStats stats;
  std::string error;
  ASSERT_TRUE(decode_frames(file.data(), file.size() - 32, 32, &sink, DecodeSettings{3, 0}, stats, error)) << error;
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(sink.bytes, expected);
  EXPECT_EQ(stats.frames, 3u);
  EXPECT_EQ(stats.skippable_frames, 1u);

  std::vector<FrameInfo> frames;
  FrameError fe;
  ASSERT_TRUE(read_frames(file.data(), file.size() - 32, frames, fe));
  ASSERT_TRUE(frames[1].skippable);
  EXPECT_EQ(frames[1].skippable_kind, 3u);
  EXPECT_EQ(frames[1].skippable_payload_size, 4u);
  EXPECT_FALSE(frames[2].has_content_size);

  // A changed byte of the skippable frame, anywhere, is refused too.
  const size_t at = frames[1].offset;
  for (size_t i = 0; i < skip.size(); ++i) {
    Bytes damaged(file.begin(), file.end() - 32);
    damaged[at + i] ^= 0x10;
    EXPECT_FALSE(decode(damaged).ok) << "skippable byte " << i;
  }
}

// A later frame that fails only when decoded (its content checksum): checked
// first, the frames before it do not go out either; streamed, every block
// that passed its own checks has gone out, the later frame's too.
TEST(FrameReader, ALateFailureInALaterFrame) {
  const Bytes a = words(21, 3000), b = words(22, 2000);
  Bytes file = make_frame(a, 1024);
  Bytes second = make_frame(b, 1024);
  second.back() ^= 0x40;  // the second frame's content checksum
  file.insert(file.end(), second.begin(), second.end());
  const Outcome first = decode(file);
  EXPECT_FALSE(first.ok);
  EXPECT_TRUE(first.written.empty());
  EXPECT_NE(first.error.find("frame 1: content checksum mismatch"), std::string::npos) << first.error;
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  for (unsigned threads : {1u, 4u}) {
    const Outcome streamed = stream(file, threads);
    EXPECT_FALSE(streamed.ok);
    EXPECT_EQ(streamed.error, first.error);
    EXPECT_EQ(streamed.written, both) << threads << " threads";
  }
}

// Damage far into a frame of many blocks, found only by threads that decode
// other blocks at the same time: refused with the same message at every
// thread count; with several damaged blocks the first is named. Checked
// first, nothing is written; streamed, exactly the blocks before the first
// failing one (all of them when only the content checksum fails).
TEST(FrameReader, ADamagedBlockFarIntoAFrameIsRefusedAtEveryThreadCount) {
  Bytes content = words(31, 64 * 1024);
  const Bytes n = noise(32, 1024);
  std::copy(n.begin(), n.end(), content.begin() + 50 * 1024);
  const Bytes frame = make_frame(content, 1024, 4);
  const FrameInfo f = info_of(frame);
  ASSERT_EQ(f.blocks.size(), 64u);
  ASSERT_TRUE(f.blocks[50].stored);
  ASSERT_FALSE(f.blocks[61].stored);
  struct Case {
    Damage damage;
    int blocks_out;  // streamed; -1: whatever the decoder makes of the stream, the same at every thread count
  };
  const std::vector<Case> table = {
      {{"block 57 checksum", [](Bytes& b, const FrameInfo& fi) {
          b[fi.blocks[57].payload_offset + fi.blocks[57].payload_size + 2] ^= 0x20; }, "block 57 checksum mismatch"}, 57},
      {{"block 61 payload", [](Bytes& b, const FrameInfo& fi) {
          b[fi.blocks[61].payload_offset + 1] ^= 0x21; }, "block 61 checksum mismatch"}, 61},
      {{"block 61 payload resealed", [](Bytes& b, const FrameInfo& fi) {
          b[fi.blocks[61].payload_offset + fi.blocks[61].payload_size / 2] ^= 0x55; reseal_block(b, fi, 61); }, ""}, -1},
      {{"block 50 stored byte resealed", [](Bytes& b, const FrameInfo& fi) {
          b[fi.blocks[50].payload_offset + 700] ^= 0x08; reseal_block(b, fi, 50); }, "content checksum mismatch"}, 64},
      {{"blocks 40 to 47 and 60 checksums", [](Bytes& b, const FrameInfo& fi) {
          b[fi.blocks[60].payload_offset + 5] ^= 0x01;
          for (size_t i = 47; i >= 40; --i) b[fi.blocks[i].payload_offset + 5] ^= 0x01; }, "block 40 checksum mismatch"}, 40},
      {{"last block checksum", [](Bytes& b, const FrameInfo& fi) {
          b[fi.blocks[63].payload_offset + fi.blocks[63].payload_size] ^= 0x80; }, "block 63 checksum mismatch"}, 63},
      {{"block 5 cut off", [](Bytes& b, const FrameInfo& fi) {
          b.resize(fi.blocks[5].payload_offset + 10); }, "block 5 cut off"}, 5},
  };
  ASSERT_TRUE(decode(frame, 0, 3).ok);
  for (const Case& c : table) {
    const Damage& d = c.damage;
    Bytes damaged = frame;
    d.apply(damaged, f);
    ASSERT_NE(damaged, frame) << d.name;
    const Outcome one = decode(damaged, 0, 1);
    EXPECT_FALSE(one.ok) << d.name;
    EXPECT_TRUE(one.written.empty()) << d.name;
    EXPECT_NE(one.error.find(d.expected), std::string::npos) << d.name << ": " << one.error;
    // Blocks whose checksums were rewritten pass them and go out as they decode; those before block 40 are intact.
    const Outcome streamed_one = stream(damaged, 1);
    EXPECT_EQ(streamed_one.written.size() % 1024, 0u) << d.name;
    const Bytes intact(streamed_one.written.begin(),
                       streamed_one.written.begin() + static_cast<long>(std::min<size_t>(streamed_one.written.size(), 40 * 1024)));
    EXPECT_TRUE(whole_blocks_of(intact, content, 1024)) << d.name;
    if (c.blocks_out >= 0) {
      EXPECT_EQ(streamed_one.written.size(), size_t(c.blocks_out) * 1024) << d.name;
    }
    for (unsigned threads : {2u, 3u, 4u, 7u, 16u, 64u, 100u}) {
      const Outcome o = decode(damaged, 0, threads);
      EXPECT_FALSE(o.ok) << d.name << ", " << threads << " threads";
      EXPECT_TRUE(o.written.empty()) << d.name << ", " << threads << " threads";
      EXPECT_EQ(o.error, one.error) << d.name << ", " << threads << " threads";
      const Outcome s = stream(damaged, threads);
      EXPECT_FALSE(s.ok) << d.name << ", " << threads << " threads";
      EXPECT_EQ(s.error, one.error) << d.name << ", " << threads << " threads";
      EXPECT_EQ(s.written.size(), streamed_one.written.size()) << d.name << ", " << threads << " threads";
    }
  }
}

// The reader checks the block checksums when asked (as tvk -l does), and
// leaves them to the decoder when not.
TEST(FrameReader, BlockChecksumsAreCheckedWhenAsked) {
  const Bytes frame = make_frame(words(11, 8 * 1024), 1024);
  const FrameInfo f = info_of(frame);
  Bytes late = frame;
  late[f.blocks.back().payload_offset + 3] ^= 1;
  FrameInfo g;
  FrameError e;
  EXPECT_FALSE(read_frame(late.data(), late.size(), 0, g, e, true));
  EXPECT_NE(e.message.find("block 7 checksum mismatch"), std::string::npos) << e.message;
  EXPECT_TRUE(read_frame(late.data(), late.size(), 0, g, e, false));
  EXPECT_FALSE(g.blocks.back().checked);
  MemorySource source(late.data(), late.size());
  std::vector<FrameInfo> frames;
  uint64_t compressed = 0;
  EXPECT_FALSE(scan_frames(source, frames, compressed, e));
  EXPECT_NE(e.message.find("block 7 checksum mismatch"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace tvk::testing
