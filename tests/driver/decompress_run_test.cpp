// The decompress run through the real program.
#include <gtest/gtest.h>

#include <algorithm>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "support/test_support.h"
#include "util/buffer_hash.h"
#include "util/number_format.h"

namespace tarvolisk {
namespace {

using testing::Bytes;
using testing::hash_text;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// One stream written by hand and the exact bytes it must expand to; the name appears in failure
// messages.
struct StreamCase {
  const char* name;
  Bytes stream;
  Bytes output;
};

TEST(DecompressRun, HandMadeStreamsExpandToTheirBytes) {
  Bytes abcd_twice = {0x61, 0x62, 0x63, 0x64, 0x61, 0x62, 0x63, 0x64};
  // 192 literals, then a Match64 at D = 192 with two markers: 192 more bytes.
  Bytes match64_out;
  Bytes match64_stream;
  // 192 is 27 * 7 + 3, so the loop writes 27 runs of seven and a last run of three, with the
  // tokens 0x73 and 0x33.
  while (match64_out.size() < 192) {
    const size_t n = std::min<size_t>(7, 192 - match64_out.size());
    match64_stream.push_back(static_cast<uint8_t>((n << 4) | 3));
    for (size_t i = 0; i < n; ++i) {
      // Steps of 7 modulo 256 do not repeat within 192 bytes, so a copy from a wrong distance
      // gives wrong bytes.
      const uint8_t v = static_cast<uint8_t>(match64_out.size() * 7 + 3);
      match64_stream.push_back(v);
      match64_out.push_back(v);
    }
  }
  // C0 00 00 00 00 is the distance 192, lowest byte first. The copy brings 64 bytes and each 0x83
  // another 64, which makes 192.
  for (uint8_t b : {0x93, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x83, 0x83}) match64_stream.push_back(b);
  for (int i = 0; i < 192; ++i) match64_out.push_back(match64_out[static_cast<size_t>(i)]);

  // In the tiny match, the high half of 0x4F is the distance 4, and four bytes are copied: abcd
  // becomes abcdabcd.
  const StreamCase cases[] = {
      {"empty", {}, {}},
      {"three literals", {0x33, 0x61, 0x62, 0x63}, {0x61, 0x62, 0x63}},
      {"one literal", {0x13, 0x41}, {0x41}},
      {"literals then tiny match", {0x43, 0x61, 0x62, 0x63, 0x64, 0x4F}, abcd_twice},
      {"match64 with markers", match64_stream, match64_out},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "x.bin.Tarvolisk", c.stream);
    // The output takes the input's name without the extension, here x.bin.
    const auto result = run_program(dir.path(), {"x.bin.Tarvolisk"});
    EXPECT_EQ(result.status, 0) << c.name << "\n" << result.output;
    EXPECT_EQ(read_file(dir / "x.bin"), c.output) << c.name;
    EXPECT_NE(result.output.find("Source-file-Hash(FNV1A_KestrelwynTRIAD) = 0x" + hash_text(c.stream) + "\n"),
              std::string::npos)
        << c.name;
    EXPECT_NE(result.output.find("Target-file-Hash(FNV1A_KestrelwynTRIAD) = 0x" + hash_text(c.output) + "\n"),
              std::string::npos)
        << c.name;
    // The target buffer has the same size for all these streams, the empty one included; it does
    // not follow from the length of the input.
    EXPECT_NE(result.output.find("Allocating Target-Buffer 5,120 MB ... \n"), std::string::npos);
    // Nothing but the input and the output is left in the folder.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // The two files are the stream and its output, so a temporary file left behind would make
    // three.
    EXPECT_EQ(files, 2u) << c.name;
  }
}

TEST(DecompressRun, MalformedStreamsAreRejectedWithoutOutput) {
  const std::vector<Bytes> streams = {
      {0x33, 0x61},                    // literal run cut off
      {0x4F},                          // match before any output
      {0x13, 0x41, 0x4F},              // offset 4 reaches before the start
      {0x13, 0x41, 0x93, 0x01, 0x00},  // Match64 cut off
      {0x43, 0x61, 0x62, 0x63, 0x64, 0x1F},  // ShortMatch with offset 1 < length 4
  };
  for (const auto& s : streams) {
    TempDir dir;
    write_file(dir / "y.Tarvolisk", s);
    // A file already holds the output's name, so the test can tell whether a failed run has
    // touched it.
    write_file(dir / "y", std::string("existing data"));
    const auto result = run_program(dir.path(), {"y.Tarvolisk"});
    EXPECT_EQ(result.status, 13) << result.output;
    // The match stops before the reason in brackets, which differs from stream to stream; the next
    // test checks the reasons.
    EXPECT_NE(result.output.find("Tarvolisk: 'y.Tarvolisk' is not a valid compressed stream"), std::string::npos)
        << result.output;
    // The file that was there is untouched.
    EXPECT_EQ(testing::read_text(dir / "y"), "existing data");
  }
}

// A fault deep inside a long stream is found as the stream is decoded: the
// message is the same as for a stream walked whole first (the same text, the
// same offset), it follows the source buffer's line directly, and no file is
// written.
TEST(DecompressRun, AFaultFarIntoTheStreamIsReportedAloneWithItsOffset) {
  // 20,000 literals in runs of 5, then a ShortMatch of 4 at D = 4, so that the
  // decoder's fast loop is well under way; the faults follow.
  Bytes start;
  // The literals take 4,000 * 6 = 24,000 stream bytes, and the match token after them is one more,
  // so the fault starts at byte 24,001. At that point 20,004 bytes have been produced.
  for (int i = 0; i < 4000; ++i) {
    start.push_back(0x53);
    for (int k = 0; k < 5; ++k) start.push_back(static_cast<uint8_t>('a' + (i + k) % 26));
  }
  start.push_back(0x4F);
  const size_t at = start.size();
  struct Case {
    const char* name;
    Bytes tail;
    std::string what;
  };
  // A fault begins with the first byte of its tail, so the offset is the same in all cases. 0x93
  // needs five distance bytes and has one; 0x0F has 0 in its distance half; 0x80 as the fifth byte
  // means a distance of 2^39, far beyond the 20,004 bytes produced. Apart from the cut one, the
  // tails end in a whole literal token, so those streams are not cut off as well.
  const Case cases[] = {
      {"cut off", {0x93, 0x01}, "a token is cut off by the end of the stream"},
      {"zero offset", {0x0F, 0x13, 'x'}, "a match has offset 0"},
      {"before the start", {0x93, 0x00, 0x00, 0x00, 0x00, 0x80, 0x13, 'x'},
       "a match reaches before the start of the output"},
      {"below the length", {0x7C, 0x0F, 0x83, 0x13, 'x'}, "a match offset is smaller than the match length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = start;
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    TempDir dir;
    write_file(dir / "f.Tarvolisk", stream);
    const auto result = run_program(dir.path(), {"f.Tarvolisk"});
    EXPECT_EQ(result.status, 13) << result.output;
    // The offset is printed with a comma and three digits behind it. Adding 1000 and dropping the
    // first character keeps the zeros: 24,001 gives "24" and 1001, which becomes "001".
    const std::string message =
        "Allocating Source-Buffer 0 MB ... \nTarvolisk: 'f.Tarvolisk' is not a valid compressed stream (" + c.what +
        " at byte " + std::to_string(at / 1000) + "," + std::to_string(at % 1000 + 1000).substr(1) + ").\n";
    EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Allocating Target-Buffer"), std::string::npos) << result.output;
    // Neither a whole nor a partial output may take the name f.
    EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  }
}

// Taking the extension off leaves an empty name. The stream itself is one valid literal, so the
// name is the sole cause of the failure.
TEST(DecompressRun, NameOfExtensionAloneHasNoOutputName) {
  TempDir dir;
  write_file(dir / ".Tarvolisk", Bytes{0x13, 0x41});
  const auto result = run_program(dir.path(), {".Tarvolisk"});
  EXPECT_EQ(result.status, 13);
  EXPECT_NE(result.output.find("Tarvolisk: Can't write '' file.\n"), std::string::npos) << result.output;
}

TEST(DecompressRun, UnwritableFolderReportsAndLeavesNothing) {
#if defined(_WIN32)
  GTEST_SKIP() << "a read-only attribute does not keep new files out of a folder on Windows";
#else
  // Permission bits do not hold root back, so the write would succeed and the test would fail for
  // no reason. GTEST_SKIP leaves the test body at once.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
#endif
  TempDir dir;
  std::filesystem::create_directory(dir / "ro");
  write_file(dir / "ro" / "z.Tarvolisk", Bytes{0x13, 0x41});
  // Read and execute rights let the program open the stream in the folder, while the missing write
  // right keeps it from creating a file there.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto result = run_program(dir.path(), {"ro/z.Tarvolisk"});
  EXPECT_EQ(result.status, 13);
  EXPECT_NE(result.output.find("Tarvolisk: Can't write 'ro/z' file.\n"), std::string::npos) << result.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "ro" / "z"));
}

// The stream is valid, so the run gets as far as giving the output its name. There it meets a
// folder with a file inside, which a file cannot replace.
TEST(DecompressRun, OutputThatCannotTakeTheNameLeavesWhatWasThere) {
  TempDir dir;
  write_file(dir / "d.Tarvolisk", Bytes{0x13, 0x41});
  std::filesystem::create_directory(dir / "d");
  write_file(dir / "d" / "keep", std::string("kept"));
  const auto result = run_program(dir.path(), {"d.Tarvolisk"});
  EXPECT_EQ(result.status, 13);
  EXPECT_NE(result.output.find("Tarvolisk: Can't write 'd' file.\n"), std::string::npos) << result.output;
  // The file in the folder shows that the program did not clear the way by deleting what held the
  // name.
  EXPECT_EQ(testing::read_text(dir / "d" / "keep"), "kept");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The two entries are the stream and the folder d.
  EXPECT_EQ(entries, 2u) << "no partial file is left behind";
}

}  // namespace
}  // namespace tarvolisk
