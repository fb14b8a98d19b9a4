// The tvk command run as a user runs it, in a fresh folder: names, standard
// streams, overwriting, modes and times, damaged files, exit statuses, and the
// terminal behaviour on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tvk_test_support.h"

namespace tvk::testing {
namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// Small blocks keep every run light.
const std::string kSmallBlocks = "-B1K";

Bytes sample() { return words(42, 5000); }

TEST(Command, CompressesBesideTheSourceAndDecompressesBack) {
  ScratchDir dir;
  const Bytes content = sample();
  write_file(dir / "notes.txt", content);
  RunResult r = run_tvk(dir.path(), {kSmallBlocks, "notes.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("notes.txt"), std::string::npos);
  EXPECT_EQ(dir.names(), (Names{"notes.txt", "notes.txt.tvk"}));
  EXPECT_EQ(read_file(dir / "notes.txt"), content);  // the source is kept

  fs::rename(dir / "notes.txt", dir / "original.txt");
  r = run_tvk(dir.path(), {"-d", "notes.txt.tvk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "notes.txt"), content);
  EXPECT_EQ(dir.names(), (Names{"notes.txt", "notes.txt.tvk", "original.txt"}));
}

TEST(Command, OutputKeepsTheSourcesModeAndTimes) {
  ScratchDir dir;
  write_file(dir / "a", sample());
  ASSERT_EQ(chmod((dir / "a").c_str(), 0640), 0);
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  ASSERT_EQ(run_tvk(dir.path(), {kSmallBlocks, "a"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "a.tvk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  fs::remove(dir / "a");
  ASSERT_EQ(run_tvk(dir.path(), {"-d", "a.tvk"}).status, 0);
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
}

TEST(Command, NeverReplacesAnExistingOutputWithoutForce) {
  ScratchDir dir;
  const Bytes content = sample();
  const Bytes precious = {'k', 'e', 'e', 'p'};
  write_file(dir / "a", content);
  write_file(dir / "a.tvk", precious);
  RunResult r = run_tvk(dir.path(), {kSmallBlocks, "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir / "a.tvk"), precious);
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk"}));

  // Decompressing onto an existing file: refused the same way.
  write_file(dir / "b", precious);
  write_file(dir / "b.tvk", read_file(dir / "a.tvk"));
  ASSERT_EQ(run_tvk(dir.path(), {"-f", kSmallBlocks, "a"}).status, 0);
  fs::copy_file(dir / "a.tvk", dir / "b.tvk", fs::copy_options::overwrite_existing);
  r = run_tvk(dir.path(), {"-d", "b.tvk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "b"), precious);

  r = run_tvk(dir.path(), {"-d", "-f", "b.tvk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "b"), content);
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk", "b", "b.tvk"}));
}

TEST(Command, RmRemovesTheSourceOnlyAfterSuccess) {
  ScratchDir dir;
  write_file(dir / "a", sample());
  ASSERT_EQ(run_tvk(dir.path(), {"--rm", kSmallBlocks, "a"}).status, 0);
  EXPECT_EQ(dir.names(), (Names{"a.tvk"}));
  Bytes damaged = read_file(dir / "a.tvk");
  ASSERT_EQ(run_tvk(dir.path(), {"-d", "--rm", "a.tvk"}).status, 0);
  EXPECT_EQ(dir.names(), (Names{"a"}));
  EXPECT_EQ(read_file(dir / "a"), sample());
  damaged[damaged.size() / 2] ^= 1;
  write_file(dir / "x.tvk", damaged);
  EXPECT_EQ(run_tvk(dir.path(), {"-d", "--rm", "x.tvk"}).status, 1);
  EXPECT_EQ(dir.names(), (Names{"a", "x.tvk"}));
}

TEST(Command, StandardStreams) {
  ScratchDir dir;
  const Bytes content = sample();
  write_file(dir / "a", content);
  // No file: standard input to standard output, both ways; "-" is the same.
  for (const std::vector<std::string>& args : {std::vector<std::string>{kSmallBlocks}, {kSmallBlocks, "-"}}) {
    const RunResult packed = run_tvk(dir.path(), args, content);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_TRUE(packed.err.empty()) << packed.err;
    const RunResult back = run_tvk(dir.path(), {"-d"}, Bytes(packed.out.begin(), packed.out.end()));
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Bytes(back.out.begin(), back.out.end()), content);
  }
  // -c: a file to standard output, the file kept and nothing else made.
  const RunResult c = run_tvk(dir.path(), {"-c", kSmallBlocks, "a"});
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(dir.names(), (Names{"a"}));
  const RunResult dc = run_tvk(dir.path(), {"-dc", "-"}, Bytes(c.out.begin(), c.out.end()));
  EXPECT_EQ(Bytes(dc.out.begin(), dc.out.end()), content);
  // -o names the output.
  ASSERT_EQ(run_tvk(dir.path(), {kSmallBlocks, "-o", "packed", "a"}).status, 0);
  ASSERT_EQ(run_tvk(dir.path(), {"-d", "-opacked.out", "packed"}).status, 0);
  EXPECT_EQ(read_file(dir / "packed.out"), content);
  EXPECT_EQ(dir.names(), (Names{"a", "packed", "packed.out"}));
}

TEST(Command, SeveralFilesInOneCallAndConcatenatedFrames) {
  ScratchDir dir;
  const Bytes a = words(1, 3000), b = noise(2, 2000);
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  RunResult r = run_tvk(dir.path(), {kSmallBlocks, "a", "missing", "b"});
  EXPECT_EQ(r.status, 1);  // the missing file fails the call; the others are done
  EXPECT_NE(r.err.find("missing"), std::string::npos);
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk", "b", "b.tvk"}));
  Bytes both = read_file(dir / "a.tvk");
  const Bytes second = read_file(dir / "b.tvk");
  both.insert(both.end(), second.begin(), second.end());
  write_file(dir / "ab.tvk", both);
  r = run_tvk(dir.path(), {"-dc", "ab.tvk"});
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), expected);
  r = run_tvk(dir.path(), {"-l", "a.tvk", "ab.tvk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Ratio"), std::string::npos);
  EXPECT_NE(r.out.find("ab.tvk"), std::string::npos);
  EXPECT_NE(r.out.find("2 frames"), std::string::npos) << r.out;
  r = run_tvk(dir.path(), {"-t", "a.tvk", "ab.tvk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk", "ab.tvk", "b", "b.tvk"}));
}

TEST(Command, SameFileForEveryThreadCount) {
  ScratchDir dir;
  Bytes content = words(5, 9000);
  const Bytes n = noise(6, 3000);
  content.insert(content.begin() + 2000, n.begin(), n.end());
  write_file(dir / "a", content);
  const RunResult one = run_tvk(dir.path(), {"-c", "-T1", kSmallBlocks, "a"});
  ASSERT_EQ(one.status, 0);
  for (const char* t : {"-T2", "-T5", "-T0"}) {
    const RunResult many = run_tvk(dir.path(), {"-c", t, kSmallBlocks, "a"});
    EXPECT_EQ(many.out, one.out) << t;
  }
}

// Every single-byte change and every cut of a file: -t and -d fail with
// status 1 and leave nothing behind.
TEST(Command, DamagedFilesAreRefusedAndLeaveNothing) {
  ScratchDir dir;
  write_file(dir / "a", words(3, 2500));
  ASSERT_EQ(run_tvk(dir.path(), {kSmallBlocks, "--rm", "a"}).status, 0);
  const Bytes good = read_file(dir / "a.tvk");
  std::vector<Bytes> damaged;
  for (size_t at = 0; at < good.size(); at += 11) {
    Bytes d = good;
    d[at] ^= 0x20;
    damaged.push_back(d);
  }
  for (size_t keep : {size_t(0), size_t(3), size_t(21), good.size() / 2, good.size() - 1})
    damaged.emplace_back(good.begin(), good.begin() + static_cast<long>(keep));
  const Bytes content = words(3, 2500);
  for (const Bytes& d : damaged) {
    write_file(dir / "x.tvk", d);
    const RunResult t = run_tvk(dir.path(), {"-t", "x.tvk"});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find("x.tvk: "), std::string::npos) << t.err;
    const RunResult x = run_tvk(dir.path(), {"-d", "x.tvk"});
    EXPECT_EQ(x.status, 1);
    // To standard output, the blocks that passed before the damage stay
    // written: whole blocks of the content; checked first, nothing.
    const RunResult c = run_tvk(dir.path(), {"-dc", "x.tvk"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, t.err);
    EXPECT_LE(c.out.size(), content.size());
    EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(), content.begin()));
    EXPECT_TRUE(c.out.size() % 1024 == 0 || c.out.size() == content.size()) << c.out.size();
    const RunResult first = run_tvk(dir.path(), {"-dc", "--check-first", "x.tvk"});
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.err, t.err);
    EXPECT_TRUE(first.out.empty());
    ASSERT_EQ(dir.names(), (Names{"a.tvk", "x.tvk"})) << x.err;
  }
}

// The memory budget changes how the content is held, never what comes out.
TEST(Command, SmallMemoryBudgetDecodesTheSame) {
  ScratchDir dir;
  const Bytes content = words(8, 7000);
  write_file(dir / "a", content);
  ASSERT_EQ(run_tvk(dir.path(), {"-B1K", "a"}).status, 0);
  for (const char* budget : {"-M1K", "-M3K", "-M1G"}) {
    const RunResult r = run_tvk(dir.path(), {"-dc", budget, "-T3", "a.tvk"});
    EXPECT_EQ(r.status, 0) << budget << ": " << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), content) << budget;
  }
}

TEST(Command, ListAndBenchmarkPrintTheirFigures) {
  ScratchDir dir;
  write_file(dir / "a", words(9, 4000));
  ASSERT_EQ(run_tvk(dir.path(), {"-B1K", "a"}).status, 0);
  RunResult r = run_tvk(dir.path(), {"-lv", "a.tvk"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* column : {"Frames", "Blocks", "Compressed", "Uncompressed", "Ratio", "Check", "Filename"})
    EXPECT_NE(r.out.find(column), std::string::npos) << column;
  EXPECT_NE(r.out.find("4 blocks"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("XXH64 "), std::string::npos);
  r = run_tvk(dir.path(), {"-b", "-B1K", "-T2", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tvk        ratio"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MB/s"), std::string::npos);
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk"}));  // the benchmark writes no file
  r = run_tvk(dir.path(), {"-b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("needs the files"), std::string::npos) << r.err;
  write_file(dir / "empty", Bytes{});
  r = run_tvk(dir.path(), {"-b", "empty", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("nothing to measure"), std::string::npos) << r.out;
}

TEST(Command, OddArgumentsGetAMessageAndStatusOne) {
  ScratchDir dir;
  write_file(dir / "a", sample());
  write_file(dir / "b", sample());
  fs::create_directory(dir / "folder");
  const std::vector<std::pair<std::vector<std::string>, const char*>> table = {
      {{"--frobnicate"}, "unknown option"},
      {{"-x", "a"}, "unknown option -x"},
      {{"-T"}, "needs a value"},
      {{"-Tmany", "a"}, "thread count"},
      {{"-B", "12", "a"}, "block size"},
      {{"-B", "2G", "a"}, "block size"},
      {{"-M", "lots", "a"}, "memory"},
      {{"--help=yes"}, "takes no value"},
      {{"-o", "out", "a", "b"}, "one input"},
      {{"-d", "a"}, "unknown suffix"},
      {{"folder"}, "directory"},
      {{"nothing-here"}, "nothing-here"},
      {{"-", "-"}, "only once"},
      {{"-M", "1M", "-B", "1M", "a"}, "more than the limit"},
  };
  for (const auto& [args, expected] : table) {
    const RunResult r = run_tvk(dir.path(), args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find(expected), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err.rfind("tvk: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(dir.names(), (Names{"a", "b", "folder"}));
  const RunResult already = run_tvk(dir.path(), {"x.tvk"});
  EXPECT_EQ(already.status, 1);
}

TEST(Command, HelpAndVersion) {
  ScratchDir dir;
  for (const char* arg : {"-h", "--help"}) {
    const RunResult r = run_tvk(dir.path(), {arg, "ignored-file"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: tvk"), std::string::npos);
    EXPECT_TRUE(r.err.empty());
  }
  for (const char* arg : {"-V", "--version"}) {
    const RunResult r = run_tvk(dir.path(), {arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("tvk ", 0), 0u) << r.out;
  }
  EXPECT_TRUE(dir.names().empty());
}

TEST(Command, WriteFailuresAreReported) {
  ScratchDir dir;
  write_file(dir / "a", sample());
  if (access("/dev/full", W_OK) == 0) {
    // Standard output on a full device.
    const std::string cmd = std::string("cd '") + dir.path().string() + "' && '" + TVK_EXE + "' -c -B1K a > /dev/full 2> err";
    const int st = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const Bytes err = read_file(dir / "err");
    EXPECT_NE(std::string(err.begin(), err.end()).find("No space left"), std::string::npos);
    fs::remove(dir / "err");
  }
  // A folder where nothing can be created: no output, the source kept.
  if (geteuid() != 0) {
    fs::create_directory(dir / "locked");
    write_file(dir / "locked" / "b", sample());
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const RunResult r = run_tvk(dir.path(), {"-B1K", "locked/b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(dir / "a"), sample());
}

// Interrupted while its output is being made, tvk leaves nothing behind: the
// temporary file goes, and no output appears.
TEST(Command, AnInterruptLeavesNoTemporaryFile) {
  ScratchDir dir;
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(feed[0], 0);
    close(feed[0]);
    close(feed[1]);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execl(TVK_EXE, TVK_EXE, "-q", "-B1K", "-o", "out.tvk", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(feed[0]);
  const Bytes part = words(4, 3000);
  ASSERT_EQ(write(feed[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // Wait for the temporary file (the input is still open, so tvk waits for more).
  bool made = false;
  for (int i = 0; i < 200 && !made; ++i) {
    for (const auto& name : dir.names()) made = made || name.rfind(".tvk-", 0) == 0;
    if (!made) usleep(10000);
  }
  EXPECT_TRUE(made);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  close(feed[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_TRUE(dir.names().empty()) << dir.names().size();
}

TEST(Terminal, CompressedDataIsNotWrittenToATerminal) {
  ScratchDir dir;
  write_file(dir / "a", sample());
  const TerminalRun r = run_tvk_on_terminal(dir.path(), {"-c", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.terminal.find("terminal"), std::string::npos) << r.terminal;
  const TerminalRun d = run_tvk_on_terminal(dir.path(), {"-d"});
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.terminal.find("from a terminal"), std::string::npos) << d.terminal;
  // Data to compress typed at a terminal: refused too, standard output being a file.
  const TerminalRun typed = run_tvk_on_terminal(dir.path(), {}, "out.tvk");
  EXPECT_EQ(typed.status, 1);
  EXPECT_NE(typed.terminal.find("from a terminal"), std::string::npos) << typed.terminal;
  EXPECT_EQ(read_file(dir / "out.tvk").size(), 0u);
}

TEST(Terminal, ProgressLineOnlyOnATerminalAndOnlyForWorkOfMoreThanAMoment) {
  ScratchDir dir;
  // Input that arrives over more than a second, to standard output (a file).
  const Bytes first = words(1, 4096), rest = words(2, 8192);
  const TerminalRun slow =
      run_tvk_on_terminal(dir.path(), {"-B1K", "-T2"}, "out.tvk", {first, rest}, 1500);
  EXPECT_EQ(slow.status, 0) << slow.terminal;
  EXPECT_NE(slow.terminal.find("MB/s"), std::string::npos) << slow.terminal;
  EXPECT_NE(slow.terminal.find("(stdin): "), std::string::npos);
  EXPECT_NE(slow.terminal.find('\r'), std::string::npos);
  // The line is cleared at the end: after the last figures, only spaces and returns.
  const std::string tail = slow.terminal.substr(slow.terminal.rfind("MB/s") + 4);
  EXPECT_NE(tail.find('\r'), std::string::npos);
  EXPECT_EQ(tail.find_first_not_of(" \r"), std::string::npos) << tail;
  Bytes expected = first;
  expected.insert(expected.end(), rest.begin(), rest.end());
  const RunResult back = run_tvk(dir.path(), {"-dc", "out.tvk"});
  EXPECT_EQ(Bytes(back.out.begin(), back.out.end()), expected);

  // Quick work on a terminal: no progress line, only the summary.
  write_file(dir / "a", sample());
  const TerminalRun quick = run_tvk_on_terminal(dir.path(), {"-B1K", "a"});
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.terminal.find("MB/s"), std::string::npos) << quick.terminal;
  EXPECT_NE(quick.terminal.find("a.tvk"), std::string::npos) << quick.terminal;
  EXPECT_EQ(quick.terminal.find('\r'), quick.terminal.find("\r\n")) << "only line ends";
}

}  // namespace
}  // namespace tvk::testing
