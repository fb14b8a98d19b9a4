#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <cerrno>
#endif

namespace tarvolisk {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::TempDir;

// UTF-8 text as a path, whatever the platform's narrow encoding is.
fs::path utf8_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8_name(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

TEST(PlatformClock, MillisecondsAdvanceMonotonically) {
  int64_t previous = platform::clock_ms();
  const int64_t start = previous;
  for (int i = 0; i < 100000; ++i) {
    int64_t now = platform::clock_ms();
    ASSERT_GE(now, previous);
    previous = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t elapsed = platform::clock_ms() - start;
  // A 50 ms sleep: the counter must move, and in milliseconds, not in seconds or
  // microseconds (the bounds are wide enough for any loaded machine).
  EXPECT_GE(elapsed, 25);
  EXPECT_LT(elapsed, 60000);
}

TEST(PlatformClock, TimeStampCounterAdvances) {
  if (!platform::has_tsc()) GTEST_SKIP() << "no time-stamp counter on this processor";
  const uint64_t before = platform::read_tsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(platform::read_tsc(), before);
}

// Names in several scripts, as a user may type them.
const char* const kNonAsciiNames[] = {
    "caf\xc3\xa9 \xe2\x82\xac.bin",                    // Latin-1 letter and a sign outside it
    "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",  // Cyrillic
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",         // CJK
    "\xf0\x9f\x93\xa6 box",                             // outside the basic plane
};

TEST(PlatformFiles, NonAsciiNamesRoundTrip) {
  TempDir dir;
  const Bytes data = testing::random_bytes(7, 3000);
  for (const char* name : kNonAsciiNames) {
    SCOPED_TRACE(name);
    const std::string full = utf8_name(dir.path() / utf8_path(name));
    std::FILE* out = platform::open_file(full, "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
    std::fclose(out);

    // The file carries exactly the name given, not a re-encoding of its bytes.
    EXPECT_TRUE(fs::exists(dir.path() / utf8_path(name)));
    EXPECT_EQ(testing::read_file(dir.path() / utf8_path(name)), data);

    std::FILE* in = platform::open_file(full, "rb");
    ASSERT_NE(in, nullptr);
    Bytes back(data.size() + 1);
    EXPECT_EQ(std::fread(back.data(), 1, back.size(), in), data.size());
    std::fclose(in);
    back.resize(data.size());
    EXPECT_EQ(back, data);

    EXPECT_TRUE(platform::remove_file(full));
    EXPECT_FALSE(fs::exists(dir.path() / utf8_path(name)));
  }
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++left;
  EXPECT_EQ(left, 0u);
}

TEST(PlatformFiles, ExclusiveCreationNeverTouchesAnExistingFile) {
  TempDir dir;
  for (const char* name : {"partial", "partiel \xc3\xa9"}) {
    SCOPED_TRACE(name);
    const std::string full = utf8_name(dir.path() / utf8_path(name));
    std::FILE* f = platform::open_file(full, "wbx");
    ASSERT_NE(f, nullptr);
    const char bytes[] = "a\nb\r\n\x1a" "c";
    EXPECT_EQ(std::fwrite(bytes, 1, sizeof bytes - 1, f), sizeof bytes - 1);
    std::fclose(f);
    // Binary: the bytes as written, no line-end translation.
    EXPECT_EQ(testing::read_text(dir.path() / utf8_path(name)), std::string(bytes, sizeof bytes - 1));
    // A second exclusive creation fails and leaves the file as it was.
    EXPECT_EQ(platform::open_file(full, "wbx"), nullptr);
    EXPECT_EQ(testing::read_text(dir.path() / utf8_path(name)), std::string(bytes, sizeof bytes - 1));
  }
}

TEST(PlatformFiles, MissingFilesAreReportedNotCreated) {
  TempDir dir;
  const std::string missing = utf8_name(dir.path() / utf8_path("nowhere \xc3\xa9"));
  EXPECT_EQ(platform::open_file(missing, "rb"), nullptr);
  EXPECT_FALSE(platform::remove_file(missing));
  EXPECT_FALSE(platform::rename_replace(missing, utf8_name(dir / "target")));
  EXPECT_FALSE(fs::exists(dir / "target"));
  // A file inside a directory that does not exist cannot be created.
  EXPECT_EQ(platform::open_file(utf8_name(dir / "no-such-dir" / "f"), "wb"), nullptr);
}

TEST(PlatformFiles, RenameReplacesAnExistingFile) {
  TempDir dir;
  for (const char* target : {"plain.Tarvolisk", "\xc3\xa9t\xc3\xa9.Tarvolisk"}) {
    SCOPED_TRACE(target);
    const fs::path from = dir / "partial.tmp";
    const fs::path to = dir.path() / utf8_path(target);
    testing::write_file(to, std::string("old contents, longer than the new ones"));
    testing::write_file(from, std::string("new"));
    ASSERT_TRUE(platform::rename_replace(utf8_name(from), utf8_name(to)));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(testing::read_text(to), "new");
    // And onto a name that does not exist yet.
    testing::write_file(from, std::string("again"));
    ASSERT_TRUE(platform::remove_file(utf8_name(to)));
    ASSERT_TRUE(platform::rename_replace(utf8_name(from), utf8_name(to)));
    EXPECT_EQ(testing::read_text(to), "again");
  }
}

TEST(PlatformFiles, PositionsBeyondFourGibibytes) {
  TempDir dir;
  const int64_t beyond = (int64_t{5} << 30) + 123;  // past 4 GiB, not a multiple of it
  std::error_code ec;
  const fs::space_info space = fs::space(dir.path(), ec);
  // Where the file system does not keep holes (NTFS without the sparse flag),
  // the gap is written out: only go ahead where there is room for it.
  if (ec || space.available < static_cast<uintmax_t>(beyond) + (uintmax_t{1} << 30)) {
    GTEST_SKIP() << "not enough free space for a 5 GiB file";
  }
  const std::string name = utf8_name(dir / "big.bin");
  std::FILE* f = platform::open_file(name, "wb+");
  ASSERT_NE(f, nullptr);
  const char marker[] = "marker past four GiB";
  const int64_t length = static_cast<int64_t>(sizeof marker - 1);
  if (platform::seek64(f, beyond, SEEK_SET) != 0 || std::fwrite(marker, 1, length, f) != sizeof marker - 1 ||
      std::fflush(f) != 0) {
    std::fclose(f);
    GTEST_SKIP() << "the file system does not take a 5 GiB file";
  }
  EXPECT_EQ(platform::tell64(f), beyond + length);
  ASSERT_EQ(platform::seek64(f, 0, SEEK_END), 0);
  EXPECT_EQ(platform::tell64(f), beyond + length);  // the size, taken as the input's size is
  ASSERT_EQ(platform::seek64(f, 0, SEEK_SET), 0);
  EXPECT_EQ(platform::tell64(f), 0);
  // Relative moves across the 4 GiB boundary in both directions.
  ASSERT_EQ(platform::seek64(f, beyond - 7, SEEK_CUR), 0);
  ASSERT_EQ(platform::seek64(f, 7, SEEK_CUR), 0);
  char back[sizeof marker] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof marker - 1, f), sizeof marker - 1);
  EXPECT_STREQ(back, marker);
  ASSERT_EQ(platform::seek64(f, -beyond, SEEK_CUR), 0);
  EXPECT_EQ(platform::tell64(f), length);
  unsigned char hole[16];
  EXPECT_EQ(std::fread(hole, 1, sizeof hole, f), sizeof hole);
  for (unsigned char b : hole) EXPECT_EQ(b, 0);
  std::fclose(f);
  EXPECT_EQ(fs::file_size(dir / "big.bin"), static_cast<uintmax_t>(beyond + length));
}

TEST(PlatformMemory, ZeroedBlocksAndRefusals) {
  for (uint64_t bytes : {uint64_t{0}, uint64_t{1}, uint64_t{4096 * 3 + 17}, uint64_t{1} << 24}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<unsigned char*>(platform::alloc_zeroed(bytes));
    ASSERT_NE(block, nullptr);
    for (uint64_t i = 0; i < bytes; i += 511) ASSERT_EQ(block[i], 0) << i;
    if (bytes > 0) {
      std::memset(block, 0xA5, static_cast<size_t>(bytes));
      EXPECT_EQ(block[bytes - 1], 0xA5);
    }
    platform::free_zeroed(block);
  }
  // Far beyond any address space: refused with a null result, not a crash.
  EXPECT_EQ(platform::alloc_zeroed(uint64_t{1} << 62), nullptr);
  platform::free_zeroed(nullptr);
}

TEST(PlatformAffinity, BindsToTheFirstProcessorAllowed) {
#if defined(_WIN32)
  HANDLE self = GetCurrentProcess();
  DWORD_PTR before = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(self, &before, &system));
  platform::bind_to_first_processor();
  DWORD_PTR after = 0;
  ASSERT_TRUE(GetProcessAffinityMask(self, &after, &system));
  EXPECT_EQ(after, before & (~before + 1)) << std::hex << before;
  SetProcessAffinityMask(self, before);
#else
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  platform::bind_to_first_processor();
  cpu_set_t after;
  CPU_ZERO(&after);
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_EQ(CPU_COUNT(&after), 1);
  EXPECT_TRUE(CPU_ISSET(first, &after));
  sched_setaffinity(0, sizeof before, &before);
#endif
}

TEST(PlatformPriority, ClassReadBackMatchesTheSystem) {
#if defined(_WIN32)
  HANDLE self = GetCurrentProcess();
  const DWORD original = GetPriorityClass(self);
  struct Case {
    DWORD system_class;
    platform::PriorityClass expected;
  };
  const Case cases[] = {{NORMAL_PRIORITY_CLASS, platform::PriorityClass::other},
                        {HIGH_PRIORITY_CLASS, platform::PriorityClass::high},
                        {BELOW_NORMAL_PRIORITY_CLASS, platform::PriorityClass::other}};
  for (const Case& c : cases) {
    ASSERT_TRUE(SetPriorityClass(self, c.system_class));
    EXPECT_EQ(platform::priority_class(), c.expected) << c.system_class;
  }
  // The program's request: high, then real-time; without the privilege for
  // real time the process keeps the high class.
  platform::raise_priority();
  const DWORD obtained = GetPriorityClass(self);
  EXPECT_TRUE(obtained == HIGH_PRIORITY_CLASS || obtained == REALTIME_PRIORITY_CLASS) << obtained;
  EXPECT_EQ(platform::priority_class(), obtained == HIGH_PRIORITY_CLASS ? platform::PriorityClass::high
                                                                        : platform::PriorityClass::realtime);
  SetPriorityClass(self, original);
#else
  // Only read here: raising a test process to real-time scheduling would starve the machine.
  const int policy = sched_getscheduler(0);
  errno = 0;
  const int nice_level = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  platform::PriorityClass expected = platform::PriorityClass::other;
  if (policy == SCHED_FIFO || policy == SCHED_RR) expected = platform::PriorityClass::realtime;
  else if (nice_level < 0) expected = platform::PriorityClass::high;
  EXPECT_EQ(platform::priority_class(), expected);
#endif
}

}  // namespace
}  // namespace tarvolisk
