// The atomic outputs of platform/atomic_output.h: nothing under the final
// name (nor any other) until the output is named, an existing file replaced
// only when asked, a file that appeared meanwhile left as it is, and nothing
// left by a discarded output.
#include "platform/atomic_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarvolisk {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct NamingCase {
  const char* name;
  const char* before;  // the final name's content before the output is named (nullptr: none)
  bool replace;
  platform::NameResult result;
  const char* after;   // the final name's content afterwards
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class AtomicOutput : public ::testing::TestWithParam<NamingCase> {};

TEST_P(AtomicOutput, TakesItsNameOnlyWhenNamedAndOnlyAsAsked) {
  const NamingCase& c = GetParam();
  TempDir dir;
  const std::string final_name = (dir / "out").string();
  platform::AtomicOutput out;
  ASSERT_TRUE(platform::create_output(final_name, out));
  const std::string text = "the new content";
  ASSERT_TRUE(platform::write_all(out.fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 4));
  ASSERT_TRUE(platform::sync_output(out));
  // Written, not named: no file under the final name; under another only
  // where the file system cannot make one without a name.
  EXPECT_FALSE(fs::exists(final_name));
  EXPECT_EQ(names_in(dir.path()).size(), out.unnamed ? 0u : 1u);
  if (c.before) testing::write_file(dir / "out", std::string(c.before));  // appears meanwhile
  EXPECT_EQ(platform::name_output(out, c.replace), c.result);
  platform::discard_output(out);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
  EXPECT_EQ(testing::read_text(dir / "out"), c.after);
}

const NamingCase kNamingCases[] = {
    {"new_name", nullptr, false, platform::NameResult::named, "the new content"},
    {"new_name_replacing", nullptr, true, platform::NameResult::named, "the new content"},
    {"appeared_meanwhile", "an older file", false, platform::NameResult::name_taken, "an older file"},
    {"replaced_when_asked", "an older file", true, platform::NameResult::named, "the new content"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AtomicOutput, ::testing::ValuesIn(kNamingCases),
                         [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.name); });

TEST(AtomicOutputs, ADiscardedOutputLeavesNothing) {
  TempDir dir;
  platform::AtomicOutput out;
  ASSERT_TRUE(platform::create_output((dir / "out").string(), out));
  const uint8_t byte = 1;
  ASSERT_TRUE(platform::write_all(out.fd, &byte, 1, 1));
  platform::discard_output(out);
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_EQ(out.fd, -1);
}

TEST(AtomicOutputs, AFolderThatCannotHoldItIsRefused) {
  TempDir dir;
  platform::AtomicOutput out;
  EXPECT_FALSE(platform::create_output((dir / "missing" / "out").string(), out));
  EXPECT_EQ(out.fd, -1);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

#if defined(__linux__)
// Where the file system can (ext4, tmpfs, as the suites run here), the output
// has no name at all before it is named.
TEST(AtomicOutputs, OnLinuxTheOutputHasNoNameBeforeItIsNamed) {
  TempDir dir;
  platform::AtomicOutput out;
  ASSERT_TRUE(platform::create_output((dir / "out").string(), out));
  if (!out.unnamed) GTEST_SKIP() << "this file system makes every file with a name";
  EXPECT_TRUE(out.temp.name.empty());
  EXPECT_TRUE(names_in(dir.path()).empty());
  platform::discard_output(out);
}
#endif

}  // namespace
}  // namespace tarvolisk
