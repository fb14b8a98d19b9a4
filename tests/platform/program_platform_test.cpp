// The program as the operating system sees it: exit statuses reaching the caller,
// the priority line naming the class obtained, and file names outside ASCII on the
// command line and on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarvolisk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

fs::path utf8_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

const char kHighLine[] = "Current priority class is HIGH_PRIORITY_CLASS.";
const char kRealtimeLine[] = "Current priority class is REALTIME_PRIORITY_CLASS.";

// The class a process gets when it asks for high and then real-time priority,
// found out the same way the program does it (in a child process on POSIX, so
// that this test process keeps its scheduling).
platform::PriorityClass class_when_raised() {
#if defined(_WIN32)
  HANDLE self = GetCurrentProcess();
  const DWORD original = GetPriorityClass(self);
  platform::raise_priority();
  const platform::PriorityClass obtained = platform::priority_class();
  SetPriorityClass(self, original);
  return obtained;
#else
  int fds[2];
  if (pipe(fds) != 0) return platform::PriorityClass::other;
  const pid_t child = fork();
  if (child == 0) {
    platform::raise_priority();
    const char c = static_cast<char>(platform::priority_class());
    ssize_t written = write(fds[1], &c, 1);
    _exit(written == 1 ? 0 : 1);
  }
  close(fds[1]);
  char c = static_cast<char>(platform::PriorityClass::other);
  if (read(fds[0], &c, 1) != 1) c = static_cast<char>(platform::PriorityClass::other);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<platform::PriorityClass>(c);
#endif
}

struct StatusCase {
  const char* what;
  std::function<void(const fs::path&)> prepare;
  std::vector<std::string> args;
  int status;
  const char* message;  // a line the output must hold
};

TEST(ProgramPlatform, ExitStatusesAndPriorityLineReachTheCaller) {
  const std::string input = "in.txt";
  const auto with_input = [&](const fs::path& dir) { testing::write_file(dir / input, testing::text_bytes(3, 20000)); };
  const StatusCase cases[] = {
      {"no arguments", [](const fs::path&) {}, {}, 13, "Syntax: Tarvolisk infile [outfile hashsize treesize treetype]"},
      {"input missing", [](const fs::path&) {}, {"absent.txt"}, 13, "Tarvolisk: Can't open 'absent.txt' file."},
      {"key-index log not openable",
       [&](const fs::path& dir) {
         with_input(dir);
         fs::create_directory(dir / "Grimbolton.LOG");
       },
       {input, "x", "10", "16", "i"}, 7, "Grimbolton: Can't open file Grimbolton.LOG."},
      {"results log not openable",
       [&](const fs::path& dir) {
         with_input(dir);
         fs::create_directory(dir / "Tarvolisk.LOG");
       },
       {input, "x", "10", "16", "i"}, 1, "Tarvolisk: Can't open file Tarvolisk.LOG."},
      {"compress run", with_input, {input, "x", "10", "16", "i"}, 0, "Verification (input and output blocks match) OK."},
  };
  const platform::PriorityClass expected = class_when_raised();
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.prepare(dir.path());
    const testing::ProgramResult r = testing::run_program(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(std::string(c.message) + "\n"), std::string::npos) << r.output;
    // The priority is raised after the usage check: then exactly the line of the class obtained.
    const bool raised = !c.args.empty();
    const bool high = r.output.find(kHighLine) != std::string::npos;
    const bool realtime = r.output.find(kRealtimeLine) != std::string::npos;
    EXPECT_EQ(high, raised && expected == platform::PriorityClass::high) << r.output;
    EXPECT_EQ(realtime, raised && expected == platform::PriorityClass::realtime) << r.output;
  }
}

TEST(ProgramPlatform, NonAsciiFileNamesOnTheCommandLine) {
  TempDir dir;
  const std::string name = "donn\xc3\xa9" "es \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac.txt";
  const testing::Bytes data = testing::text_bytes(11, 30000);
  testing::write_file(dir.path() / utf8_path(name), data);

  testing::ProgramResult r = testing::run_program(dir.path(), {name, "x", "10", "16", "i"});
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path packed = dir.path() / utf8_path(name + ".Tarvolisk");
  ASSERT_TRUE(fs::exists(packed)) << r.output;
  EXPECT_TRUE(fs::exists(dir.path() / utf8_path(name + ".L17.LZSSE2")));
  // The results log records the name as typed.
  EXPECT_NE(testing::read_text(dir / "Tarvolisk.LOG").find("| " + name + " "), std::string::npos);

  fs::remove(dir.path() / utf8_path(name));
  r = testing::run_program(dir.path(), {name + ".Tarvolisk"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(testing::read_file(dir.path() / utf8_path(name)), data);

  // A missing non-ASCII name comes back intact in the message.
  r = testing::run_program(dir.path(), {"absent \xc3\xa9\xe2\x82\xac.txt"});
  EXPECT_EQ(r.status, 13);
  EXPECT_NE(r.output.find("Tarvolisk: Can't open 'absent \xc3\xa9\xe2\x82\xac.txt' file.\n"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace tarvolisk
