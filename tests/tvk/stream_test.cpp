// The tvk command decoding as it reads: memory that does not grow with the
// content, what a pipe gets when a later block fails, --check-first, sparse
// outputs, and inputs that change under it (cut during a decode, rewritten
// during a compress).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "tvk/frame_format.h"
#include "tvk_test_support.h"

namespace tvk::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

constexpr uint32_t kBlock = 64 * 1024;

// Blocks that compress and blocks that are stored, in turn: `count` of them.
Bytes mixed_frame(size_t count, Bytes* content) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i % 3;
  return frame_of_blocks({words(1, kBlock), noise(2, kBlock), words(3, kBlock)}, order, kBlock, content);
}

Bytes out_of(const RunResult& r) { return Bytes(r.out.begin(), r.out.end()); }

uint64_t allocated_bytes(const fs::path& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
  return uint64_t(st.st_blocks) * 512;
}

// Decoding a pipe to a pipe holds a few blocks, whatever the content: eight
// times the content (56 MiB more, two thirds of it compressed) leaves the
// peak memory where it was, give or take far less than that. The frames are
// made in files, so that the test itself stays small when the pipeline is
// forked from it (its size counts in the peak).
TEST(Stream, MemoryOnAPipeDoesNotGrowWithTheContent) {
  ScratchDir dir;
  long peak[2] = {0, 0};
  const size_t blocks[2] = {128, 1024};  // 8 MiB and 64 MiB of content
  for (int i = 0; i < 2; ++i) {
    {
      FileSink frame(dir / "x.tvk"), content(dir / "x");
      std::vector<size_t> order(blocks[i]);
      for (size_t b = 0; b < order.size(); ++b) order[b] = b % 3;
      write_frame_of_blocks({words(1, kBlock), noise(2, kBlock), words(3, kBlock)}, order, kBlock, frame, &content);
    }
    const RunResult r = run_program(dir.path(), {"/bin/sh", "-c", "cat x.tvk | \"$0\" -dc -T2 | cmp - x", TVK_EXE});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    peak[i] = r.peak_rss_kb;
  }
  EXPECT_LT(peak[1], peak[0] + 16 * 1024) << "peak memory " << peak[0] << " KiB for 8 MiB, " << peak[1]
                                          << " KiB for 64 MiB";
  EXPECT_LT(peak[1], 48 * 1024) << "peak memory for 64 MiB";
}

// To a pipe, the blocks before a damaged one have gone out; the status is 1
// and the message names the block. With --check-first, nothing goes out,
// from a file or from a pipe (held in memory, within the limit -M).
TEST(Stream, APipeKeepsTheBlocksBeforeAFailureUnlessCheckedFirst) {
  ScratchDir dir;
  Bytes content;
  Bytes frame = mixed_frame(12, &content);
  FrameInfo f;
  FrameError e;
  ASSERT_TRUE(read_frame(frame.data(), frame.size(), 0, f, e)) << e.message;
  frame[f.blocks[7].payload_offset + 100] ^= 0x10;
  write_file(dir / "x.tvk", frame);
  const Bytes before(content.begin(), content.begin() + 7 * kBlock);
  for (unsigned threads : {1u, 4u}) {
    const std::string t = "-T" + std::to_string(threads);
    for (bool piped : {false, true}) {
      const RunResult r = piped ? run_tvk(dir.path(), {"-dc", t}, frame) : run_tvk(dir.path(), {"-dc", t, "x.tvk"});
      EXPECT_EQ(r.status, 1) << t;
      EXPECT_NE(r.err.find("block 7 checksum mismatch"), std::string::npos) << r.err;
      EXPECT_TRUE(out_of(r) == before) << t << ": " << r.out.size() << " bytes out";
      const RunResult first =
          piped ? run_tvk(dir.path(), {"-dc", "--check-first", t}, frame) : run_tvk(dir.path(), {"-dc", "--check-first", t, "x.tvk"});
      EXPECT_EQ(first.status, 1) << t;
      EXPECT_NE(first.err.find("block 7 checksum mismatch"), std::string::npos) << first.err;
      EXPECT_TRUE(first.out.empty()) << t << ", " << (piped ? "piped" : "file");
    }
  }
  // Good input, checked first, from a file and from a pipe: all of it.
  const Bytes good = mixed_frame(12, nullptr);
  write_file(dir / "g.tvk", good);
  EXPECT_TRUE(out_of(run_tvk(dir.path(), {"-dc", "--check-first", "g.tvk"})) == content);
  EXPECT_TRUE(out_of(run_tvk(dir.path(), {"-dc", "--check-first", "-T3"}, good)) == content);
  // A piped input larger than the limit cannot be checked first: nothing is written.
  const RunResult big = run_tvk(dir.path(), {"-dc", "--check-first", "-M256K"}, good);
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find("larger than the memory limit"), std::string::npos) << big.err;
  EXPECT_TRUE(big.out.empty());
  // To a file, the output is complete or absent: nothing of the damaged one is left.
  EXPECT_EQ(run_tvk(dir.path(), {"-d", "x.tvk"}).status, 1);
  EXPECT_EQ(dir.names(), (Names{"g.tvk", "x.tvk"}));
}

// Runs of zero blocks become holes in output files (not on standard output
// unless --sparse); --no-sparse writes every byte; the content is the same.
TEST(Stream, OutputFilesAreSparse) {
  ScratchDir dir;
  const Bytes zeros(kBlock, 0);
  Bytes tail = words(4, kBlock);
  std::fill(tail.begin() + 100, tail.end(), 0);  // data then zeros to the very end
  // 2 MiB of zeros, a block of words, 2 MiB of zeros, the tail.
  std::vector<size_t> order(32, 0);
  order.push_back(1);
  order.insert(order.end(), 32, 0);
  order.push_back(2);
  Bytes content;
  write_file(dir / "z.tvk", frame_of_blocks({zeros, words(5, kBlock), tail}, order, kBlock, &content));
  ASSERT_EQ(run_tvk(dir.path(), {"-d", "z.tvk"}).status, 0);
  ASSERT_EQ(run_tvk(dir.path(), {"-d", "--no-sparse", "z.tvk", "-o", "dense"}).status, 0);
  ASSERT_EQ(run_program(dir.path(), {TVK_EXE, "-dc", "--sparse", "z.tvk"}, {}, {}, dir / "out-sparse").status, 0);
  ASSERT_EQ(run_program(dir.path(), {TVK_EXE, "-dc", "z.tvk"}, {}, {}, dir / "out-dense").status, 0);
  for (const char* name : {"z", "dense", "out-sparse", "out-dense"}) EXPECT_TRUE(read_file(dir / name) == content) << name;
  // Holes only where the file system keeps them: the dense outputs show how much it allocates.
  const uint64_t dense = allocated_bytes(dir / "dense");
  ASSERT_GE(dense, content.size()) << "the file system here allocates less than it holds";
  EXPECT_LT(allocated_bytes(dir / "z"), 4 * kBlock);
  EXPECT_LT(allocated_bytes(dir / "out-sparse"), 4 * kBlock);
  EXPECT_GE(allocated_bytes(dir / "out-dense"), content.size());
  // Standard output opened for appending (>>), or with data after its offset
  // (<>): holes would lose zeros or leave old bytes, so every byte is written.
  write_file(dir / "appended", {'o', 'l', 'd'});
  ASSERT_EQ(run_program(dir.path(), {TVK_EXE, "-dc", "--sparse", "z.tvk"}, {},
                        [&] {
                          const int fd = open((dir / "appended").c_str(), O_WRONLY | O_APPEND);
                          if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
                        })
                .status,
            0);
  Bytes expected = {'o', 'l', 'd'};
  expected.insert(expected.end(), content.begin(), content.end());
  EXPECT_TRUE(read_file(dir / "appended") == expected);
  write_file(dir / "overwritten", Bytes(content.size() + 10, 0x77));
  ASSERT_EQ(run_program(dir.path(), {TVK_EXE, "-dc", "--sparse", "z.tvk"}, {},
                        [&] {
                          const int fd = open((dir / "overwritten").c_str(), O_WRONLY);
                          if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
                        })
                .status,
            0);
  expected = content;
  expected.insert(expected.end(), 10, 0x77);
  EXPECT_TRUE(read_file(dir / "overwritten") == expected);
}

// An input cut while it is decoded, many times at random moments: never a
// crash; either the whole output (the cut came too late) or status 1 with a
// message naming the file, and nothing left but the input.
TEST(Stream, AnInputCutDuringADecodeEndsCleanly) {
  ScratchDir dir;
  Bytes content;
  const Bytes frame = mixed_frame(160, &content);  // 10 MiB
  std::mt19937 rng(7);
  int cut = 0, shrank = 0;
  for (int race = 0; race < 30; ++race) {
    write_file(dir / "c.tvk", frame);
    const auto delay = std::chrono::microseconds(rng() % 6000);
    RunResult r;
    std::thread decoder([&] { r = run_tvk(dir.path(), {"-T1", "-d", "c.tvk", "-o", "out.bin"}); });
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(truncate((dir / "c.tvk").c_str(), static_cast<off_t>(frame.size() / 20)), 0);
    decoder.join();
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "race " << race << ": status " << r.status << ", " << r.err;
    if (r.status == 0) {
      EXPECT_TRUE(read_file(dir / "out.bin") == content) << "race " << race;
      fs::remove(dir / "out.bin");
    } else {
      ++cut;
      shrank += r.err.find("shrank while it was read") != std::string::npos;
      EXPECT_NE(r.err.find("c.tvk: "), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.find("shrank while it was read") != std::string::npos ||
                  r.err.find("cut off") != std::string::npos)
          << r.err;
    }
    ASSERT_EQ(dir.names(), (Names{"c.tvk"})) << "race " << race;
  }
  // How the races fell (cut before the end; of those, found shorter than when opened).
  RecordProperty("cut_before_the_end", cut);
  RecordProperty("shrank_while_read", shrank);
}

// An input rewritten in place (same size) while it is compressed: status 1,
// the message says so, and no output is left.
TEST(Stream, AnInputRewrittenDuringACompressIsRefused) {
  ScratchDir dir;
  const Bytes content = words(9, 1 << 20);
  write_file(dir / "in", content);
  std::atomic<bool> done{false};
  RunResult r;
  std::thread compressor([&] {
    r = run_tvk(dir.path(), {"-T1", "-B16K", "in"});
    done = true;
  });
  const int fd = open((dir / "in").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (uint8_t flip = 1; !done; ++flip) {
    const uint8_t b = content[4096] ^ (flip & 1);
    ASSERT_EQ(pwrite(fd, &b, 1, 4096), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(fd);
  compressor.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("in: the input changed while it was read"), std::string::npos) << r.err;
  EXPECT_EQ(dir.names(), (Names{"in"}));
}

}  // namespace
}  // namespace tvk::testing
