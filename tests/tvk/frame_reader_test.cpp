// The frame reader and decoder over damaged frames: every byte, every field,
// every checksum, every cut. A damaged frame is refused and nothing of it is written.
#include <gtest/gtest.h>

#include <functional>

#include "tvk/codec.h"
#include "tvk/frame_format.h"
#include "tvk_test_support.h"

namespace tvk::testing {
namespace {

// Counts what reaches the destination.
class CountingSink : public Sink {
 public:
  bool write(const uint8_t*, size_t size) override {
    bytes += size;
    return true;
  }
  std::string error() const override { return {}; }
  size_t bytes = 0;
};

struct Outcome {
  bool ok = false;
  std::string error;
  size_t written = 0;
};

Outcome decode(const Bytes& frame, uint64_t budget = 0, unsigned threads = 2) {
  Bytes padded = frame;
  padded.resize(frame.size() + 32);
  CountingSink sink;
  DecodeSettings s;
  s.threads = threads;
  s.memory_budget = budget;
  DecodeStats stats;
  Outcome o;
  o.ok = decode_frames(padded.data(), frame.size(), 32, &sink, s, stats, o.error);
  o.written = sink.bytes;
  return o;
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
  EXPECT_EQ(o.written, content.size());
}

// Every bit of every byte: each change is refused, and nothing is written.
TEST(FrameReader, EveryChangedByteIsRefusedBeforeAnyOutput) {
  const Bytes frame = make_frame(sample_content(), 1024);
  for (size_t at = 0; at < frame.size(); ++at)
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = frame;
      damaged[at] ^= mask;
      const Outcome o = decode(damaged);
      ASSERT_FALSE(o.ok) << "byte " << at << " ^ " << int(mask) << " accepted";
      EXPECT_EQ(o.written, 0u) << "byte " << at;
      EXPECT_FALSE(o.error.empty());
    }
}

// Cuts at every length: refused, nothing written; the messages say "cut off".
TEST(FrameReader, EveryCutIsRefused) {
  const Bytes frame = make_frame(sample_content(), 1024);
  for (size_t keep = 0; keep < frame.size(); ++keep) {
    const Bytes cut(frame.begin(), frame.begin() + static_cast<long>(keep));
    const Outcome o = decode(cut);
    ASSERT_FALSE(o.ok) << "cut at " << keep << " accepted";
    EXPECT_EQ(o.written, 0u);
    if (keep >= 4) {
      EXPECT_NE(o.error.find("cut off"), std::string::npos) << keep << ": " << o.error;
    }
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
      {"magic", [](Bytes& b, const FrameInfo&) { b[1] = 'X'; }, "unknown magic"},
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
         put_u32(b.data() + f.blocks[0].payload_offset - 4, 1023); reseal_block(b, f, 0); }, "shorter than the block size"},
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
    EXPECT_EQ(o.written, 0u) << d.name;
    EXPECT_NE(o.error.find(d.expected), std::string::npos) << d.name << ": " << o.error;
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

// A later frame that fails only when decoded (its content checksum) stops the
// frames before it from going out too, as long as the whole content fits in
// the budget; with a budget of one frame, each frame is checked before it goes.
TEST(FrameReader, ALateFailureInALaterFrameWritesNothingWhenAllFit) {
  const Bytes a = words(21, 3000), b = words(22, 2000);
  Bytes file = make_frame(a, 1024);
  Bytes second = make_frame(b, 1024);
  second.back() ^= 0x40;  // the second frame's content checksum
  file.insert(file.end(), second.begin(), second.end());
  const Outcome all = decode(file, 0);
  EXPECT_FALSE(all.ok);
  EXPECT_EQ(all.written, 0u);
  EXPECT_NE(all.error.find("frame 1: content checksum mismatch"), std::string::npos) << all.error;
  const Outcome per_frame = decode(file, 3 * (1024 + 32));
  EXPECT_FALSE(per_frame.ok);
  EXPECT_EQ(per_frame.written, a.size());
}

// Damage far into a frame of many blocks, found only by threads that decode
// other blocks at the same time: refused with nothing written, and with the
// same message, at every thread count. With several damaged blocks the first is named.
TEST(FrameReader, ADamagedBlockFarIntoAFrameIsRefusedAtEveryThreadCount) {
  Bytes content = words(31, 64 * 1024);
  const Bytes n = noise(32, 1024);
  std::copy(n.begin(), n.end(), content.begin() + 50 * 1024);
  const Bytes frame = make_frame(content, 1024, 4);
  const FrameInfo f = info_of(frame);
  ASSERT_EQ(f.blocks.size(), 64u);
  ASSERT_TRUE(f.blocks[50].stored);
  ASSERT_FALSE(f.blocks[61].stored);
  const std::vector<Damage> table = {
      {"block 57 checksum", [](Bytes& b, const FrameInfo& fi) {
         b[fi.blocks[57].payload_offset + fi.blocks[57].payload_size + 2] ^= 0x20; }, "block 57 checksum mismatch"},
      {"block 61 payload", [](Bytes& b, const FrameInfo& fi) {
         b[fi.blocks[61].payload_offset + 1] ^= 0x21; }, "block 61 checksum mismatch"},
      {"block 61 payload resealed", [](Bytes& b, const FrameInfo& fi) {
         b[fi.blocks[61].payload_offset + fi.blocks[61].payload_size / 2] ^= 0x55; reseal_block(b, fi, 61); }, ""},
      {"block 50 stored byte resealed", [](Bytes& b, const FrameInfo& fi) {
         b[fi.blocks[50].payload_offset + 700] ^= 0x08; reseal_block(b, fi, 50); }, "content checksum mismatch"},
      {"blocks 40 to 47 and 60 checksums", [](Bytes& b, const FrameInfo& fi) {
         b[fi.blocks[60].payload_offset + 5] ^= 0x01;
         for (size_t i = 47; i >= 40; --i) b[fi.blocks[i].payload_offset + 5] ^= 0x01; }, "block 40 checksum mismatch"},
      {"last block checksum", [](Bytes& b, const FrameInfo& fi) {
         b[fi.blocks[63].payload_offset + fi.blocks[63].payload_size] ^= 0x80; }, "block 63 checksum mismatch"},
  };
  ASSERT_TRUE(decode(frame, 0, 3).ok);
  for (const Damage& d : table) {
    Bytes damaged = frame;
    d.apply(damaged, f);
    ASSERT_NE(damaged, frame) << d.name;
    const Outcome one = decode(damaged, 0, 1);
    EXPECT_FALSE(one.ok) << d.name;
    EXPECT_EQ(one.written, 0u) << d.name;
    EXPECT_NE(one.error.find(d.expected), std::string::npos) << d.name << ": " << one.error;
    for (unsigned threads : {2u, 3u, 4u, 7u, 16u, 64u, 100u}) {
      const Outcome o = decode(damaged, 0, threads);
      EXPECT_FALSE(o.ok) << d.name << ", " << threads << " threads";
      EXPECT_EQ(o.written, 0u) << d.name << ", " << threads << " threads";
      EXPECT_EQ(o.error, one.error) << d.name << ", " << threads << " threads";
    }
  }
}

// Decoded in pieces smaller than the frame, a damaged block is still refused;
// the good pieces before it may have gone out (that is the budget's deal).
TEST(FrameReader, PiecewiseDecodingChecksEveryBlock) {
  const Bytes content = words(11, 8 * 1024);
  const Bytes frame = make_frame(content, 1024);
  const Outcome whole = decode(frame, 2 * 1100);
  EXPECT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(whole.written, content.size());
  Bytes damaged = frame;
  damaged[damaged.size() - 3] ^= 4;  // the content checksum
  const Outcome o = decode(damaged, 2 * 1100);
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error.find("content checksum"), std::string::npos);
  // A damaged payload of the last block: every block checksum is checked
  // before the first piece goes out, so nothing is written.
  const FrameInfo f = info_of(frame);
  Bytes late = frame;
  late[f.blocks.back().payload_offset + 3] ^= 1;
  const Outcome l = decode(late, 2 * 1100);
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.written, 0u);
  EXPECT_NE(l.error.find("block 7 checksum mismatch"), std::string::npos) << l.error;
  // The reader finds it too when asked to check the blocks (as tvk -l does), and not when not.
  FrameInfo g;
  FrameError e;
  EXPECT_FALSE(read_frame(late.data(), late.size(), 0, g, e, true));
  EXPECT_NE(e.message.find("block 7 checksum mismatch"), std::string::npos) << e.message;
  EXPECT_TRUE(read_frame(late.data(), late.size(), 0, g, e, false));
  EXPECT_FALSE(g.blocks.back().checked);
}

}  // namespace
}  // namespace tvk::testing
