// Runs that fail, are interrupted or meet odd inputs, through the real program
// in a fresh folder: none may lose a file that was there before, leave a
// temporary file behind, or report a failure as a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/open_outputs.h"
#endif

#include "support/test_support.h"

namespace tarvolisk {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::read_file;
using testing::read_text;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

std::string last_line(const std::string& output) {
  std::string text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t cut = text.find_last_of("\r\n");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// Temporary files of the program left in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".tvk-", 0) == 0 || name.find(".tarvolisk-partial-") != std::string::npos) found.push_back(name);
  }
  return found;
}

const std::vector<std::string> kSmall = {"x", "8", "8", "i"};

std::vector<std::string> compress_args(const std::string& name) {
  std::vector<std::string> args = {name};
  args.insert(args.end(), kSmall.begin(), kSmall.end());
  return args;
}

// ---- A failed compress run replaces nothing ----------------------------------------

struct FailedCompress {
  const char* name;
  const char* folder_in_place;  // a folder created under this name before the run
  int status;
  const char* message;          // the last line
};

void PrintTo(const FailedCompress& c, std::ostream* os) { *os << c.name; }

class FailedCompressRun : public ::testing::TestWithParam<FailedCompress> {};

TEST_P(FailedCompressRun, KeepsTheOutputsAndTheLogOfTheRunBefore) {
  const FailedCompress& c = GetParam();
  TempDir dir;
  write_file(dir / "in", testing::text_bytes(5, 6000));
  const std::vector<std::pair<std::string, std::string>> old = {
      {"in.Tarvolisk", "OLD STREAM"}, {"in.L17.LZSSE2", "OLD COMPARISON"}, {"Tarvolisk.LOG", "| an earlier row |\n"}};
  for (const auto& [name, text] : old)
    if (name != c.folder_in_place) write_file(dir / name, text);
  fs::create_directory(dir / c.folder_in_place);

  const auto result = run_program(dir.path(), compress_args("in"));
  EXPECT_EQ(result.status, c.status) << result.output;
  EXPECT_EQ(last_line(result.output), c.message) << result.output;
  for (const auto& [name, text] : old) {
    if (name == c.folder_in_place) EXPECT_TRUE(fs::is_directory(dir / name)) << name;
    else EXPECT_EQ(read_text(dir / name), text) << name << " was changed by a failed run";
  }
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

const FailedCompress kFailedCompress[] = {
    {"results_log_cannot_be_opened", "Tarvolisk.LOG", 1, "Tarvolisk: Can't open file Tarvolisk.LOG."},
    {"comparison_name_held_by_a_folder", "in.L17.LZSSE2", 13, "Tarvolisk: Can't write 'in.L17.LZSSE2' file."},
    {"stream_name_held_by_a_folder", "in.Tarvolisk", 13, "Tarvolisk: Can't write 'in.Tarvolisk' file."},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailedCompressRun, ::testing::ValuesIn(kFailedCompress),
                         [](const ::testing::TestParamInfo<FailedCompress>& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
#endif

// A disk that fills while the comparison file is written (a small tmpfs in a
// private mount namespace): the older stream and comparison file stay.
TEST(FailedCompressRun, FullDiskKeepsTheOlderStream) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs Linux mounts";
#else
  TempDir dir;
  fs::create_directory(dir / "mnt");
  const std::string probe = "unshare -m mount -t tmpfs -o size=16k tmpfs " + quote((dir / "mnt").string()) + " > /dev/null 2>&1";
  if (geteuid() != 0 || std::system(probe.c_str()) != 0) GTEST_SKIP() << "no private mounts here";
  write_file(dir / "in.txt", testing::text_bytes(77, 8000));
  write_file(dir / "old-stream", std::string("OLD STREAM"));
  write_file(dir / "old-comparison", std::string("OLD COMPARISON"));
  fs::create_directory(dir / "after");
  // Five pages: the input (two), the two older files and one free page, which the
  // new stream takes; the comparison file then finds the disk full.
  const std::string script =
      "mount -t tmpfs -o size=20k tmpfs mnt && cp in.txt mnt/in.txt && cp old-stream mnt/in.txt.Tarvolisk && "
      "cp old-comparison mnt/in.txt.L17.LZSSE2 && { " + quote(TARVOLISK_EXE) +
      " mnt/in.txt x 8 8 i > output 2>&1; echo $? > status; cp -a mnt/. after/; }";
  ASSERT_EQ(std::system(("cd " + quote(dir.path().string()) + " && unshare -m sh -c " + quote(script)).c_str()), 0);
  const std::string output = read_text(dir / "output");
  EXPECT_EQ(read_text(dir / "status"), "13\n") << output;
  EXPECT_EQ(last_line(output), "Tarvolisk: Can't write 'mnt/in.txt.L17.LZSSE2' file.") << output;
  EXPECT_EQ(read_text(dir / "after" / "in.txt.Tarvolisk"), "OLD STREAM");
  EXPECT_EQ(read_text(dir / "after" / "in.txt.L17.LZSSE2"), "OLD COMPARISON");
  EXPECT_EQ(temporaries(dir / "after"), std::vector<std::string>{});
#endif
}

// ---- Names as long as the file system takes ------------------------------------------

struct LongName {
  size_t length;  // of the input name
  int status;     // of the compress run
};

void PrintTo(const LongName& c, std::ostream* os) { *os << c.length; }

class LongNames : public ::testing::TestWithParam<LongName> {};

// With 255 bytes the longest name: an input of 244 characters still has room for
// ".L17.LZSSE2"; one of 245 has not, and its run fails without touching the
// stream name, which the file system would take.
TEST_P(LongNames, EveryNameTheFileSystemTakesWorks) {
  const LongName& c = GetParam();
  TempDir dir;
  const std::string name = std::string(c.length - 4, 'n') + ".txt";
  const Bytes input = testing::text_bytes(9, 5000);
  write_file(dir / name, input);
  if (c.status != 0) write_file(dir / (name + ".Tarvolisk"), std::string("OLD STREAM"));
  const auto result = run_program(dir.path(), compress_args(name));
  ASSERT_EQ(result.status, c.status) << result.output;
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  if (c.status != 0) {
    EXPECT_EQ(last_line(result.output), "Tarvolisk: Can't write '" + name + ".L17.LZSSE2' file.");
    EXPECT_EQ(read_text(dir / (name + ".Tarvolisk")), "OLD STREAM");
    return;
  }
  // The round trip in the same folder replaces the input with its decoded copy.
  const auto back = run_program(dir.path(), {name + ".Tarvolisk"});
  ASSERT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(read_file(dir / name), input);
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongNames, ::testing::Values(LongName{200, 0}, LongName{244, 0}, LongName{245, 13}),
                         [](const ::testing::TestParamInfo<LongName>& info) {
                           return "input_of_" + std::to_string(info.param.length);
                         });

// ---- Inputs that are not regular files -----------------------------------------------

struct OddInput {
  const char* name;
  std::function<bool(const fs::path& dir, const std::string& input)> make;  // false: not possible here
};

void PrintTo(const OddInput& c, std::ostream* os) { *os << c.name; }

class OddInputs : public ::testing::TestWithParam<OddInput> {};

// Refused with a clear message and status 13 before anything is written, for
// plain names and for names that end in ".Tarvolisk".
TEST_P(OddInputs, AreRefusedBeforeAnythingIsWritten) {
  const OddInput& c = GetParam();
  for (const std::string input : {"odd", "odd.Tarvolisk"}) {
    SCOPED_TRACE(input);
    TempDir dir;
    if (!c.make(dir.path(), input)) GTEST_SKIP() << c.name << " cannot be made here";
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(dir.path())) before.push_back(e.path().filename().string());
    const auto result = run_program(dir.path(), input == "odd" ? compress_args(input) : std::vector<std::string>{input});
    EXPECT_EQ(result.status, 13) << result.output;
    EXPECT_EQ(last_line(result.output), "Tarvolisk: Can't open '" + input + "' file. It is not a regular file.")
        << result.output;
    EXPECT_EQ(result.output.find("Allocating"), std::string::npos) << result.output;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(before.begin(), before.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, before) << "the run wrote files";
  }
}

const OddInput kOddInputs[] = {
    {"folder", [](const fs::path& dir, const std::string& input) { return fs::create_directory(dir / input); }},
    {"link_to_a_folder",
     [](const fs::path& dir, const std::string& input) {
       fs::create_directory(dir / "target");
       std::error_code ec;
       fs::create_directory_symlink(dir / "target", dir / input, ec);
       return !ec;
     }},
#if !defined(_WIN32)
    {"link_to_dev_zero",
     [](const fs::path& dir, const std::string& input) {
       std::error_code ec;
       fs::create_symlink("/dev/zero", dir / input, ec);
       return !ec && fs::exists("/dev/zero");
     }},
    {"link_to_dev_null",
     [](const fs::path& dir, const std::string& input) {
       std::error_code ec;
       fs::create_symlink("/dev/null", dir / input, ec);
       return !ec && fs::exists("/dev/null");
     }},
    {"fifo", [](const fs::path& dir, const std::string& input) { return mkfifo((dir / input).c_str(), 0600) == 0; }},
    {"character_device",
     [](const fs::path& dir, const std::string& input) {
       return mknod((dir / input).c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // like /dev/zero
     }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Kinds, OddInputs, ::testing::ValuesIn(kOddInputs),
                         [](const ::testing::TestParamInfo<OddInput>& info) { return std::string(info.param.name); });

// ---- The benchmark's comparison file is checked before anything is written -----------------

TEST(DecodeBenchmarkRun, MissingComparisonFileFailsBeforeTheOutputIsWritten) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder in its place" : "missing");
    TempDir dir;
    write_file(dir / "x.bin.Tarvolisk", Bytes{0x33, 0x61, 0x62, 0x63});
    write_file(dir / "x.bin", std::string("OLD ORIGINAL"));
    if (folder) fs::create_directory(dir / "x.bin.L17.LZSSE2");
    const auto result = run_program(dir.path(), {"x.bin.Tarvolisk", "bench"});
    EXPECT_EQ(result.status, 13) << result.output;
    EXPECT_EQ(last_line(result.output).rfind("Tarvolisk: Can't open 'x.bin.L17.LZSSE2' file.", 0), 0u) << result.output;
    EXPECT_EQ(result.output.find("Warming up"), std::string::npos) << result.output;
    EXPECT_EQ(read_text(dir / "x.bin"), "OLD ORIGINAL");
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  }
}

#if !defined(_WIN32)

// ---- Modes -------------------------------------------------------------------------

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

struct ModeCase {
  const char* name;
  bool compress;
  mode_t input_mode;
  mode_t old_mode;  // 0: no file of the output's name before the run
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class OutputModes : public ::testing::TestWithParam<ModeCase> {};

// A replaced file keeps its mode; a new one gets the input's mode (whatever the
// process's umask would give).
TEST_P(OutputModes, FollowTheReplacedFileOrTheInput) {
  const ModeCase& c = GetParam();
  TempDir dir;
  const Bytes input = testing::text_bytes(13, 4000);
  write_file(dir / "in", input);
  if (!c.compress) {
    ASSERT_EQ(run_program(dir.path(), compress_args("in")).status, 0);
    fs::remove(dir / "in");
  }
  const std::string source = c.compress ? "in" : "in.Tarvolisk";
  ASSERT_EQ(chmod((dir / source).c_str(), c.input_mode), 0);
  const std::vector<std::string> outputs =
      c.compress ? std::vector<std::string>{"in.Tarvolisk", "in.L17.LZSSE2"} : std::vector<std::string>{"in"};
  for (const std::string& out : outputs) {
    if (!c.old_mode) {
      fs::remove(dir / out);
      continue;
    }
    write_file(dir / out, std::string("OLD"));
    ASSERT_EQ(chmod((dir / out).c_str(), c.old_mode), 0);
  }
  const auto result = run_program(dir.path(), c.compress ? compress_args(source) : std::vector<std::string>{source});
  ASSERT_EQ(result.status, 0) << result.output;
  for (const std::string& out : outputs) {
    EXPECT_NE(read_text(dir / out), "OLD") << out;
    EXPECT_EQ(mode_of(dir / out), c.old_mode ? c.old_mode : c.input_mode) << out;
  }
  if (!c.compress) {
    EXPECT_EQ(read_file(dir / "in"), input);
  }
}

const ModeCase kModeCases[] = {
    {"decompress_replaces_a_private_file", false, 0644, 0600},
    {"decompress_new_file_gets_the_streams_mode", false, 0660, 0},
    {"compress_replaces_both_outputs", true, 0644, 0640},
    {"compress_new_outputs_get_the_inputs_mode", true, 0662, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, OutputModes, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST(OutputModes, AReplacedFileKeepsItsOwnerWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  TempDir dir;
  const Bytes input = testing::text_bytes(14, 4000);
  write_file(dir / "in", input);
  ASSERT_EQ(run_program(dir.path(), compress_args("in")).status, 0);
  write_file(dir / "in", std::string("OLD"));
  ASSERT_EQ(chown((dir / "in").c_str(), 1234, 4321), 0);
  ASSERT_EQ(chmod((dir / "in").c_str(), 0604), 0);
  ASSERT_EQ(run_program(dir.path(), {"in.Tarvolisk"}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "in").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_file(dir / "in"), input);
}

// ---- Interrupts ------------------------------------------------------------------------

// Where a run is held for a signal: the fault library (tests/faults/fault_shim.c)
// stops it before its first write past `after` bytes to `file` (a name, or "#N"
// for the Nth output), creates `hold`/held, and waits there until it is
// signalled (or `hold`/go appears).
struct Hold {
  std::string file;
  long long after = 0;
  fs::path hold;
};

// Starts the program in `dir` with its output in dir/.output, held as `hold`
// says (if given); returns its id.
pid_t start_program(const fs::path& dir, const std::vector<std::string>& args, const Hold* hold = nullptr) {
  const std::string exe = TARVOLISK_EXE;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_text.emplace_back(*e);
  if (hold) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The library is not built with the sanitizers of a sanitizer build.
    env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    env_text.push_back(std::string("LD_PRELOAD=") + TARVOLISK_FAULT_SHIM);
    env_text.push_back("TARVOLISK_FAULT_KIND=pause");
    env_text.push_back("TARVOLISK_FAULT_FILE=" + hold->file);
    env_text.push_back("TARVOLISK_FAULT_AFTER=" + std::to_string(hold->after));
    env_text.push_back("TARVOLISK_FAULT_HOLD=" + hold->hold.string());
  } else if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int out = open(".output", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(121);
    dup2(out, 1);
    dup2(out, 2);
    execve(exe.c_str(), argv.data(), env.data());
    _exit(122);
  }
  return pid;
}

// Waits until the run started with `hold` is held there; false if it ended first.
bool wait_until_held(pid_t pid, const Hold& hold) {
  while (!fs::exists(hold.hold / "held")) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits for the process; its exit status, or -signal when a signal ended it.
int wait_status(pid_t pid) {
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) return -1000;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
}

// A stream of 192 literals and Match64 tokens that repeat them: 64 MiB of output.
Bytes large_stream() {
  Bytes stream;
  size_t n = 0;
  while (n < 192) {
    const size_t k = std::min<size_t>(7, 192 - n);
    stream.push_back(static_cast<uint8_t>((k << 4) | 3));
    for (size_t i = 0; i < k; ++i, ++n) stream.push_back(static_cast<uint8_t>(n * 7 + 3));
  }
  const uint8_t token[] = {0x93, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x83, 0x83};  // 192 bytes back, three times 64
  for (int t = 0; t < 349525; ++t) stream.insert(stream.end(), token, token + sizeof token);
  return stream;
}

class Interrupts : public ::testing::TestWithParam<int> {};

// A signal while the decompressed file is being written (the run held half-way,
// after its first MiB): nothing of it is left (no temporary name), the older
// file keeps its bytes, and the status is 128 + the signal. A kill, which
// nothing can catch, leaves nothing either: the output has no name until it
// is complete.
TEST_P(Interrupts, RemoveTheTemporaryFileAndKeepTheOlderOne) {
  const int sig = GetParam();
  TempDir dir, held;
  write_file(dir / "big.Tarvolisk", large_stream());
  write_file(dir / "big", std::string("OLD ORIGINAL"));
  const Hold hold{"#1", 1 << 20, held.path()};
  const pid_t pid = start_program(dir.path(), {"big.Tarvolisk"}, &hold);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until_held(pid, hold)) << read_text(dir / ".output");
  EXPECT_TRUE(testing::has_output_in_progress(pid, dir.path()));
  kill(pid, sig);
  EXPECT_EQ(wait_status(pid), sig == SIGKILL ? -SIGKILL : 128 + sig) << read_text(dir / ".output");
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".output", "big", "big.Tarvolisk"}));
  EXPECT_EQ(read_text(dir / "big"), "OLD ORIGINAL");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupts, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case SIGINT: return std::string("SIGINT");
                             case SIGTERM: return std::string("SIGTERM");
                             case SIGHUP: return std::string("SIGHUP");
                             default: return std::string("SIGKILL");
                           }
                         });

// A signal while a compress run builds its index (external mode, the run held
// at the first write to its swap file): the older outputs and log stay as they
// were, the swap file stays on disk, and the status is 128 + the signal.
TEST(Interrupts, DuringACompressRunKeepTheOlderOutputs) {
  TempDir dir, held;
  write_file(dir / "in.txt", testing::text_bytes(23, 8000));
  write_file(dir / "in.txt.Tarvolisk", std::string("OLD STREAM"));
  write_file(dir / "Tarvolisk.LOG", std::string("| an earlier row |\n"));
  const Hold hold{"Grimbolton_64bit.swp", 0, held.path()};
  const pid_t pid = start_program(dir.path(), {"in.txt", "x", "8", "16", "e"}, &hold);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until_held(pid, hold)) << read_text(dir / ".output");
  kill(pid, SIGINT);
  EXPECT_EQ(wait_status(pid), 128 + SIGINT) << read_text(dir / ".output");
  EXPECT_EQ(read_text(dir / "in.txt.Tarvolisk"), "OLD STREAM");
  EXPECT_EQ(read_text(dir / "Tarvolisk.LOG"), "| an earlier row |\n");
  EXPECT_FALSE(fs::exists(dir / "in.txt.L17.LZSSE2"));
  EXPECT_TRUE(fs::exists(dir / "Grimbolton_64bit.swp"));
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// ---- Two external-mode runs in one folder --------------------------------------------------

// The second run finds the swap file in use and refuses at once, leaving the
// first run's file as it is; the first then finishes, and its file stays.
TEST(SwapFile, ASecondRunInTheSameFolderRefusesAtOnce) {
  TempDir dir;
  const Bytes input = testing::text_bytes(21, 8000);
  write_file(dir / "in.txt", input);
  write_file(dir / "other.txt", testing::text_bytes(22, 3000));
  const fs::path swap = dir / "Grimbolton_64bit.swp";
  // Held at its swap file's first write, the file open and locked, so that the
  // second run meets it in use.
  TempDir held;
  const Hold hold{"Grimbolton_64bit.swp", 0, held.path()};
  const pid_t first = start_program(dir.path(), {"in.txt", "x", "8", "16", "e"}, &hold);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_until_held(first, hold)) << read_text(dir / ".output");
  const uintmax_t size_before = fs::file_size(swap);
  const auto second = run_program(dir.path(), {"other.txt", "x", "8", "8", "e"});
  const uintmax_t size_after = fs::file_size(swap);
  write_file(held / "go", std::string());
  const int first_status = wait_status(first);

  EXPECT_EQ(second.status, 7) << second.output;
  EXPECT_EQ(last_line(second.output),
            "Grimbolton: Can't use file 'Grimbolton_64bit.swp': another run in this folder is using it.");
  EXPECT_EQ(second.output.find("Allocating/ZEROing"), std::string::npos) << second.output;
  EXPECT_EQ(size_after, size_before) << "the second run changed the first run's swap file";
  EXPECT_FALSE(fs::exists(dir / "other.txt.Tarvolisk"));

  ASSERT_EQ(first_status, 0) << read_text(dir / ".output");
  EXPECT_TRUE(fs::exists(swap));
  fs::remove(dir / "in.txt");
  ASSERT_EQ(run_program(dir.path(), {"in.txt.Tarvolisk"}).status, 0);
  EXPECT_EQ(read_file(dir / "in.txt"), input);
}

#endif

}  // namespace
}  // namespace tarvolisk
