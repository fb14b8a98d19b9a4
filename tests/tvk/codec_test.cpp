// The parallel codec: the same frame for every thread count, round trips in
// whole frames and in pieces, and the content size promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tvk/compress.h"
#include "tvk/decode.h"
#include "tvk/frame_format.h"
#include "tvk_test_support.h"

namespace tvk::testing {
namespace {

Bytes mixed_content(size_t size) {
  Bytes c;
  for (uint64_t seed = 0; c.size() < size; ++seed) {
    const Bytes part = seed % 3 == 2 ? noise(seed, 1500) : words(seed, 2100);
    c.insert(c.end(), part.begin(), part.end());
  }
  c.resize(size);
  return c;
}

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
  const Bytes content = mixed_content(24 * 1024 + 77);
  const Bytes one = make_frame(content, 1024, 1);
  for (unsigned threads : {2u, 3u, 8u, 32u}) EXPECT_EQ(make_frame(content, 1024, threads), one) << threads << " threads";
}

TEST(Codec, DecodesTheSameForEveryThreadCountAndPieceSize) {
  const Bytes content = mixed_content(20 * 1024 + 5);
  const Bytes frame = make_frame(content, 1024, 4);
  for (unsigned threads : {1u, 2u, 5u, 16u})
    for (uint64_t budget : {uint64_t(0), uint64_t(1100), uint64_t(3 * 1100), uint64_t(1) << 20})
      EXPECT_EQ(decode_all(frame, threads, budget), content) << threads << " threads, budget " << budget;
}

// Progress is reported on the calling thread only, never backwards, and ends
// at the whole content, whatever the thread count and piece size.
TEST(Codec, DecodingProgressIsReportedOnTheCallingThreadInOrder) {
  const Bytes content = mixed_content(40 * 1024 + 9);
  Bytes frame = make_frame(content, 1024, 4);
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
        other_thread = other_thread || std::this_thread::get_id() != caller;
        reports.push_back(done);
      })) << error;
      EXPECT_EQ(sink.bytes, content);
      EXPECT_FALSE(other_thread) << threads << " threads";
      ASSERT_FALSE(reports.empty());
      EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << threads << " threads";
      EXPECT_EQ(reports.back(), content.size()) << threads << " threads, budget " << budget;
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
      EXPECT_EQ(f.blocks.size(), (size + 1023) / 1024);
      EXPECT_EQ(f.has_content_size, with_size);
    }
  }
}

TEST(Codec, BlocksWithoutRepeatsAreStored) {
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
  EXPECT_EQ(block_size_for_budget(0), kDefaultBlockSize);
  EXPECT_EQ(block_size_for_budget(uint64_t(64) << 30), kDefaultBlockSize);
  // A budget below what a default block takes gives the largest block that fits.
  const uint64_t budget = compress_memory_per_block(kDefaultBlockSize) / 3;
  const uint32_t small = block_size_for_budget(budget);
  EXPECT_LT(small, kDefaultBlockSize);
  EXPECT_LE(compress_memory_per_block(small), budget);
  EXPECT_GT(compress_memory_per_block(small * 2), budget);
  CompressSettings s;
  s.block_size = 1u << 20;
  s.threads = 8;
  s.memory_budget = 3 * compress_memory_per_block(s.block_size) + 1;
  EXPECT_EQ(compress_concurrency(s), 3u);
  s.memory_budget = 1;
  EXPECT_EQ(compress_concurrency(s), 1u);
  s.memory_budget = 0;
  EXPECT_EQ(compress_concurrency(s), 8u);
}

}  // namespace
}  // namespace tvk::testing
