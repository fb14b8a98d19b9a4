// tvk's files and standard streams through the platform layer, on every
// system it is built for (the Windows build runs these under wine): bytes as
// they are (no text mode), outputs named only when whole, the times kept, an
// output that is its own input, and what a failure leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tvk_test_support.h"

namespace tvk::testing {
namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// Text with line breaks of both kinds and the byte that ends a text-mode read
// on Windows (0x1A), over several blocks of 1 KiB.
Bytes awkward_bytes() {
  Bytes b = words(7, 6000);
  for (size_t i = 0; i + 2 < b.size(); i += 97) {
    b[i] = '\r';
    b[i + 1] = '\n';
    b[i + 2] = 0x1A;
  }
  return b;
}

TEST(Files, RoundTripBesideTheSourceKeepsEveryByteAndTheTimes) {
  ScratchDir dir;
  const Bytes content = awkward_bytes();
  write_file(dir / "a.bin", content);
  // Whole seconds: what every system keeps.
  const auto when = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(dir / "a.bin") - std::chrono::hours(30));
  fs::last_write_time(dir / "a.bin", when);
  const RunResult packed = run_tvk(dir.path(), {"-q", "-B1K", "a.bin"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(dir.names(), (Names{"a.bin", "a.bin.tvk"}));
  EXPECT_EQ(fs::last_write_time(dir / "a.bin.tvk"), when);
  fs::rename(dir / "a.bin", dir / "original");
  const RunResult unpacked = run_tvk(dir.path(), {"-q", "--rm", "-d", "a.bin.tvk"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(dir.names(), (Names{"a.bin", "original"}));
  EXPECT_EQ(read_file(dir / "a.bin"), content);
}

TEST(Files, StandardStreamsCarryBytesAsTheyAre) {
  ScratchDir dir;
  const Bytes content = awkward_bytes();
  const RunResult packed = run_tvk(dir.path(), {"-B1K"}, content);
  ASSERT_EQ(packed.status, 0) << packed.err;
  const Bytes frame(packed.out.begin(), packed.out.end());
  const RunResult unpacked = run_tvk(dir.path(), {"-d"}, frame);
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(Bytes(unpacked.out.begin(), unpacked.out.end()), content);
  EXPECT_TRUE(dir.names().empty());
}

// A name outside ASCII (UTF-8 on the command line) is the file's name.
TEST(Files, NamesOutsideAsciiAreTheFilesNames) {
  ScratchDir dir;
  const Bytes content = awkward_bytes();
  const std::string name = "na\xC3\xAFve \xE2\x82\xAC.txt";  // "naïve €.txt"
  const fs::path file = dir.path() / fs::path(std::u8string(name.begin(), name.end()));
  write_file(file, content);
  const RunResult packed = run_tvk(dir.path(), {"-q", "--rm", name});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string packed_name = name + ".tvk";
  EXPECT_TRUE(fs::exists(dir.path() / fs::path(std::u8string(packed_name.begin(), packed_name.end()))));
  EXPECT_FALSE(fs::exists(file));
  const RunResult unpacked = run_tvk(dir.path(), {"-q", "-d", packed_name});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(read_file(file), content);
}

// What is refused leaves the folder as it was: no output, no temporary file.
TEST(Files, RefusalsLeaveTheFolderAsItWas) {
  ScratchDir dir;
  const Bytes content = awkward_bytes();
  write_file(dir / "a", content);
  ASSERT_EQ(run_tvk(dir.path(), {"-q", "-B1K", "a"}).status, 0);
  Bytes damaged = read_file(dir / "a.tvk");
  damaged[damaged.size() / 2] ^= 0x40;
  write_file(dir / "bad.tvk", damaged);
  write_file(dir / "plain.tvk", Bytes{'p', 'l', 'a', 'i', 'n'});
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"-d", "a.tvk"}, "a already exists; not overwritten (use -f to replace it)"},
      {{"-d", "bad.tvk"}, "bad.tvk: "},
      {{"-d", "plain.tvk"}, "plain.tvk: not a .tvk file"},
      {{"-f", "a", "-o", "a"}, "a: the output is the input itself; nothing done"},
      {{"-d", "-f", "a.tvk", "-o", "missing/a"}, "cannot create missing/a"},
  };
  const Names before = dir.names();
  for (const Case& c : cases) {
    const RunResult r = run_tvk(dir.path(), c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(dir.names(), before) << c.args.back();
    EXPECT_EQ(read_file(dir / "a"), content);
  }
  // With -f the existing file is replaced, whole.
  const RunResult forced = run_tvk(dir.path(), {"-q", "-f", "-d", "a.tvk"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(dir.names(), before);
  EXPECT_EQ(read_file(dir / "a"), content);
}

}  // namespace
}  // namespace tvk::testing
