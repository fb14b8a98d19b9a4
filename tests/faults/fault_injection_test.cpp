// Faults around a run of the program: inputs that cannot be read or shrink while
// they are read, outputs that cannot be written, a disk that fills while each
// file is written, verifications that fail, a key-index pool too small and a
// root table too large for the memory. Each run ends with its message and
// status, leaves no partial or temporary file, and leaves every file that was
// there before either as it was or (the logs) with whole lines added; a run that
// fails replaces none of the outputs of an earlier run and logs no row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stream/sanitizer.h"
#include "support/test_support.h"

namespace tarvolisk {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::read_file;
using testing::read_text;
using testing::TempDir;
using testing::write_file;

constexpr bool kAddressSanitizer = TARVOLISK_ASAN != 0;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Fault {
  const char* kind = nullptr;  // see fault_shim.c; nullptr: no library
  const char* file = "";
  long long after = 0;
  bool small_address_space = false;  // the run may not reserve more than 32 GiB
  const char* environment = "";      // more NAME=value settings for the run
  const char* program = TARVOLISK_EXE;
};

// The shell command that runs the program in `dir` with the fault, its output in `out`.
std::string command_with(const fs::path& dir, const Fault& fault, const std::vector<std::string>& args,
                         const fs::path& out);

// Runs the program in `dir` with the fault; status and output.
testing::ProgramResult run_with(const fs::path& dir, const Fault& fault, const std::vector<std::string>& args) {
  const fs::path out = dir / ".fault-output";
  const int raw = std::system(command_with(dir, fault, args, out).c_str());
  testing::ProgramResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.output = read_text(out);
  fs::remove(out);
  return result;
}

std::string command_with(const fs::path& dir, const Fault& fault, const std::vector<std::string>& args,
                         const fs::path& out) {
  std::string command = "cd " + quote(dir.string()) + " && ";
  std::string asan = "ASAN_OPTIONS=" + quote(std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                             ":verify_asan_link_order=0:allocator_may_return_null=1" +
                                             (fault.small_address_space ? ":max_allocation_size_mb=32768" : ""));
  if (fault.small_address_space && !kAddressSanitizer) command += "ulimit -v 33554432 && ";
  command += "exec env " + asan;
  if (fault.kind) {
    command += " LD_PRELOAD=" + quote(TARVOLISK_FAULT_SHIM) + " TARVOLISK_FAULT_KIND=" + fault.kind +
               " TARVOLISK_FAULT_FILE=" + quote(fault.file) + " TARVOLISK_FAULT_AFTER=" + std::to_string(fault.after);
  }
  if (*fault.environment) command += std::string(" ") + fault.environment;
  command += " " + quote(fault.program);
  for (const auto& a : args) command += " " + quote(a);
  command += " > " + quote(out.string()) + " 2>&1";
  return command;
}

std::string last_line(const std::string& output) {
  std::string text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t cut = text.find_last_of("\r\n");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

const std::vector<std::string> kSettings = {"x", "8", "8", "i"};

// The files a compress run writes, and what a clean run writes into them.
struct Reference {
  Bytes input, stream, comparison;
};

const Reference& reference() {
  static const Reference r = [] {
    Reference ref;
    ref.input = testing::text_bytes(77, 8000);
    TempDir dir;
    write_file(dir / "in.txt", ref.input);
    std::vector<std::string> args = {"in.txt"};
    args.insert(args.end(), kSettings.begin(), kSettings.end());
    const auto result = run_with(dir.path(), Fault{}, args);
    EXPECT_EQ(result.status, 0) << result.output;
    ref.stream = read_file(dir / "in.txt.Tarvolisk");
    ref.comparison = read_file(dir / "in.txt.L17.LZSSE2");
    return ref;
  }();
  return r;
}

enum class Run { compress, decompress };

struct FaultCase {
  const char* name;
  Run run;
  Fault fault;
  std::vector<std::string> settings;  // after the input name (compress runs)
  int status;
  std::string message;  // the last line of the output begins with it
  std::string untouched;  // the file under the fault: exactly what was there before
  const char* key_log = "";  // a line "Grimbolton.LOG" must hold afterwards
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// What each run finds in its folder: older outputs, logs with earlier rows, and
// (for decompress runs) a valid stream of the input.
const std::map<std::string, std::string> kOldCompress = {
    {"in.txt.Tarvolisk", "OLD STREAM"},      {"in.txt.L17.LZSSE2", "OLD COMPARISON"},
    {"Tarvolisk.LOG", "| an earlier row |\n"}, {"Tarvolisk.ratio-graph.csv", "1.50\n"},
    {"Grimbolton.LOG", "Grimbolton report:\n"},
};

class FaultInjection : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjection, EndsWithItsMessageAndLeavesNoDamage) {
  const FaultCase& c = GetParam();
  // Under AddressSanitizer the address space cannot be limited; then only a
  // system that refuses such a block shows the failure.
  if (c.fault.small_address_space && kAddressSanitizer && read_text("/proc/sys/vm/overcommit_memory") == "1\n")
    GTEST_SKIP() << "memory overcommit is unlimited";
  const Reference& ref = reference();
  TempDir dir;
  std::map<std::string, std::string> old;
  std::vector<std::string> args;
  if (c.run == Run::compress) {
    old = kOldCompress;
    write_file(dir / "in.txt", ref.input);
    fs::create_directory(dir / "ro");
    write_file(dir / "ro" / "in.txt", ref.input);
    args = {std::string(std::string(c.fault.file) == "ro/" ? "ro/in.txt" : "in.txt")};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
  } else {
    old = {{"in.txt", "OLD ORIGINAL"}};
    write_file(dir / "in.txt.Tarvolisk", ref.stream);
    args = {"in.txt.Tarvolisk"};
  }
  for (const auto& [name, text] : old) write_file(dir / name, text);
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "in.txt.Tarvolisk.d");
  write_file(dir / "folder" / "keep", std::string("kept"));
  if (std::string(c.name) == "input_is_a_folder") args[0] = "folder";
  if (std::string(c.name) == "input_is_a_pipe") {
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    args[0] = "pipe";
  }
  if (std::string(c.name) == "output_name_is_a_folder") {
    fs::remove(dir / "in.txt.Tarvolisk");
    fs::rename(dir / "folder", dir / "in.txt.Tarvolisk");
    old.erase("in.txt.Tarvolisk");
  }

  const auto result = run_with(dir.path(), c.fault, args);
  EXPECT_EQ(result.status, c.status) << result.output;
  EXPECT_EQ(last_line(result.output).rfind(c.message, 0), 0u) << "last line: " << last_line(result.output);
  if (c.status != 0) {
    EXPECT_EQ(result.output.find("Bottomline"), std::string::npos);
  }
  if (c.fault.kind && std::string(c.fault.kind) == "mismatch") {
    EXPECT_NE(result.output.find("Verification (input and output blocks mismatch) FAILED!\n"), std::string::npos)
        << result.output;
  }

  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tarvolisk-partial-"), std::string::npos)
        << "partial file left: " << entry.path();
    EXPECT_NE(entry.path().filename().string().rfind(".tvk-", 0), 0u) << "temporary file left: " << entry.path();
  }
  if (!c.untouched.empty()) {
    ASSERT_TRUE(old.count(c.untouched)) << c.untouched;
    EXPECT_EQ(read_text(dir / c.untouched), old[c.untouched]) << c.untouched << " was changed";
  }
  // A failed run replaces no output of an earlier one and logs no row.
  if (c.status != 0) {
    for (const char* name : {"in.txt.Tarvolisk", "in.txt.L17.LZSSE2", "Tarvolisk.LOG", "in.txt"}) {
      if (!old.count(name)) continue;
      EXPECT_EQ(read_text(dir / name), old[name]) << name << " was changed by a failed run";
    }
  }
  if (*c.key_log) {
    EXPECT_NE(read_text(dir / "Grimbolton.LOG").find(c.key_log), std::string::npos);
  }
  // Every file that was there is either as it was or complete.
  for (const auto& [name, text] : old) {
    const std::string now = read_text(dir / name);
    if (now == text) continue;
    if (name == "in.txt.Tarvolisk") EXPECT_EQ(read_file(dir / name), ref.stream) << "a partial stream";
    else if (name == "in.txt.L17.LZSSE2") EXPECT_EQ(read_file(dir / name), ref.comparison) << "a partial comparison";
    else if (name == "in.txt") EXPECT_EQ(read_file(dir / name), ref.input) << "a partial output";
    else {  // the logs and the graph: the earlier lines, then whole lines
      EXPECT_EQ(now.rfind(text, 0), 0u) << name << " lost its earlier lines";
      EXPECT_EQ(now.back(), '\n') << name << " ends in a partial line";
    }
  }
  EXPECT_EQ(read_text(dir / (std::string(c.name) == "output_name_is_a_folder" ? "in.txt.Tarvolisk" : "folder") / "keep"),
            "kept");
}

const std::vector<std::string> kExternal = {"x", "8", "8", "e"};
constexpr long long kSwapBytes = 8 * 1048576 + 14;  // the swap file of an 8 MiB external pool

const FaultCase kCases[] = {
    {"input_is_a_folder", Run::compress, {}, kSettings, 13, "Tarvolisk: Can't open 'folder' file.", ""},
    {"input_is_a_pipe", Run::compress, {}, kSettings, 13, "Tarvolisk: Can't open 'pipe' file.", ""},
    {"input_shrinks_while_read", Run::compress, {"shrink", "in.txt", 1000}, kSettings, 13,
     "Tarvolisk: Can't read 'in.txt' file.", "in.txt.Tarvolisk"},
    {"stream_shrinks_while_read", Run::decompress, {"shrink", "in.txt.Tarvolisk", 1000}, {}, 13,
     "Tarvolisk: Can't read 'in.txt.Tarvolisk' file.", "in.txt"},
    {"output_folder_not_writable", Run::compress, {"readonly", "ro/", 0}, kSettings, 13,
     "Tarvolisk: Can't write 'ro/in.txt.Tarvolisk' file.", ""},
    {"output_name_is_a_folder", Run::compress, {}, kSettings, 13, "Tarvolisk: Can't write 'in.txt.Tarvolisk' file.",
     "in.txt.L17.LZSSE2"},
    // Outputs are written under temporary names first: "#1" is the first such file.
    {"disk_full_compressed_file", Run::compress, {"full", "#1", 1000}, kSettings, 13,
     "Tarvolisk: Can't write 'in.txt.Tarvolisk' file.", "in.txt.Tarvolisk"},
    {"disk_full_decompressed_file", Run::decompress, {"full", "#1", 1000}, {}, 13,
     "Tarvolisk: Can't write 'in.txt' file.", "in.txt"},
    {"disk_full_comparison_file", Run::compress, {"full", "#2", 1000}, kSettings, 13,
     "Tarvolisk: Can't write 'in.txt.L17.LZSSE2' file.", "in.txt.L17.LZSSE2"},
    {"disk_full_results_log", Run::compress, {"full", "Tarvolisk.LOG", 40}, kSettings, 1,
     "Tarvolisk: Can't write 'Tarvolisk.LOG' file.", "Tarvolisk.LOG"},
    // The graph and the key index's log are by-products: the run goes on without their lines.
    {"disk_full_ratio_graph", Run::compress, {"full", "Tarvolisk.ratio-graph.csv", 3}, kSettings, 0,
     "LZSSE2 vs Tarvolisk 'Velmora', ", "Tarvolisk.ratio-graph.csv"},
    {"disk_full_key_index_log", Run::compress, {"full", "Grimbolton.LOG", 10}, kSettings, 0,
     "LZSSE2 vs Tarvolisk 'Velmora', ", "Grimbolton.LOG"},
    {"disk_full_swap_file", Run::compress, {"full", "Grimbolton_64bit.swp", 100000}, kExternal, 7,
     "Grimbolton: Failure! Can't write swap file 'Grimbolton_64bit.swp'", "in.txt.Tarvolisk"},
    {"swap_file_fails_during_build", Run::compress, {"eio", "Grimbolton_64bit.swp", kSwapBytes + 3000}, kExternal, 7,
     "Grimbolton: Failure! Can't write swap file 'Grimbolton_64bit.swp'", "in.txt.Tarvolisk"},
    // A stream that does not decode to its input is no result: status 13, and
    // neither it nor the comparison file takes its name.
    {"verification_fails", Run::compress, {"mismatch", "#1", 8000}, kSettings, 13, "LZSSE2 vs Tarvolisk 'Velmora', ",
     "in.txt.Tarvolisk"},
    {"lzsse2_verification_fails", Run::compress, {"mismatch", "#2", 8000}, kSettings, 13,
     "LZSSE2 vs Tarvolisk 'Velmora', ", "in.txt.L17.LZSSE2"},
    {"key_index_pool_too_small", Run::compress, {}, {"x", "8", "0", "i"}, 7,
     "Grimbolton: Failure! Increment 'Memory for B-trees'!", "in.txt.Tarvolisk",
     "\nUsed value for third parameter in KB: 0\nGrimbolton: Failure! Increment 'Memory for B-trees'!\n"},
    {"hashsize_too_large_for_memory", Run::compress, {nullptr, "", 0, true}, {"x", "32", "8", "i"}, 7,
     "Grimbolton: Needed memory allocation denied!", "in.txt.Tarvolisk"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// After the key index has reported, the encoding needs the previous
// occurrences: where their memory is refused, in either mode, the run ends
// with the driver's memory message and status 13, after the index's report
// and before any output is written. A 5 MB input of one short period: its
// index is small, and the largest block of the previous occurrences (9 bytes
// per input byte) is the first one of 40 MB or more that the run asks for.
TEST(FaultInjectionMemory, RefusedPreviousOccurrencesEndTheRunAfterTheReport) {
  Bytes input(5000000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>("abcdefghijklmnopq"[i % 17]);
  for (const char* mode : {"i", "e"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    write_file(dir / "in.txt", input);
    const testing::ProgramResult run = run_with(dir.path(), Fault{"memory", "", 40 << 20}, {"in.txt", "x", "8", "8", mode});
    EXPECT_EQ(run.status, 13) << run.output;
    EXPECT_EQ(last_line(run.output), "Tarvolisk: Needed memory (85MB) allocation denied!") << run.output;
    EXPECT_NE(run.output.find("Grimbolton: RAM needed to house B-trees"), std::string::npos);
    EXPECT_NE(run.output.find("Compressing 5,000,000 bytes ..."), std::string::npos);
    EXPECT_EQ(read_text(dir / "Grimbolton.LOG"), "Grimbolton report:\n");
    EXPECT_FALSE(fs::exists(dir / "in.txt.Tarvolisk"));
    EXPECT_FALSE(fs::exists(dir / "Tarvolisk.ratio-graph.csv"));
    EXPECT_FALSE(fs::exists(dir / "Tarvolisk.LOG"));
  }
}

// The same faults from a real file system: a small tmpfs in a private mount
// namespace (root with the right to mount; skipped elsewhere). The input lies on
// it, so the program writes its outputs there; logs and graph stay outside.
struct MountCase {
  const char* name;
  const char* remount;  // "" or "ro": the file system made read-only once the files are there
  std::string message;
  const char* kept;     // a file there before the run that must keep its bytes
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class RealFileSystem : public ::testing::TestWithParam<MountCase> {};

TEST_P(RealFileSystem, EndsWithItsMessageAndLeavesNoDamage) {
  const MountCase& c = GetParam();
  const Reference& ref = reference();
  TempDir dir;
  fs::create_directory(dir / "mnt");
  const std::string probe = "unshare -m mount -t tmpfs -o size=16k tmpfs " + quote((dir / "mnt").string()) + " > /dev/null 2>&1";
  if (geteuid() != 0 || std::system(probe.c_str()) != 0) GTEST_SKIP() << "no private mounts here";
  write_file(dir / "in.txt", ref.input);
  write_file(dir / "old", std::string("OLD COMPARISON"));
  fs::create_directory(dir / "after");
  // 16 KiB: the input (two pages), the older comparison file and one free page,
  // which the compressed file takes; the comparison file then finds the disk full.
  std::string script = "mount -t tmpfs -o size=16k tmpfs mnt && cp in.txt mnt/in.txt && cp old mnt/in.txt.L17.LZSSE2";
  if (*c.remount) script += " && mount -o remount," + std::string(c.remount) + " mnt";
  script += " && { " + quote(TARVOLISK_EXE) + " mnt/in.txt x 8 8 i > output 2>&1; echo $? > status; cp -a mnt/. after/; }";
  const std::string command = "cd " + quote(dir.path().string()) + " && unshare -m sh -c " + quote(script);
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string output = read_text(dir / "output");
  EXPECT_EQ(read_text(dir / "status"), "13\n") << output;
  EXPECT_EQ(last_line(output), c.message) << output;
  EXPECT_EQ(read_text(dir / "after" / c.kept), "OLD COMPARISON");
  for (const auto& entry : fs::directory_iterator(dir / "after")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tarvolisk-partial-"), std::string::npos) << "partial file left: " << name;
    EXPECT_NE(name.rfind(".tvk-", 0), 0u) << "temporary file left: " << name;
    if (name == "in.txt.Tarvolisk") {
      EXPECT_EQ(read_file(entry.path()), ref.stream) << "a partial stream";
    }
  }
}

const MountCase kMountCases[] = {
    {"disk_full_comparison_file", "", "Tarvolisk: Can't write 'mnt/in.txt.L17.LZSSE2' file.", "in.txt.L17.LZSSE2"},
    {"read_only_output_folder", "ro", "Tarvolisk: Can't write 'mnt/in.txt.Tarvolisk' file.", "in.txt.L17.LZSSE2"},
};

INSTANTIATE_TEST_SUITE_P(Tmpfs, RealFileSystem, ::testing::ValuesIn(kMountCases),
                         [](const ::testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

// ---- Shared logs: another run's lines are never cut back ----------------------------

struct LogCase {
  const char* name;
  const char* log;
  int status;  // of the run whose append fails
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class SharedLogs : public ::testing::TestWithParam<LogCase> {};

// Starts `command` in the background; its process id.
pid_t start(const std::string& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits up to `seconds` (forever for a negative value) for the process; its
// status, or -1 while it still runs.
int wait_for(pid_t pid, int seconds) {
  for (int i = 0; seconds < 0 || i < seconds * 1000; ++i) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    usleep(1000);
  }
  return -1;
}

bool wait_for_file(const fs::path& file, pid_t pid) {
  while (!fs::exists(file)) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) return false;
    usleep(1000);
  }
  return true;
}

// One run's append to a log fails (the disk is full for that file) and holds
// there; another run appends its line meanwhile, or waits for the lock. The
// first run takes back only what it wrote: the log ends with the earlier lines
// and the other run's line, whole.
TEST_P(SharedLogs, AFailedAppendTakesBackOnlyItsOwnBytes) {
  const LogCase& c = GetParam();
  const Reference& ref = reference();
  TempDir dir;
  write_file(dir / "in.txt", ref.input);
  write_file(dir / "other.txt", testing::text_bytes(78, 6000));
  const std::string earlier = std::string(c.log) == std::string("Tarvolisk.LOG") ? "| an earlier row |\n" : "earlier line\n";
  write_file(dir / c.log, earlier);
  fs::create_directory(dir / "hold");

  Fault fault{"full", c.log, 0};
  const std::string hold = "TARVOLISK_FAULT_HOLD=" + quote((dir / "hold").string());
  fault.environment = hold.c_str();
  std::vector<std::string> args = {"in.txt"};
  args.insert(args.end(), kSettings.begin(), kSettings.end());
  const pid_t first = start(command_with(dir.path(), fault, args, dir / "first-output"));
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_file(dir / "hold" / "held", first)) << read_text(dir / "first-output");

  std::vector<std::string> other_args = {"other.txt"};
  other_args.insert(other_args.end(), kSettings.begin(), kSettings.end());
  const pid_t second = start(command_with(dir.path(), Fault{}, other_args, dir / "second-output"));
  ASSERT_GT(second, 0);
  // The other run either finishes (no lock keeps it) or waits for the lock.
  int second_status = wait_for(second, 3);
  write_file(dir / "hold" / "go", std::string());
  const int first_status = wait_for(first, -1);
  if (second_status < 0) second_status = wait_for(second, -1);

  EXPECT_EQ(first_status, c.status) << read_text(dir / "first-output");
  EXPECT_EQ(second_status, 0) << read_text(dir / "second-output");
  const std::string log = read_text(dir / c.log);
  ASSERT_EQ(log.rfind(earlier, 0), 0u) << c.log << " lost its earlier lines:\n" << log;
  const std::string added = log.substr(earlier.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << "the other run's line is gone or damaged:\n" << log;
  EXPECT_TRUE(!added.empty() && added.back() == '\n') << log;
  if (std::string(c.log) == "Tarvolisk.LOG") {
    EXPECT_NE(added.find("| other.txt \n"), std::string::npos) << log;
  }
  if (std::string(c.log) == "Grimbolton.LOG") {
    EXPECT_EQ(added, "Grimbolton report:\n");
  }
}

const LogCase kLogCases[] = {
    {"ratio_graph", "Tarvolisk.ratio-graph.csv", 0},
    {"results_log", "Tarvolisk.LOG", 1},
    {"key_index_log", "Grimbolton.LOG", 0},
};

INSTANTIATE_TEST_SUITE_P(Logs, SharedLogs, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// ---- Outputs reach the disk before they take their names -------------------------------

struct SyncCase {
  const char* name;
  Run run;
  size_t renames;  // outputs of the run
  bool named = false;  // on a file system that makes every file with a name
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class Durability : public ::testing::TestWithParam<SyncCase> {};

// Each output is flushed to the disk before it takes its name (renamed from its
// temporary name, or linked into place when made without one), and the folder
// after the names, so that a power loss leaves the
// old file or the new one under the name, never an empty one.
TEST_P(Durability, EachOutputIsFlushedBeforeItsRenameAndTheFolderAfter) {
  const SyncCase& c = GetParam();
  const Reference& ref = reference();
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  std::vector<std::string> args;
  if (c.run == Run::compress) {
    write_file(dir / "in.txt", ref.input);
    args = {"in.txt"};
    args.insert(args.end(), kSettings.begin(), kSettings.end());
  } else {
    write_file(dir / "in.txt.Tarvolisk", ref.stream);
    args = {"in.txt.Tarvolisk"};
  }
  const fs::path trace = folder / "trace";
  Fault fault{"trace", "", 0};
  const std::string traced =
      "TARVOLISK_TRACE=" + quote(trace.string()) + (c.named ? " TARVOLISK_NO_TMPFILE=1" : "");
  fault.environment = traced.c_str();
  const auto result = run_with(dir.path(), fault, args);
  ASSERT_EQ(result.status, 0) << result.output;

  std::vector<std::string> synced;
  size_t renamed = 0, linked = 0;  // outputs named from a temporary name, or linked into place
  bool folder_synced_after_last = false;
  for (const std::string& line : testing::split_lines(read_text(trace))) {
    if (line.rfind("fsync ", 0) == 0) {
      synced.push_back(line.substr(6));
      if (renamed + linked == c.renames && line.substr(6) == folder.string()) folder_synced_after_last = true;
    } else if (line.rfind("rename ", 0) == 0) {
      const std::string from = line.substr(7, line.find(' ', 7) - 7);
      if (fs::path(from).filename().string().rfind(".tvk-", 0) != 0) continue;
      ++renamed;
      const std::string full = (folder / fs::path(from).filename()).string();
      EXPECT_NE(std::find(synced.begin(), synced.end(), full), synced.end()) << from << " renamed before it was flushed";
    } else if (line.rfind("link ", 0) == 0) {
      // An output made without a name ("FOLDER/#INODE (deleted)") is linked
      // into place, or first to a temporary name that is then renamed.
      const size_t last = line.rfind(' ');
      const std::string from = line.substr(5, last - 5);
      const std::string to = fs::path(line.substr(last + 1)).filename().string();
      if (from.find(" (deleted)") == std::string::npos) continue;
      EXPECT_NE(std::find(synced.begin(), synced.end(), from), synced.end()) << to << " named before it was flushed";
      if (to.rfind(".tvk-", 0) == 0) synced.push_back((folder / to).string());
      else ++linked;
    }
  }
  // Where the file system can, every output is made without a name.
  EXPECT_EQ(c.named ? renamed : linked, c.renames) << read_text(trace);
  EXPECT_EQ(c.named ? linked : renamed, 0u) << read_text(trace);
  EXPECT_TRUE(folder_synced_after_last) << read_text(trace);
}

const SyncCase kSyncCases[] = {
    {"compress_run", Run::compress, 2},
    {"decompress_run", Run::decompress, 1},
    {"compress_run_named_temporaries", Run::compress, 2, true},
    {"decompress_run_named_temporaries", Run::decompress, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Runs, Durability, ::testing::ValuesIn(kSyncCases),
                         [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// ---- The last steps before an output takes its name ------------------------------------

struct NamingCase {
  const char* name;
  const char* kind;  // "close" or "sync": that step fails for the output under the fault
  const char* file;  // which output ("#N")
  Run run;
  bool tvk = false;        // tvk -f instead of the program (run: compress)
  bool named = false;      // on a file system that makes every file with a name
  bool old_files = true;   // older outputs have the names
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class NamingStep : public ::testing::TestWithParam<NamingCase> {};

// An output whose data may not have reached the disk (its flush or its close
// fails) replaces nothing: the run fails with its write message, every older
// output keeps its bytes under its name (an output already named by the run is
// given back its older file), and nothing is left that was not there before.
TEST_P(NamingStep, AFailedFlushOrCloseKeepsTheOlderFiles) {
  const NamingCase& c = GetParam();
  const Reference& ref = reference();
  TempDir dir;
  std::map<std::string, std::string> old;
  std::vector<std::string> args;
  Fault fault{c.kind, c.file, 0};
  fault.environment = c.named ? "TARVOLISK_NO_TMPFILE=1" : "";
  std::string message;
  int status = 13;
  if (c.tvk) {
    fault.program = TARVOLISK_TVK_EXE;
    write_file(dir / "in.txt", ref.input);
    if (c.old_files) old["in.txt.tvk"] = "OLD FRAME";
    args = {"-q", "-f", "in.txt"};
    message = "tvk: cannot write in.txt.tvk: Input/output error";
    status = 1;
  } else if (c.run == Run::compress) {
    write_file(dir / "in.txt", ref.input);
    if (c.old_files) old = {{"in.txt.Tarvolisk", "OLD STREAM"}, {"in.txt.L17.LZSSE2", "OLD COMPARISON"}};
    old["Tarvolisk.LOG"] = "| an earlier row |\n";
    args = {"in.txt"};
    args.insert(args.end(), kSettings.begin(), kSettings.end());
    message = std::string("Tarvolisk: Can't write '") + (std::string(c.file) == "#1" ? "in.txt.Tarvolisk" : "in.txt.L17.LZSSE2") +
              "' file.";
  } else {
    write_file(dir / "in.txt.Tarvolisk", ref.stream);
    if (c.old_files) old["in.txt"] = "OLD ORIGINAL";
    args = {"in.txt.Tarvolisk"};
    message = "Tarvolisk: Can't write 'in.txt' file.";
  }
  for (const auto& [name, text] : old) write_file(dir / name, text);
  // The key index's log and the graph are by-products that a failed run may add to.
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      if (n != "Grimbolton.LOG" && n != "Tarvolisk.ratio-graph.csv") found.push_back(n);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = names();

  const auto result = run_with(dir.path(), fault, args);
  EXPECT_EQ(result.status, status) << result.output;
  EXPECT_EQ(last_line(result.output), message) << result.output;
  for (const auto& [name, text] : old) EXPECT_EQ(read_text(dir / name), text) << name;
  EXPECT_EQ(names(), before);
}

const NamingCase kNamingCases[] = {
    {"close_fails_compressed_file", "close", "#1", Run::compress},
    {"close_fails_compressed_file_named_temporaries", "close", "#1", Run::compress, false, true},
    {"close_fails_comparison_file", "close", "#2", Run::compress},
    {"close_fails_comparison_file_named_temporaries", "close", "#2", Run::compress, false, true},
    {"sync_fails_compressed_file", "sync", "#1", Run::compress},
    {"sync_fails_compressed_file_named_temporaries", "sync", "#1", Run::compress, false, true},
    {"close_fails_decompressed_file", "close", "#1", Run::decompress},
    {"close_fails_decompressed_file_named_temporaries", "close", "#1", Run::decompress, false, true},
    {"close_fails_new_decompressed_file", "close", "#1", Run::decompress, false, false, false},
    {"tvk_close_fails", "close", "#1", Run::compress, true},
    {"tvk_close_fails_named_temporaries", "close", "#1", Run::compress, true, true},
    {"tvk_sync_fails", "sync", "#1", Run::compress, true},
    {"tvk_close_fails_new_file", "close", "#1", Run::compress, true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Outputs, NamingStep, ::testing::ValuesIn(kNamingCases),
                         [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.name); });

// Where the file system makes every file with a name, the output is written
// under its temporary name; an interrupt then removes that name. The run is
// held half-way through writing its output (the disk full at the first write
// that fails), its temporary file in sight, and interrupted.
TEST(NamedTemporaries, AnInterruptRemovesTheTemporaryFile) {
  const Reference& ref = reference();
  TempDir dir;
  write_file(dir / "in.txt.Tarvolisk", ref.stream);
  const fs::path hold = fs::canonical(dir.path()) / "hold";
  fs::create_directory(hold);
  Fault fault{"full", "#1", 1000};
  const std::string environment = "TARVOLISK_NO_TMPFILE=1 TARVOLISK_FAULT_HOLD=" + quote(hold.string());
  fault.environment = environment.c_str();
  const pid_t pid = start(command_with(dir.path(), fault, {"in.txt.Tarvolisk"}, hold / "output"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_file(hold / "held", pid)) << read_text(hold / "output");
  size_t named = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) named += e.path().filename().string().rfind(".tvk-", 0) == 0;
  EXPECT_EQ(named, 1u) << "no temporary name while the output was written";
  kill(pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 60), 128 + SIGINT) << read_text(hold / "output");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().filename() == "in.txt.Tarvolisk" || e.path().filename() == "hold") << e.path();
}

// External mode in a folder whose file system has no room for the swap file
// (2 MiB for a file of 8 MiB): the reservation fails, the zeros written in its
// place find the disk full, and the run ends with the swap-file message.
TEST(RealFileSystemSwapFile, NoRoomForTheSwapFileEndsWithItsMessage) {
  const Reference& ref = reference();
  TempDir dir;
  fs::create_directory(dir / "mnt");
  const std::string probe = "unshare -m mount -t tmpfs -o size=16k tmpfs " + quote((dir / "mnt").string()) + " > /dev/null 2>&1";
  if (geteuid() != 0 || std::system(probe.c_str()) != 0) GTEST_SKIP() << "no private mounts here";
  write_file(dir / "in.txt", ref.input);
  const std::string script = "mount -t tmpfs -o size=2m tmpfs mnt && cp in.txt mnt/in.txt && { cd mnt && " +
                             quote(TARVOLISK_EXE) + " in.txt x 8 8 e > ../output 2>&1; echo $? > ../status; ls -l > ../files; }";
  const std::string command = "cd " + quote(dir.path().string()) + " && unshare -m sh -c " + quote(script);
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string output = read_text(dir / "output");
  EXPECT_EQ(read_text(dir / "status"), "7\n") << output;
  EXPECT_EQ(last_line(output).rfind("Grimbolton: Failure! Can't write swap file 'Grimbolton_64bit.swp' at offset ", 0), 0u)
      << output;
  EXPECT_NE(output.find("Grimbolton: Allocating/ZEROing 8,388,622 bytes swap file ... \n"), std::string::npos) << output;
  EXPECT_EQ(read_text(dir / "files").find("in.txt.Tarvolisk"), std::string::npos) << read_text(dir / "files");
}

}  // namespace
}  // namespace tarvolisk
