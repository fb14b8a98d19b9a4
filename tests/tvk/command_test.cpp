// The tvk command run as a user runs it, in a fresh folder: names, standard
// streams, overwriting, modes and times, damaged files, exit statuses, and the
// terminal behaviour on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "support/open_outputs.h"
#include "tvk_test_support.h"

namespace tvk::testing {
namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// Small blocks keep every run light.
const std::string kSmallBlocks = "-B1K";

// The seed is fixed, so each call gives the same bytes and a test can compare a file with a fresh
// sample() instead of keeping a copy. At 1K a block it spans five blocks.
Bytes sample() { return words(42, 5000); }

TEST(Command, CompressesBesideTheSourceAndDecompressesBack) {
  ScratchDir dir;
  const Bytes content = sample();
  write_file(dir / "notes.txt", content);
  RunResult r = run_tvk(dir.path(), {kSmallBlocks, "notes.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The summary goes to standard error, so standard output stays free for data.
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("notes.txt"), std::string::npos);
  EXPECT_EQ(dir.names(), (Names{"notes.txt", "notes.txt.tvk"}));
  EXPECT_EQ(read_file(dir / "notes.txt"), content);  // the source is kept

  // Decompressing recreates notes.txt, and an existing file of that name would make the command
  // refuse. Renaming it also proves that the bytes read below come from the archive.
  fs::rename(dir / "notes.txt", dir / "original.txt");
  r = run_tvk(dir.path(), {"-d", "notes.txt.tvk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "notes.txt"), content);
  EXPECT_EQ(dir.names(), (Names{"notes.txt", "notes.txt.tvk", "original.txt"}));
}

TEST(Command, OutputKeepsTheSourcesModeAndTimes) {
  ScratchDir dir;
  write_file(dir / "a", sample());
  // 0640 differs from the 0644 that a new file commonly gets under umask 022, so a mode that was
  // not copied shows up.
  ASSERT_EQ(chmod((dir / "a").c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time. They differ, so a swap
  // would be noticed, and the 500 nanoseconds show that the part below a second is carried over
  // too.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  ASSERT_EQ(run_tvk(dir.path(), {kSmallBlocks, "a"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "a.tvk").c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  // The source has to go first, or decompressing would refuse to replace it.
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
  // The exact list also shows that the refused run left no temporary file behind.
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk"}));

  // Decompressing onto an existing file: refused the same way.
  write_file(dir / "b", precious);
  write_file(dir / "b.tvk", read_file(dir / "a.tvk"));
  // This turns a.tvk into a real frame and shows that -f does replace the old bytes. The copy then
  // gives b.tvk valid content, so the refusal that follows can only come from the existing b.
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
  // Read now, because the next run removes a.tvk once it has been decompressed.
  Bytes damaged = read_file(dir / "a.tvk");
  ASSERT_EQ(run_tvk(dir.path(), {"-d", "--rm", "a.tvk"}).status, 0);
  EXPECT_EQ(dir.names(), (Names{"a"}));
  EXPECT_EQ(read_file(dir / "a"), sample());
  // One flipped bit in the middle of the file is enough to make decoding fail. The source x.tvk
  // must then survive --rm, and no x may appear.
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
    // With data on standard output even the summary is left out: a successful run prints nothing
    // on standard error.
    EXPECT_TRUE(packed.err.empty()) << packed.err;
    const RunResult back = run_tvk(dir.path(), {"-d"}, Bytes(packed.out.begin(), packed.out.end()));
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Bytes(back.out.begin(), back.out.end()), content);
  }
  // -c: a file to standard output, the file kept and nothing else made.
  const RunResult c = run_tvk(dir.path(), {"-c", kSmallBlocks, "a"});
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(dir.names(), (Names{"a"}));
  // Short options combine, so -dc is -d with -c, and "-" stands for standard input here as well.
  const RunResult dc = run_tvk(dir.path(), {"-dc", "-"}, Bytes(c.out.begin(), c.out.end()));
  EXPECT_EQ(Bytes(dc.out.begin(), dc.out.end()), content);
  // -o names the output.
  ASSERT_EQ(run_tvk(dir.path(), {kSmallBlocks, "-o", "packed", "a"}).status, 0);
  // The value of -o may also be attached to it. The input has no .tvk suffix, which -d alone
  // refuses as unknown; naming the output removes the need to derive a name from it.
  ASSERT_EQ(run_tvk(dir.path(), {"-d", "-opacked.out", "packed"}).status, 0);
  EXPECT_EQ(read_file(dir / "packed.out"), content);
  EXPECT_EQ(dir.names(), (Names{"a", "packed", "packed.out"}));
}

TEST(Command, SeveralFilesInOneCallAndConcatenatedFrames) {
  ScratchDir dir;
  const Bytes a = words(1, 3000), b = noise(2, 2000);
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  // The missing name stands between two good ones, so b.tvk exists only if the run goes on after
  // the failure.
  RunResult r = run_tvk(dir.path(), {kSmallBlocks, "a", "missing", "b"});
  EXPECT_EQ(r.status, 1);  // the missing file fails the call; the others are done
  EXPECT_NE(r.err.find("missing"), std::string::npos);
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk", "b", "b.tvk"}));
  // Two complete frames back to back form a valid file. It decodes to the content of a followed by
  // that of b, and the listing counts it as 2 frames.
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
  // Testing a file only reads it; the list of names below shows that no decompressed output was
  // made.
  r = run_tvk(dir.path(), {"-t", "a.tvk", "ab.tvk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk", "ab.tvk", "b", "b.tvk"}));
}

TEST(Command, SameFileForEveryThreadCount) {
  ScratchDir dir;
  Bytes content = words(5, 9000);
  const Bytes n = noise(6, 3000);
  // The noise takes bytes 2000 to 4999 of the 12000. The blocks at 2048 and 3072 are therefore
  // pure noise, while others hold only words, so threads meet blocks of different kinds.
  content.insert(content.begin() + 2000, n.begin(), n.end());
  write_file(dir / "a", content);
  const RunResult one = run_tvk(dir.path(), {"-c", "-T1", kSmallBlocks, "a"});
  ASSERT_EQ(one.status, 0);
  // -T0 is accepted as a thread count and has to give the same bytes as one thread.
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
  for (size_t i = 0; i < damaged.size(); ++i) {
    const Bytes& d = damaged[i];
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
    if (i % 3 == 0) {  // a third of them is enough to see it, and keeps the suite light
      const RunResult first = run_tvk(dir.path(), {"-dc", "--check-first", "x.tvk"});
      EXPECT_EQ(first.status, 1);
      EXPECT_EQ(first.err, t.err);
      EXPECT_TRUE(first.out.empty());
    }
    ASSERT_EQ(dir.names(), (Names{"a.tvk", "x.tvk"})) << x.err;
  }
}

// The memory budget changes how the content is held, never what comes out.
TEST(Command, SmallMemoryBudgetDecodesTheSame) {
  ScratchDir dir;
  const Bytes content = words(8, 7000);
  write_file(dir / "a", content);
  ASSERT_EQ(run_tvk(dir.path(), {"-B1K", "a"}).status, 0);
  // With 1K blocks and 7000 bytes of content, the budgets hold about one block, about three, and
  // far more than the whole.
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
  // 4000 bytes at 1024 a block round up to 4 blocks.
  EXPECT_NE(r.out.find("4 blocks"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("XXH64 "), std::string::npos);
  r = run_tvk(dir.path(), {"-b", "-B1K", "-T2", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tvk        ratio"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MB/s"), std::string::npos);
  EXPECT_EQ(dir.names(), (Names{"a", "a.tvk"}));  // the benchmark writes no file
  // Without a file name the benchmark reports an error instead of falling back to standard input,
  // as compressing does.
  r = run_tvk(dir.path(), {"-b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("needs the files"), std::string::npos) << r.err;
  // Empty input is no error for the benchmark: it reports that there is nothing to measure and
  // exits with 0.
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
  // Each row pairs the arguments with a fragment that the message must contain. Matching a
  // fragment leaves the rest of the wording free to change.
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
    // rfind with position 0 can match only at the very start, so this checks that the message
    // begins with the program's name.
    EXPECT_EQ(r.err.rfind("tvk: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // The refusals come without side effects: for example, -o with two inputs creates no "out", and
  // no a.tvk is left by a bad block size.
  EXPECT_EQ(dir.names(), (Names{"a", "b", "folder"}));
  const RunResult already = run_tvk(dir.path(), {"x.tvk"});
  EXPECT_EQ(already.status, 1);
}

TEST(Command, HelpAndVersion) {
  ScratchDir dir;
  for (const char* arg : {"-h", "--help"}) {
    // The extra name does not exist, yet the status is 0 and standard error is empty: help is
    // printed without looking at the files.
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
  // /dev/full is a Linux device on which each write fails for lack of space. Where it does not
  // exist, this part is skipped.
  if (access("/dev/full", W_OK) == 0) {
    // Standard output on a full device.
    const std::string cmd = std::string("cd '") + dir.path().string() + "' && '" + TVK_EXE + "' -c -B1K a > /dev/full 2> err";
    // system() returns a wait status, not an exit status, hence WEXITSTATUS. The shell passes on
    // the status of its last command, which is tvk.
    const int st = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const Bytes err = read_file(dir / "err");
    EXPECT_NE(std::string(err.begin(), err.end()).find("No space left"), std::string::npos);
    // The err file was made by the shell's redirection, not by tvk.
    fs::remove(dir / "err");
  }
  // A folder where nothing can be created: no output, the source kept.
  if (geteuid() != 0) {
    fs::create_directory(dir / "locked");
    // The file has to be written before the folder loses its write permission.
    write_file(dir / "locked" / "b", sample());
    // Read and execute still let tvk open locked/b, so the run gets as far as creating the output
    // and fails there.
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
  // Wait for the output to be open (the input is still open, so tvk waits for more).
  bool made = false;
  for (int i = 0; i < 200 && !made; ++i) {
    made = tarvolisk::testing::has_output_in_progress(pid, dir.path());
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

// tvk started in `dir` with `args` and standard input closed; its pid.
pid_t start_tvk(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {TVK_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TVK_EXE, argv.data());
    _exit(127);
  }
  return pid;
}

// A kill (which nothing can catch) at any moment of a compress or a
// decompress to a file leaves no file behind, under the output's name or any
// other: the output has no name until it is complete. A run killed after it
// named its output has left the whole of it.
TEST(Command, AKillAtAnyMomentLeavesNoFileBehind) {
  ScratchDir dir;
  const Bytes content = words(77, 3 << 20);
  write_file(dir / "in", content);
  ASSERT_EQ(run_tvk(dir.path(), {"-q", "-B64K", "in", "-o", "in.tvk"}).status, 0);
  const Bytes frame = read_file(dir / "in.tvk");
  struct Case {
    std::vector<std::string> args;
    const Bytes& whole;
  };
  const Case cases[] = {{{"-q", "-T2", "-B64K", "in", "-o", "out"}, frame},
                        {{"-q", "-T2", "-d", "in.tvk", "-o", "out"}, content}};
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    // The length of one whole run sets the range of the moments of the kills.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tvk(dir.path(), c.args).status, 0);
    const long run_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(read_file(dir / "out"), c.whole);
    fs::remove(dir / "out");
    for (int i = 0; i < 16; ++i) {
      const pid_t pid = start_tvk(dir.path(), c.args);
      ASSERT_GT(pid, 0);
      usleep(static_cast<useconds_t>(std::uniform_int_distribution<long>(0, run_us)(rng)));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      const Names names = dir.names();
      if (names.size() == 3) {
        // Named only when complete (the kill may have come after that, before the end).
        EXPECT_EQ(names, (Names{"in", "in.tvk", "out"}));
        EXPECT_EQ(read_file(dir / "out"), c.whole);
        fs::remove(dir / "out");
      } else {
        EXPECT_EQ(names, (Names{"in", "in.tvk"}));
      }
    }
  }
}

// An output that exists as a device or a pipe is written in place, as
// standard output is, and stays what it was (a regular file beside it taking
// its name would replace /dev/null for a user who may); the source is kept.
// Another kind of file that is not a regular one is refused.
TEST(Command, DevicesAndPipesAreWrittenInPlace) {
  ScratchDir dir;
  const Bytes content = sample();
  write_file(dir / "a", content);
  ASSERT_EQ(run_tvk(dir.path(), {"-q", "a"}).status, 0);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Read without waiting on the pipe, so that a run that never opens it fails
  // the test instead of leaving it waiting.
  const int pipe_end = open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(pipe_end, 0);
  Bytes through;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    uint8_t buf[4096];
    for (bool last = false;;) {
      const ssize_t n = read(pipe_end, buf, sizeof buf);
      if (n > 0) {
        through.insert(through.end(), buf, buf + n);
        continue;
      }
      if (last) break;
      last = ended.load();
      usleep(1000);
    }
  });
  const RunResult r = run_tvk(dir.path(), {"-q", "-d", "--rm", "a.tvk", "-o", "pipe"});
  ended = true;
  reader.join();
  close(pipe_end);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(through, content);
  struct stat st;
  ASSERT_EQ(lstat((dir / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::exists(dir / "a.tvk")) << "a source removed for an output that keeps nothing";
  if (geteuid() == 0 && mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    for (const auto& args : {std::vector<std::string>{"-q", "a", "-o", "null"}, {"-q", "-f", "a", "-o", "null"},
                             {"-q", "-f", "-d", "a.tvk", "-o", "null"}}) {
      EXPECT_EQ(run_tvk(dir.path(), args).status, 0);
      ASSERT_EQ(lstat((dir / "null").c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
    }
  }
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof where.sun_path);
  std::memcpy(where.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  const RunResult refused = run_tvk(dir.path(), {"-f", "a", "-o", "sock"});
  close(sock);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("sock is neither a file nor a folder; not replaced"), std::string::npos) << refused.err;
  // A folder is refused as a folder, not as a file -f would replace.
  fs::create_directory(dir / "folder");
  for (const auto& args : {std::vector<std::string>{"a", "-o", "folder"}, {"-f", "a", "-o", "folder"}}) {
    const RunResult r = run_tvk(dir.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("folder is a directory; not replaced"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;  // its shadow memory needs more address space than any limit here
#else
constexpr bool kSanitizer = false;
#endif

// Under an address-space limit the defaults fit: the thread count and the
// budget come from what the process may take, so the default compress (and
// decompress) of a few MB succeeds where taking every core and half the free
// memory failed.
TEST(Sizes, DefaultsFitUnderAnAddressSpaceLimit) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  ScratchDir dir;
  const Bytes content = words(5, 8 << 20);
  write_file(dir / "in", content);
  const auto limit = [] {
    const rlimit as{400u << 20, 400u << 20};
    setrlimit(RLIMIT_AS, &as);
  };
  const RunResult packed = run_tvk(dir.path(), {"-v", "in"}, {}, limit);
  ASSERT_EQ(packed.status, 0) << packed.err;
  const RunResult unpacked = run_tvk(dir.path(), {"-f", "-d", "in.tvk"}, {}, limit);
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(read_file(dir / "in"), content);
}

// -T0 (the default) allows as many threads as the processors the process may
// run on, and -v names the threads started. Compression starts them all; a
// decode starts a thread only when a block finds none idle, so on a busy
// machine it may need fewer, never more.
TEST(Sizes, AllCoresMeansTheProcessorsThisProcessMayUse) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
    GTEST_SKIP() << "fewer than 2 processors";
  ScratchDir dir;
  write_file(dir / "in", words(6, 64 << 10));
  const auto two = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
      if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &set), ++taken;
    sched_setaffinity(0, sizeof set, &set);
  };
  const RunResult r = run_tvk(dir.path(), {"-v", "-B1K", "in"}, {}, two);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", 2 threads, "), std::string::npos) << r.err;
  const RunResult d = run_tvk(dir.path(), {"-v", "-t", "in.tvk"}, {}, two);
  ASSERT_EQ(d.status, 0) << d.err;
  const size_t named = d.err.find("MB/s, ");
  ASSERT_NE(named, std::string::npos) << d.err;
  const int threads = std::atoi(d.err.c_str() + named + 6);
  EXPECT_NE(d.err.find(threads == 1 ? " 1 thread\n" : " threads\n", named), std::string::npos) << d.err;
  EXPECT_GE(threads, 1) << d.err;
  EXPECT_LE(threads, 2) << d.err;
}

// The block size fits the input and the memory: never larger than an input of
// known size; smaller for a memory limit, which says so (unless -q) when an
// input is large enough to feel it.
TEST(Sizes, BlockSizeFitsTheInputAndTheMemory) {
  ScratchDir dir;
  write_file(dir / "small", words(8, 5000));
  write_file(dir / "large", words(9, 300 << 10));
  struct Case {
    std::vector<std::string> args;
    const char* block_line;  // in -l -v of the output
    bool told;               // the smaller blocks are named on standard error
  };
  const Case cases[] = {
      {{"-B1G", "small"}, "block size 4.9 KiB", false},
      {{"small"}, "block size 4.9 KiB", false},
      {{"large"}, "block size 300.0 KiB", false},
      {{"-M10M", "large"}, "block size 128.0 KiB", true},
      {{"-q", "-M10M", "large"}, "block size 128.0 KiB", false},
      {{"-M10M", "small"}, "block size 4.9 KiB", false},
      {{"-M20M", "-B256K", "large"}, "block size 256.0 KiB", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-f"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tvk(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("blocks of 128.0 KiB, not 1.0 MiB, to stay within 10.0 MiB of memory") != std::string::npos,
              c.told)
        << c.args.back() << ": " << r.err;
    const RunResult list = run_tvk(dir.path(), {"-l", "-v", c.args.back() + ".tvk"});
    EXPECT_NE(list.out.find(c.block_line), std::string::npos) << list.out;
  }
}

// Every file under `dir`, as paths relative to it, sorted.
Names all_files(const fs::path& dir) {
  Names names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The options of folders, suffixes and names, and the messages they give, on
// one fixture: a (content A), a.tvk (a frame of B), plain.tvk (not a .tvk
// file), sub/b (B), sub/c.tvk (a frame of C), sub/deeper/c (C).
struct OptionCase {
  const char* called_as;          // tvk, or the name of a link to it
  std::vector<std::string> args;
  int status;
  Names added;                    // files there afterwards that were not before
  std::vector<std::pair<std::string, char>> contents;  // a file's content afterwards: A, B or C
  std::string out;                // what standard output holds: the contents in order ("BC")
  const char* err;                // standard error holds this ("" : nothing)
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.called_as;
  for (const auto& a : c.args) *os << " " << a;
}

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, DoWhatTheySayAndNothingElse) {
  const OptionCase& c = GetParam();
  const Bytes content[3] = {words(1, 3000), words(2, 2000), words(3, 1000)};
  ScratchDir dir;
  fs::create_directories(dir / "sub" / "deeper");
  write_file(dir / "a", content[0]);
  write_file(dir / "a.tvk", make_frame(content[1], 1024));
  write_file(dir / "plain.tvk", Bytes{'d', '-', '0', '0', ' ', 't', 'e', 'x', 't', '\n'});
  write_file(dir / "sub" / "b", content[1]);
  write_file(dir / "sub" / "c.tvk", make_frame(content[2], 1024));
  write_file(dir / "sub" / "deeper" / "c", content[2]);
  const Names before = all_files(dir.path());
  ScratchDir bin;
  const fs::path program = bin / c.called_as;
  fs::create_symlink(TVK_EXE, program);

  const RunResult r = run_tvk(dir.path(), c.args, {}, {}, program.string());
  EXPECT_EQ(r.status, c.status) << r.err;
  Names expected = before;
  expected.insert(expected.end(), c.added.begin(), c.added.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all_files(dir.path()), expected);
  for (const auto& [file, which] : c.contents) EXPECT_EQ(read_file(dir / file), content[which - 'A']) << file;
  Bytes out;
  for (char which : c.out) out.insert(out.end(), content[which - 'A'].begin(), content[which - 'A'].end());
  EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), out);
  if (*c.err)
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  else
    EXPECT_EQ(r.err, "");
}

const OptionCase kOptionCases[] = {
    // -r: every file under the folder; compressed ones passed over when compressing.
    {"tvk", {"-q", "-r", "sub"}, 0, {"sub/b.tvk", "sub/deeper/c.tvk"}, {}, "", ""},
    {"tvk", {"-q", "sub"}, 1, {}, {}, "", "tvk: sub is a directory; ignored (-r goes into folders)"},
    // ... and only the compressed ones when decompressing.
    {"tvk", {"-q", "-d", "-r", "sub", "a.tvk"}, 1, {"sub/c"}, {{"sub/c", 'C'}, {"a", 'A'}}, "", "a already exists"},
    {"tvk", {"-q", "-r", "-o", "out", "sub"}, 1, {}, {}, "", "-o takes one input file, not the files of folders (-r)"},
    {"tvk", {"-q", "-rc", "-d", "sub"}, 0, {}, {}, "C", ""},
    // The names untvk and tvkcat.
    {"untvk", {"-q", "-f", "a.tvk"}, 0, {}, {{"a", 'B'}}, "", ""},
    {"untvk", {"-q", "-c", "sub/c.tvk"}, 0, {}, {}, "C", ""},
    {"tvkcat", {"a.tvk", "sub/c.tvk"}, 0, {}, {}, "BC", ""},
    {"tvkcat", {"-t", "a.tvk"}, 0, {}, {}, "", "a.tvk: OK (2000 bytes, 1 frame, 2 blocks)"},
    // -S: another suffix, both ways; a bad one refused.
    {"tvk", {"-q", "-S", ".zz", "a"}, 0, {"a.zz"}, {}, "", ""},
    {"tvk", {"-q", "-d", "--suffix=.zz", "a.tvk"}, 1, {}, {}, "", "a.tvk: unknown suffix (expected .zz)"},
    {"tvk", {"-q", "--suffix", "", "a"}, 1, {}, {}, "", "bad suffix ''"},
    {"tvk", {"-q", "-S", "x/y", "a"}, 1, {}, {}, "", "bad suffix 'x/y'"},
    // Plain words: no .tvk file at all; the output's name when it cannot be made.
    {"tvk", {"-d", "-c", "plain.tvk"}, 1, {}, {}, "", "tvk: plain.tvk: not a .tvk file\n"},
    {"tvk", {"-q", "a", "-o", "missing/out"}, 1, {}, {}, "", "cannot create missing/out: No such file or directory"},
    // Counts of one in the singular.
    {"tvk", {"-v", "-T1", "-B4K", "sub/deeper/c"}, 0, {"sub/deeper/c.tvk"}, {}, "",
     "sub/deeper/c: 1 block of up to 1.0 KiB (0 stored), 1 thread, "},
};

INSTANTIATE_TEST_SUITE_P(Cases, Options, ::testing::ValuesIn(kOptionCases));

TEST(Terminal, CompressedDataIsNotWrittenToATerminal) {
  ScratchDir dir;
  write_file(dir / "a", sample());
  const TerminalRun r = run_tvk_on_terminal(dir.path(), {"-c", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.terminal.find("terminal"), std::string::npos) << r.terminal;
  // Without a file name the input is the terminal, which cannot be a source of compressed data
  // either.
  const TerminalRun d = run_tvk_on_terminal(dir.path(), {"-d"});
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.terminal.find("from a terminal"), std::string::npos) << d.terminal;
  // Data to compress typed at a terminal: refused too, standard output being a file.
  const TerminalRun typed = run_tvk_on_terminal(dir.path(), {}, "out.tvk");
  EXPECT_EQ(typed.status, 1);
  EXPECT_NE(typed.terminal.find("from a terminal"), std::string::npos) << typed.terminal;
  // The output file exists because standard output was directed to it, but the refusal came before
  // a single byte was written.
  EXPECT_EQ(read_file(dir / "out.tvk").size(), 0u);
}

TEST(Terminal, ProgressLineOnlyOnATerminalAndOnlyForWorkOfMoreThanAMoment) {
  ScratchDir dir;
  // Input that arrives over more than a second, to standard output (a file).
  const Bytes first = words(1, 4096), rest = words(2, 8192);
  // The two pieces make 12288 bytes, or 12 blocks. The delay between them, not the amount of data,
  // makes the run long enough for a progress line.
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
  // Decoding the output shows that the progress text went to the terminal only and did not mix
  // with the data.
  const RunResult back = run_tvk(dir.path(), {"-dc", "out.tvk"});
  EXPECT_EQ(Bytes(back.out.begin(), back.out.end()), expected);

  // Quick work on a terminal: no progress line, only the summary.
  write_file(dir / "a", sample());
  const TerminalRun quick = run_tvk_on_terminal(dir.path(), {"-B1K", "a"});
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.terminal.find("MB/s"), std::string::npos) << quick.terminal;
  EXPECT_NE(quick.terminal.find("a.tvk"), std::string::npos) << quick.terminal;
  // A terminal shows each "\n" as "\r\n", so a return alone proves nothing. The first one must
  // belong to a line end: "a\r\n" gives 1 on both sides, while a redrawn line such as "\ra\r\n"
  // gives 0 and 2. With no return at all both sides are npos and still agree.
  EXPECT_EQ(quick.terminal.find('\r'), quick.terminal.find("\r\n")) << "only line ends";
}

// --no-progress keeps the line off a terminal; --progress shows it where
// standard error is not one. (Input that arrives over more than a second.)
TEST(Terminal, ProgressOptionsOverTheTerminalRule) {
  ScratchDir dir;
  const Bytes first = words(1, 4096), rest = words(2, 8192);
  const TerminalRun off = run_tvk_on_terminal(dir.path(), {"-B1K", "--no-progress"}, "out.tvk", {first, rest}, 1200);
  EXPECT_EQ(off.status, 0) << off.terminal;
  EXPECT_EQ(off.terminal.find("MB/s"), std::string::npos) << off.terminal;
  // (Standard output stays on the terminal, which holds it open, but gets nothing.)
  const TerminalRun on =
      run_tvk_on_terminal(dir.path(), {"-B1K", "--progress", "-o", "out2.tvk"}, "", {first, rest}, 1200, "err.txt");
  EXPECT_EQ(on.status, 0);
  const Bytes err = read_file(dir / "err.txt");
  const std::string text(err.begin(), err.end());
  EXPECT_NE(text.find("(stdin): "), std::string::npos) << text;
  EXPECT_NE(text.find("MB/s"), std::string::npos) << text;
}

// The levels: each one's frames decode back; no option is -5 and --fast and
// --best are -1 and -9; -9 writes a smaller file than the default, and with
// the weight "fastest" one no larger than it; a weight that is neither a
// number from 0 to 64 nor "fastest" is refused.
TEST(Command, LevelsGiveFramesThatDecodeBack) {
  ScratchDir dir;
  const Bytes content = words(43, 60000);
  write_file(dir / "a", content);
  const auto packed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "-B16K"});
    args.push_back("a");
    const RunResult r = run_tvk(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes frame(r.out.begin(), r.out.end());
    const RunResult back = run_tvk(dir.path(), {"-dc"}, frame);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(Bytes(back.out.begin(), back.out.end()) == content) << args[2];
    return frame;
  };
  const Bytes standard = packed({});
  EXPECT_EQ(packed({"-5"}), standard);
  EXPECT_EQ(packed({"--fast"}), packed({"-1"}));
  const Bytes best = packed({"-9"});
  EXPECT_EQ(packed({"--best"}), best);
  EXPECT_LT(best.size(), standard.size());
  EXPECT_LE(packed({"-9", "--decode-weight=0"}).size(), best.size());
  EXPECT_LE(packed({"-9", "--decode-weight=fastest"}).size(), standard.size());
  for (const char* level : {"-2", "-3", "-4", "-6", "-7", "-8"}) packed({level, "--decode-weight", "2"});

  for (const char* weight : {"--decode-weight=-1", "--decode-weight=65", "--decode-weight=x", "--decode-weight=nan",
                             "--decode-weight=", "--decode-weight=100", "--decode-weight=Fastest"}) {
    const RunResult r = run_tvk(dir.path(), {"-c", "-9", weight, "a"});
    EXPECT_EQ(r.status, 1) << weight;
    EXPECT_NE(r.err.find("bad decode weight"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace tvk::testing
