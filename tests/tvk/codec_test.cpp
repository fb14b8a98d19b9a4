// The parallel codec: the same frame for every thread count, round trips in
// whole frames and in pieces, and the content size promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tvk/compress.h"
#include "tvk/decode.h"
#include "tvk/frame_format.h"
#include "tvk_test_support.h"

namespace tvk::testing {
namespace {

// Seeds cycle words, words, noise: 2100 + 2100 + 1500 bytes, so with blocks of 1024 bytes some
// hold text, some noise and some both. The last part may run past the size asked for, and resize
// cuts it off.
Bytes mixed_content(size_t size) {
  Bytes c;
  for (uint64_t seed = 0; c.size() < size; ++seed) {
    const Bytes part = seed % 3 == 2 ? noise(seed, 1500) : words(seed, 2100);
    c.insert(c.end(), part.begin(), part.end());
  }
  c.resize(size);
  return c;
}

// The decoder is told the frame's true length and, apart from it, that 32 more bytes may be read
// after it, so the copy is grown by those 32. A decoding failure becomes an exception carrying the
// decoder's message, which fails the calling test.
Bytes decode_all(const Bytes& frame, unsigned threads, uint64_t budget = 0) {
  Bytes padded = frame;
  padded.resize(frame.size() + 32);
  VectorSink sink;
  DecodeStats stats;
  std::string error;
  DecodeSettings s;
  s.threads = threads;
  s.memory_budget = budget;
  if (!decode_frames(padded.data(), frame.size(), 32, &sink, s, stats, error)) throw std::runtime_error(error);
  return sink.bytes;
}

TEST(Codec, SameFrameForEveryThreadCount) {
  // 24 * 1024 + 77 bytes make 25 blocks, the last of only 77 bytes. The run with 32 threads
  // therefore has more threads than blocks.
  const Bytes content = mixed_content(24 * 1024 + 77);
  const Bytes one = make_frame(content, 1024, 1);
  for (unsigned threads : {2u, 3u, 8u, 32u}) EXPECT_EQ(make_frame(content, 1024, threads), one) << threads << " threads";
}

TEST(Codec, DecodesTheSameForEveryThreadCountAndPieceSize) {
  const Bytes content = mixed_content(20 * 1024 + 5);
  const Bytes frame = make_frame(content, 1024, 4);
  // A budget of 1100 is just above one block of 1024 bytes, 3 * 1100 just above three, and 1 << 20
  // exceeds the whole content of 20485 bytes.
  for (unsigned threads : {1u, 2u, 5u, 16u})
    for (uint64_t budget : {uint64_t(0), uint64_t(1100), uint64_t(3 * 1100), uint64_t(1) << 20})
      EXPECT_EQ(decode_all(frame, threads, budget), content) << threads << " threads, budget " << budget;
}

// Progress is reported on the calling thread only, never backwards, and ends
// at the whole content, whatever the thread count and piece size.
TEST(Codec, DecodingProgressIsReportedOnTheCallingThreadInOrder) {
  const Bytes content = mixed_content(40 * 1024 + 9);
  Bytes frame = make_frame(content, 1024, 4);
  // The length is taken before the padding is added; afterwards frame.size() would count 32 bytes
  // that are not part of the frame.
  const size_t frame_size = frame.size();
  frame.resize(frame_size + 32);
  for (unsigned threads : {1u, 4u, 9u})
    for (uint64_t budget : {uint64_t(0), uint64_t(5 * 1100)}) {
      const std::thread::id caller = std::this_thread::get_id();
      std::vector<uint64_t> reports;
      bool other_thread = false;
      VectorSink sink;
      DecodeStats stats;
      std::string error;
      DecodeSettings s;
      s.threads = threads;
      s.memory_budget = budget;
      ASSERT_TRUE(decode_frames(frame.data(), frame_size, 32, &sink, s, stats, error, [&](uint64_t done) {
        // The flag is sticky: a single report from another thread keeps it true until the check
        // after the call.
        other_thread = other_thread || std::this_thread::get_id() != caller;
        reports.push_back(done);
      })) << error;
      EXPECT_EQ(sink.bytes, content);
      EXPECT_FALSE(other_thread) << threads << " threads";
      // An assertion that stops the test, because back() on an empty vector below is undefined.
      ASSERT_FALSE(reports.empty());
      EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << threads << " threads";
      EXPECT_EQ(reports.back(), content.size()) << threads << " threads, budget " << budget;
    }
}

// A writer that holds up now and then: the threads whose turn is slow to
// come leave their blocks to the one that writes, and go on. The content
// still goes out in order, and a damaged block is still the one named.
TEST(Codec, ASlowWriterKeepsTheBlocksInOrder) {
  struct SlowSink : VectorSink {
    bool write(const uint8_t* data, size_t size) override {
      if (++writes % 8 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(4));
      return VectorSink::write(data, size);
    }
    int writes = 0;
  };
  const Bytes content = mixed_content(96 * 1024 + 3);
  Bytes frame = make_frame(content, 1024, 4);
  const size_t frame_size = frame.size();
  frame.resize(frame_size + 32);
  FrameInfo f;
  FrameError e;
  ASSERT_TRUE(read_frame(frame.data(), frame_size, 0, f, e)) << e.message;
  for (bool damaged : {false, true}) {
    Bytes input = frame;
    if (damaged)
      for (size_t block : {61, 70}) input[f.blocks[block].payload_offset + 5] ^= 0x20;
    for (unsigned threads : {3u, 8u}) {
      SlowSink sink;
      DecodeStats stats;
      std::string error;
      DecodeSettings s;
      s.threads = threads;
      const bool ok = decode_frames(input.data(), frame_size, 32, &sink, s, stats, error);
      EXPECT_EQ(ok, !damaged) << threads << " threads: " << error;
      if (!damaged) {
        EXPECT_EQ(sink.bytes, content) << threads << " threads";
      } else {
        EXPECT_NE(error.find("block 61 checksum mismatch"), std::string::npos) << threads << " threads: " << error;
        ASSERT_EQ(sink.bytes.size(), 61u * 1024) << threads << " threads";
        EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), content.begin())) << threads << " threads";
      }
    }
  }
}

TEST(Codec, RoundTripsAtBlockBoundaries) {
  for (size_t size : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(4096), size_t(4097)}) {
    const Bytes content = words(size, size);
    for (bool with_size : {true, false}) {
      const Bytes frame = make_frame(content, 1024, 3, with_size);
      EXPECT_EQ(decode_all(frame, 3), content) << size;
      FrameInfo f;
      FrameError e;
      ASSERT_TRUE(read_frame(frame.data(), frame.size(), 0, f, e)) << e.message;
      // Rounded up: 0 bytes give no block, 1 and 1024 give one, 1025 gives two and 4097 gives
      // five.
      EXPECT_EQ(f.blocks.size(), (size + 1023) / 1024);
      EXPECT_EQ(f.has_content_size, with_size);
    }
  }
}

// Into a caller's buffer of exactly the content size: blocks back to back,
// several frames one after the other, every thread count; damage refused.
TEST(Codec, DecodesIntoABufferOfExactlyTheContentSize) {
  const Bytes first = mixed_content(9 * 1024 + 300), second = words(77, 2500);
  Bytes frames = make_frame(first, 1024, 2);
  const Bytes other = make_frame(second, 1024, 1, false);
  frames.insert(frames.end(), other.begin(), other.end());
  Bytes content = first;
  content.insert(content.end(), second.begin(), second.end());
  std::vector<FrameInfo> read;
  FrameError e;
  ASSERT_TRUE(read_frames(frames.data(), frames.size(), read, e, false)) << e.message;
  for (unsigned threads : {1u, 3u, 16u}) {
    // The buffer is a vector of exactly the content size, so that a write past it is caught under the sanitizer.
    Bytes out(content.size(), 0xEE);
    std::string error;
    ASSERT_TRUE(decode_frames_into(frames.data(), frames.size(), read, out.data(), out.size(), threads, error))
        << error;
    EXPECT_EQ(out, content) << threads << " threads";
  }
  Bytes small(content.size() - 1);
  std::string error;
  EXPECT_FALSE(decode_frames_into(frames.data(), frames.size(), read, small.data(), small.size(), 2, error));
  EXPECT_NE(error.find("does not fit"), std::string::npos) << error;

  // A damaged payload byte of the second frame: its block checksum, with the frame named.
  Bytes damaged = frames;
  damaged[damaged.size() - other.size() + kFrameHeaderSizeShort + kBlockHeaderSize + 3] ^= 0x10;
  ASSERT_TRUE(read_frames(damaged.data(), damaged.size(), read, e, false)) << e.message;
  Bytes out(content.size());
  EXPECT_FALSE(decode_frames_into(damaged.data(), damaged.size(), read, out.data(), out.size(), 2, error));
  EXPECT_NE(error.find("frame 1: block 0 checksum mismatch"), std::string::npos) << error;
}

TEST(Codec, BlocksWithoutRepeatsAreStored) {
  // 3000 bytes make three blocks (1024, 1024 and 952), which is the 3 in the size sum below. That
  // sum holds only while each block is stored byte for byte.
  const Bytes content = noise(5, 3000);
  const Bytes frame = make_frame(content, 1024, 2);
  FrameInfo f;
  FrameError e;
  ASSERT_TRUE(read_frame(frame.data(), frame.size(), 0, f, e));
  for (const auto& b : f.blocks) EXPECT_TRUE(b.stored);
  // The frame costs its header, 12 bytes a block and its trailer over the content.
  EXPECT_EQ(frame.size(), content.size() + kFrameHeaderSizeLong + 3 * 12 + kEndMarkSize + kContentChecksumSize);
}

TEST(Codec, RefusesInputOfAnotherSizeThanPromised) {
  const Bytes content = words(9, 5000);
  // The content has 5000 bytes. A promise of 4999 or 0 is exceeded, so the source "grew"; 5001 is
  // not reached, so it "shrank". Zero counts as a real promise here, not as an unknown size.
  for (uint64_t promised : {uint64_t(4999), uint64_t(5001), uint64_t(0)}) {
    MemorySource source(content.data(), content.size());
    VectorSink sink;
    CompressSettings s;
    s.block_size = 1024;
    s.threads = 2;
    CompressStats stats;
    std::string error;
    EXPECT_FALSE(compress_frame(source, promised, sink, s, stats, error)) << promised;
    EXPECT_NE(error.find(promised < 5000 ? "grew" : "shrank"), std::string::npos) << error;
  }
}

TEST(Codec, BudgetSetsTheDefaultBlockSizeAndConcurrency) {
  // A budget of 0 sets no limit, so it gives the same block size as a budget of 64 GiB.
  EXPECT_EQ(block_size_for_budget(0), kDefaultBlockSize);
  EXPECT_EQ(block_size_for_budget(uint64_t(64) << 30), kDefaultBlockSize);
  // A budget below what a default block takes gives the largest block that fits.
  const uint64_t budget = compress_memory_per_block(kDefaultBlockSize) / 3;
  const uint32_t small = block_size_for_budget(budget);
  EXPECT_LT(small, kDefaultBlockSize);
  EXPECT_LE(compress_memory_per_block(small), budget);
  // Together with the line above, this brackets the choice: the block fits, and one twice as large
  // would not.
  EXPECT_GT(compress_memory_per_block(small * 2), budget);
  CompressSettings s;
  s.block_size = 1u << 20;
  s.threads = 8;
  // Memory for three blocks and one byte over: the division rounds down, so 3 of the 8 threads may
  // work at once.
  s.memory_budget = 3 * compress_memory_per_block(s.block_size) + 1;
  EXPECT_EQ(compress_concurrency(s), 3u);
  // Too little for even one block, yet the result stays at 1, since with 0 no work could proceed.
  s.memory_budget = 1;
  EXPECT_EQ(compress_concurrency(s), 1u);
  s.memory_budget = 0;
  EXPECT_EQ(compress_concurrency(s), 8u);
}

}  // namespace
}  // namespace tvk::testing
