/*
 * Makes the inputs the tests decode, keeps their scratch folders, and runs programs while
 * capturing their output and exit status. Frames come either from the real compressor or, for long
 * ones, from a few compressed records repeated under fresh checksums. On POSIX a run is a fork
 * whose child arranges its streams and calls exec, while the parent feeds and drains the pipes
 * until both outputs end and only then waits for the status. The terminal variant reads a
 * pseudo-terminal and feeds standard input from a thread. On Windows the command interpreter runs
 * the program with its streams in files beside the scratch folder.
 */
#include "tvk_test_support.h"

#if defined(_WIN32)
#include <windows.h>

#include "support/command_line_quote.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "tvk/compress.h"
#include "tvk/decode.h"
#include "tvk/frame_format.h"

namespace tvk::testing {

namespace fs = std::filesystem;

// The generator's sequence is fixed by the C++ standard, so a seed names the same bytes on each
// run. The loop overshoots by up to a word and its separator, and the resize cuts that off, so the
// text may end in the middle of a word.
Bytes words(uint64_t seed, size_t size) {
  static const char* const kWords[] = {"frame", "block", "stream", "check", "sum", "tvk", "byte", "order",
                                       "little", "endian", "magic", "size", "content", "skip", "the", "of"};
  std::mt19937_64 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const char* w = kWords[rng() % 16];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(rng() % 9 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

Bytes noise(uint64_t seed, size_t size) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  // One draw per byte, keeping bits 32 to 39 of the 64.
  for (auto& b : out) b = static_cast<uint8_t>(rng() >> 32);
  return out;
}

Bytes make_frame(const Bytes& content, uint32_t block_size, unsigned threads, bool with_size) {
  MemorySource source(content.data(), content.size());
  VectorSink sink;
  CompressSettings s;
  s.block_size = block_size;
  s.threads = threads;
  CompressStats stats;
  std::string error;
  // Without with_size the compressor gets no content size at all, which is different from a size
  // of 0.
  if (!compress_frame(source, with_size ? std::optional<uint64_t>(content.size()) : std::nullopt, sink, s, stats, error))
    throw std::runtime_error("make_frame: " + error);
  return sink.bytes;
}

// Compresses each distinct block once, however often order repeats it, and writes block by block,
// so memory depends on the distinct blocks and not on the frame's length. With order {0, 1, 0} two
// records are made, and the first goes out twice, sealed for position 0 and then for position 2.
void write_frame_of_blocks(const std::vector<Bytes>& blocks, const std::vector<size_t>& order, uint32_t block_size,
                           Sink& frame, Sink* content) {
  // Each distinct block's record, as block 0 of a frame of its own.
  std::vector<Bytes> records;
  for (const Bytes& b : blocks) {
    // The stated content size is order.size() * block_size, and the loop below hashes block_size
    // bytes of each block, so a shorter block would be read past its end.
    if (b.size() != block_size) throw std::runtime_error("frame_of_blocks: a block of another size");
    const Bytes one = make_frame(b, block_size);
    // Cuts off the frame header, the end mark and the content checksum, which leaves the block
    // header, payload and block checksum. The long header size applies because this frame states
    // its content size.
    records.emplace_back(one.begin() + kFrameHeaderSizeLong, one.end() - kEndMarkSize - kContentChecksumSize);
  }
  const Bytes header = frame_header(block_size, true, uint64_t(order.size()) * block_size);
  bool ok = frame.write(header.data(), header.size());
  ContentHash hash;
  for (size_t i = 0; i < order.size(); ++i) {
    // Rewritten in place for each use: no block is copied (the test stays small, sanitized too).
    Bytes& r = records.at(order[i]);
    // The checksum covers the record up to its own last bytes and also takes the block's position,
    // so a record reused at another position needs a new one.
    put_u32(r.data() + r.size() - kBlockChecksumSize, block_checksum(r.data(), r.size() - kBlockChecksumSize, i));
    // Once a write has failed, ok short-circuits the later ones, and the failure is thrown after
    // the loop.
    ok = ok && frame.write(r.data(), r.size());
    hash.update(blocks[order[i]].data(), block_size);
    if (content) ok = ok && content->write(blocks[order[i]].data(), block_size);
  }
  // The zeros are the end mark, and the content hash goes in behind them.
  uint8_t trailer[kEndMarkSize + kContentChecksumSize] = {};
  put_u64(trailer + kEndMarkSize, hash.digest());
  if (!ok || !frame.write(trailer, sizeof trailer)) throw std::runtime_error("frame_of_blocks: cannot write");
}

Bytes frame_of_blocks(const std::vector<Bytes>& blocks, const std::vector<size_t>& order, uint32_t block_size,
                      Bytes* content) {
  VectorSink frame, decoded;
  write_frame_of_blocks(blocks, order, block_size, frame, content ? &decoded : nullptr);
  if (content) *content = std::move(decoded.bytes);
  return std::move(frame.bytes);
}

FileSink::FileSink(const fs::path& file) : file_(std::fopen(file.string().c_str(), "wb")) {
  if (!file_) throw std::runtime_error("cannot create " + file.string());
}
// Writes are buffered by stdio, so the file is sure to be complete for another reader only after
// the sink is destroyed.
FileSink::~FileSink() { std::fclose(file_); }
bool FileSink::write(const uint8_t* data, size_t size) { return std::fwrite(data, 1, size, file_) == size; }

ScratchDir::ScratchDir() {
#if defined(_WIN32)
  std::random_device seed;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("tvk-test-" + std::to_string(seed()));
    // False means the name already exists, so another number is tried. Other failures throw.
    if (fs::create_directory(candidate)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot make a scratch folder");
#else
  std::string pattern = (fs::temp_directory_path() / "tvk-test-XXXXXX").string();
  // Replaces the X's in pattern itself, which is the folder's real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have taken the folder's permissions away, and removal needs them back. Errors go to
  // ec because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::names() const {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(path_)) n.push_back(e.path().filename().string());
  // Directory iteration has no specified order, and tests compare the result with a fixed list.
  std::sort(n.begin(), n.end());
  return n;
}

Bytes read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

#if defined(_WIN32)

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

RunResult run_tvk(const fs::path& dir, const std::vector<std::string>& args, const Bytes& input,
                  const std::function<void()>& in_child, const std::string& program) {
  if (in_child) throw std::logic_error("no limits to set before a program starts on Windows");
  // Through cmd, with the standard streams in files of the scratch folder's
  // parent (so that the folder holds only what tvk leaves).
  const fs::path streams = dir.parent_path() / (dir.filename().string() + ".streams");
  fs::create_directories(streams);
  write_file(streams / "in", input);
  using tarvolisk::testing::quote_argument;
  // The outer pair of quotes is for cmd, which strips the first and last quote of such a command
  // and keeps the inner ones. If cd fails, && skips the program and the status is that of cd.
  std::wstring command = L"\"cd /d " + quote_argument(dir.wstring()) + L" && " +
                         quote_argument(fs::path(program).make_preferred().wstring());
  for (const auto& a : args) command += L" " + quote_argument(fs::path(std::u8string(a.begin(), a.end())).wstring());
  command += L" < " + quote_argument((streams / "in").wstring()) + L" > " + quote_argument((streams / "out").wstring()) +
             L" 2> " + quote_argument((streams / "err").wstring()) + L"\"";
  RunResult r;
  r.status = _wsystem(command.c_str());
  r.out = read_all(streams / "out");
  r.err = read_all(streams / "err");
  std::error_code ec;
  fs::remove_all(streams, ec);
  return r;
}

#else

namespace {

// Runs in the forked child and never returns. A relative program path is resolved from dir, since
// chdir comes first, and execv does not search PATH. It leaves with _exit so that the parent's
// buffered output and exit handlers are not run a second time.
[[noreturn]] void exec_program(const fs::path& dir, const std::vector<std::string>& args) {
  if (chdir(dir.c_str()) != 0) _exit(127);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

[[noreturn]] void exec_tvk(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TVK_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  exec_program(dir, argv);
}

// A program ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137. The
// peak covers the child and the descendants it waited for, so for a shell pipeline it is that of
// the largest process.
int wait_status(pid_t pid, long* peak_rss_kb = nullptr) {
  int st = 0;
  struct rusage usage {};
  while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {
  }
  if (peak_rss_kb) *peak_rss_kb = usage.ru_maxrss;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

RunResult run_tvk(const fs::path& dir, const std::vector<std::string>& args, const Bytes& input,
                  const std::function<void()>& in_child, const std::string& program) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(dir, argv, input, in_child);
}

RunResult run_program(const fs::path& dir, const std::vector<std::string>& argv, const Bytes& input,
                      const std::function<void()>& in_child, const fs::path& stdout_file) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    if (stdout_file.empty()) {
      dup2(out[1], 1);
    } else {
      const int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    }
    dup2(err[1], 2);
    // If the child kept in[1], it would hold its own standard input open and never see its end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // Runs once the streams are in place, so it can still replace one, as by a dup2 onto 1.
    if (in_child) in_child();
    exec_program(dir, argv);
  }
  close(in[0]);
  // The read below reports the end only when no write end is left, the parent's included. With a
  // stdout_file the child closes its own too, so r.out stays empty.
  close(out[1]);
  close(err[1]);
  // A program may exit without reading all its input. The write then fails with EPIPE instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);
  RunResult r;
  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Never blocked on a full pipe while the program waits for its output to be read.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    // Each index is the stream's place in fds for this round, or -1 if it is closed. With the
    // input done, output is at 0 and errors at 1.
    if (in_fd >= 0) fds[io = n++] = {in_fd, POLLOUT, 0};
    if (out_open) fds[oo = n++] = {out[0], POLLIN, 0};
    if (err_open) fds[eo = n++] = {err[0], POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Also true on POLLERR, when the reader is gone: the write fails and the input is closed.
    if (io >= 0 && fds[io].revents) {
      const ssize_t w = write(in_fd, input.data() + written, std::min<size_t>(input.size() - written, 65536));
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    for (auto [idx, fd, text, open] : {std::tuple{oo, out[0], &r.out, &out_open}, std::tuple{eo, err[0], &r.err, &err_open}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0)
        text->append(buf, static_cast<size_t>(got));
      else
        *open = false;
    }
  }
  // The program closed both outputs before taking all its input. Closing this end lets it see the
  // end of input, so the wait below cannot hang on that.
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  r.status = wait_status(pid, &r.peak_rss_kb);
  return r;
}

// The child starts with all three standard streams on the terminal, and only those asked for are
// redirected. Without input_parts, standard input stays the terminal.
TerminalRun run_tvk_on_terminal(const fs::path& dir, const std::vector<std::string>& args, const std::string& stdout_file,
                                const std::vector<Bytes>& input_parts, int pause_ms, const std::string& stderr_file) {
  int feed[2] = {-1, -1};
  if (!input_parts.empty() && pipe(feed) != 0) throw std::runtime_error("pipe failed");
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (feed[0] >= 0) {
      dup2(feed[0], 0);
      close(feed[0]);
      close(feed[1]);
    }
    if (!stdout_file.empty()) {
      const int fd = open((dir / stdout_file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      close(fd);
    }
    if (!stderr_file.empty()) {
      const int fd = open((dir / stderr_file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(127);
      dup2(fd, 2);
      close(fd);
    }
    exec_tvk(dir, args);
  }
  signal(SIGPIPE, SIG_IGN);
  TerminalRun r;
  std::thread feeder;
  if (feed[0] >= 0) {
    // With the parent's read end closed, the feeder's writes fail once the program is gone, so the
    // join below can finish.
    close(feed[0]);
    // A separate thread, because the program may stop reading until its terminal output is
    // drained. The pause falls between parts: three parts at 100 ms take at least 200 ms.
    feeder = std::thread([&] {
      for (size_t i = 0; i < input_parts.size(); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        const Bytes& part = input_parts[i];
        size_t done = 0;
        while (done < part.size()) {
          const ssize_t w = write(feed[1], part.data() + done, part.size() - done);
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
      }
      close(feed[1]);
    });
  }
  char buf[4096];
  for (;;) {
    const ssize_t got = read(master, buf, sizeof buf);
    if (got > 0) {
      r.terminal.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // EIO once the program has closed its side
  }
  if (feeder.joinable()) feeder.join();
  close(master);
  r.status = wait_status(pid);
  return r;
}

#endif

}  // namespace tvk::testing
