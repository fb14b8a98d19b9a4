// The swap file under the index: accesses through its mapping and through
// positioned reads and writes agree in results, file and counts; a file that
// can no longer serve the mapping ends the process with the swap-file
// message, not with a signal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/run_settings.h"
#include "key_index_model.h"
#include "keyindex/key_index.h"
#include "keyindex/key_index_sweep.h"
#include "keyindex/key_tree.h"
#include "keyindex/swap_file.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace tarvolisk::keyindex_test {
namespace {

namespace fs = std::filesystem;

struct SweepRecord {
  std::vector<const uint8_t*> previous;  // every position's ten answers
  uint64_t reads = 0, writes = 0;         // accesses of the sweep alone
  Bytes file;                             // the swap file afterwards
};

class SwapFileTest : public IndexTest {
 protected:
  SweepRecord build_and_sweep(const Bytes& input, bool unmapped);
};
using SwapFileDeathTest = SwapFileTest;

// Builds in external mode, unmapped or not, and sweeps every position.
SweepRecord SwapFileTest::build_and_sweep(const Bytes& input, bool unmapped) {
  EXPECT_TRUE(build_uncaptured(input, {5, 5, 4, 2}).ok());
  EXPECT_TRUE(index_->pool.swap.mapped());
  if (unmapped) index_->pool.swap.unmap();
  EXPECT_EQ(index_->pool.swap.mapped(), !unmapped);
  SweepRecord record;
  const uint64_t reads = index_->pool.reads, writes = index_->pool.writes;
  const uint8_t* end = input.data() + input.size();
  for (const uint8_t* p = input.data(); p < end; ++p) {
    const uint8_t* previous[kKeySizeCount];
    EXPECT_TRUE(sweep_position(*index_, p, end, previous).ok());
    record.previous.insert(record.previous.end(), previous, previous + kKeySizeCount);
  }
  record.reads = index_->pool.reads - reads;
  record.writes = index_->pool.writes - writes;
  record.file = testing::read_file(kSwapFileName);
  return record;
}

TEST_F(SwapFileTest, MappedAndUnmappedSweepsAgree) {
  const Bytes input = testing::text_bytes(52, 4000);
  ::testing::internal::CaptureStdout();
  const SweepRecord mapped = build_and_sweep(input, false);
  const SweepRecord unmapped = build_and_sweep(input, true);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(mapped.previous, unmapped.previous);
  EXPECT_EQ(mapped.reads, unmapped.reads);
  EXPECT_EQ(mapped.writes, unmapped.writes);
  EXPECT_TRUE(mapped.file == unmapped.file);
  // Every key of the input is in the index: one counted write per key
  // looked up, at least one read.
  uint64_t lookups = 0;
  for (int k = 0; k < kKeySizeCount; ++k) lookups += input.size() - index_->keysizes[k] + 1;
  EXPECT_EQ(mapped.writes, lookups);
  EXPECT_GE(mapped.reads, lookups);
  // The sweep stored positions: the file is not what the build left.
  EXPECT_NE(std::count(mapped.previous.begin(), mapped.previous.end(), nullptr),
            static_cast<long>(mapped.previous.size()));
}

// Stretches built in windows one after another, each ending anywhere in a
// block, with gaps or without, up to the file's last byte: written past the
// file cache (whole blocks, the last one held for the next window) or
// through it, with room for two memories or for one (each window then waits
// for the write before), they leave the file that holds the header, each
// stretch's bytes and zeros elsewhere, and its length.
TEST_F(SwapFileTest, WindowsLeaveTheirBytesInTheFileWrittenPastTheCacheOrThroughIt) {
  constexpr uint64_t kSize = (uint64_t{16} << 12) + 14;
  struct Stretch {
    uint64_t from, end;
  };
  struct Case {
    const char* name;
    std::vector<Stretch> stretches;
  };
  const Case cases[] = {
      {"one from the header on", {{14, 5000}}},
      {"following on, ending inside blocks", {{14, 5000}, {5000, 9000}, {9000, 20000}, {20000, 20001}}},
      {"within one block", {{14, 100}, {100, 200}, {200, 4000}}},
      {"ending on blocks", {{14, 8192}, {8192, 12288}, {12288, 12300}}},
      {"one left empty", {{14, 5000}, {5000, 5000}, {5000, 6000}}},
      {"gaps in a block and across blocks", {{14, 5000}, {6000, 7000}, {20000, 30000}}},
      {"up to the last byte", {{14, 60000}, {60000, kSize}}},
  };
  const uint8_t header[14] = {'D', 'U', 'Z', 'O', 'R', 'U', 'D', 'E', 'V', 'U', 'R', 'U', 'V', 0x1A};
  for (const Case& c : cases) {
    Bytes expected(kSize, 0);
    std::copy(std::begin(header), std::end(header), expected.begin());
    for (const Stretch& s : c.stretches)
      for (uint64_t at = s.from; at < s.end; ++at) expected[at] = static_cast<uint8_t>(at * 7 + 1);
    for (const bool uncached : {false, true}) {
      for (const uint64_t room : {UINT64_MAX, uint64_t{0}}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", uncached " << uncached << ", room " << room);
        SwapFile swap;
        uint64_t failed_at = 0;
        ASSERT_EQ(swap.open(kSwapFileName, nullptr), platform::SwapOpen::opened);
        ASSERT_TRUE(swap.create(kSize, header, sizeof header, &failed_at, SwapFile::Zeroing::reserve, uncached));
        for (const Stretch& s : c.stretches) {
          // Room for the stretch and a little more, as the build asks.
          ASSERT_TRUE(swap.open_window(s.from, kSize - s.from, 0, room));
          for (uint64_t at = s.from; at < s.end; ++at) {
            const uint8_t byte = expected[at];
            ASSERT_TRUE(swap.write(at, &byte, 1));
          }
          ASSERT_TRUE(swap.close_window(s.end, &failed_at));
        }
        ASSERT_TRUE(swap.finish_writes(&failed_at));
        // Past the cache go the whole blocks, where this file system takes
        // them so (and only when asked).
        if (!uncached) {
          EXPECT_FALSE(swap.writes_uncached());
          EXPECT_EQ(swap.uncached_bytes(), 0u);
        }
        if (swap.writes_uncached()) {
          EXPECT_EQ(swap.uncached_bytes() != 0, c.stretches.back().end >= 4096);
        }
        EXPECT_TRUE(testing::read_file(kSwapFileName) == expected);
        swap.close();
        EXPECT_TRUE(testing::read_file(kSwapFileName) == expected);
      }
    }
  }
}

#if !defined(_WIN32)
// Runs `access` on an index whose swap file was cut to nothing by another
// hand (the pages of its nodes are gone); expects status 7 and `message`.
#define EXPECT_SWAP_FAILURE(access, message)                                              \
  do {                                                                                  \
    build(text_input(), {0, 0, 1, 2});                                                  \
    ASSERT_TRUE(index_->pool.swap.mapped());                                          \
    fs::resize_file(dir_ / kSwapFileName, 0);                                          \
    EXPECT_EXIT(                                                                        \
        {                                                                               \
          std::freopen("out.txt", "w", stdout);                                         \
          access;                                                                       \
        },                                                                              \
        ::testing::ExitedWithCode(kExitIndexFailure), "");                              \
    EXPECT_EQ(testing::read_log(dir_ / "out.txt"), message);                            \
  } while (0)

Bytes text_input() {
  const std::string s = "abcdefghijkl";
  return Bytes(s.begin(), s.end());
}



TEST_F(SwapFileDeathTest, FileCutShortUnderTheMappingEndsWithTheSwapFileMessage) {
  KeyNode node;
  // The root of the 4-byte keys' tree: the first node every access reaches.
  const auto message = [](const char* what, uint64_t offset) {
    return std::string("\nGrimbolton: Failure! Can't ") + what + " swap file 'Grimbolton_64bit.swp' at offset " +
           std::to_string(offset) + ".\n";
  };
  KeyIndex& index = *index_;
  EXPECT_SWAP_FAILURE((void)read_node(index, root_entry(index, 0, 0), 4, node),
                      message("read", root_entry(index, 0, 0)));
  EXPECT_SWAP_FAILURE((void)write_child(index, root_entry(index, 0, 0), 2, 0),
                      message("write", root_entry(index, 0, 0) + 16));
  const Bytes input = text_input();
  const uint8_t* previous[kKeySizeCount];
  EXPECT_SWAP_FAILURE((void)sweep_position(index, input.data(), input.data() + input.size(), previous),
                      message("read", root_entry(index, 0, 0)));
  // The root is not the first node: the tree has split.
  EXPECT_GT(root_entry(index, 0, 0), kSwapHeaderBytes);
}
#endif

#if defined(__linux__)
// A sparse swap file on a file system that fills up: the first write into a
// page it has no room for ends the process through the fault handler, with
// the offset of that write.
void report_fault(bool writing, uint64_t offset) {
  std::printf("%s at %llu\n", writing ? "write" : "read", static_cast<unsigned long long>(offset));
  std::fflush(stdout);
  _exit(kExitIndexFailure);
}

// In a mount namespace of its own: a 64 KiB file system at "mnt", a sparse
// 1 MiB swap file on it, written page by page through the mapping, or
// (`windowed`) into a window that is then written out at once, whose failed
// write is reported as the fault handler would report it.
[[noreturn]] void fill_sparse_file_on_small_tmpfs(bool windowed) {
  constexpr uint64_t kSize = uint64_t{1} << 20;
  std::freopen("out.txt", "w", stdout);
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "mnt", "tmpfs", 0, "size=64k") != 0)
    _exit(1);
  SwapFile swap;
  uint64_t failed_at = 0;
  const uint8_t header[4] = {'h', 'e', 'a', 'd'};
  if (swap.open("mnt/swap", report_fault) != platform::SwapOpen::opened ||
      !swap.create(kSize, header, sizeof header, &failed_at, SwapFile::Zeroing::sparse) || !swap.mapped())
    _exit(2);
  if (windowed && !swap.open_window(4096, kSize - 4096, 0, UINT64_MAX)) _exit(4);
  const Bytes page(4096, 0xAB);
  for (uint64_t at = 4096; at < kSize; at += page.size()) swap.write(at, page.data(), page.size());
  if (windowed && (!swap.close_window(kSize, &failed_at) || !swap.finish_writes(&failed_at)))
    report_fault(true, failed_at);
  _exit(3);  // every page found room: the file system did not fill
}

TEST_F(SwapFileDeathTest, FullDiskUnderASparseFileIsAFailureNotACrash) {
  fs::create_directory(dir_ / "mnt");
  const std::string probe = "unshare -m mount -t tmpfs -o size=64k tmpfs '" + (dir_ / "mnt").string() + "' > /dev/null 2>&1";
  if (geteuid() != 0 || std::system(probe.c_str()) != 0) GTEST_SKIP() << "no private mounts here";
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed);
    EXPECT_EXIT(fill_sparse_file_on_small_tmpfs(windowed), ::testing::ExitedWithCode(kExitIndexFailure), "");
    const std::string out = testing::read_log(dir_ / "out.txt");
    ASSERT_EQ(out.rfind("write at ", 0), 0u) << out;
    const uint64_t offset = std::stoull(out.substr(9));
    EXPECT_EQ(offset % 4096, 0u);
    EXPECT_GT(offset, 0u);
    EXPECT_LE(offset, uint64_t{64} << 10);
  }
}
#endif

}  // namespace
}  // namespace tarvolisk::keyindex_test
