/*
 * Turns the command line into one run over a list of files: run_command parses the options,
 * settles threads, memory budget and block size in a Context, then hands each file to the function
 * for the chosen mode. Those functions open the input, settle and check the destination, and only
 * then create an output. They stream through the codec and commit the output once the codec has
 * succeeded; a source is removed last. Failures are reported where they occur and passed up as
 * false, so one bad file does not stop the others but makes the exit status 1.
 */
#include "tvk/command.h"

#include <tarvolisk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvk/codec.h"
#include "tvk/file_io.h"
#include "tvk/frame_format.h"

#ifdef TVK_WITH_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif

namespace tvk {
namespace {

constexpr const char* kSuffix = ".tvk";

enum class Mode { compress, decompress, test, list, bench };

// The command line as given. When options conflict, the later one wins, as each simply overwrites
// its field. An unset optional, or 0 threads, means that run_command chooses the value.
struct Options {
  Mode mode = Mode::compress;
  bool to_stdout = false;
  std::optional<std::string> output;
  bool force = false;
  bool remove_source = false;
  int verbosity = 2;  // 0 nothing, 1 errors, 2 summaries, 3 details
  unsigned threads = 0;  // 0: all cores
  std::optional<uint64_t> memory_limit;
  std::optional<uint32_t> block_size;
  std::vector<std::string> files;
};

// The defaults and ranges told here are set in Options, parse_options and run_command, so a change
// there needs one here too.
const char* const kUsage =
    "Usage: tvk [OPTION]... [FILE]...\n"
    "Compresses each FILE to FILE.tvk, or decompresses FILE.tvk to FILE (-d).\n"
    "With no FILE, or when FILE is -, reads standard input and writes standard output.\n"
    "\n"
    "  -z, --compress        compress (the default)\n"
    "  -d, --decompress      decompress\n"
    "  -t, --test            check the integrity of compressed files (writes nothing)\n"
    "  -l, --list            list the frames of compressed files\n"
    "  -b, --bench           benchmark compression and decompression in memory\n"
    "  -c, --stdout          write to standard output\n"
    "  -o FILE               write to FILE (one input only)\n"
    "  -f, --force           replace existing outputs; write compressed data to a terminal\n"
    "  -k, --keep            keep the source files (the default)\n"
    "      --rm              remove each source file once its output is complete\n"
    "  -T N, --threads=N     use N threads (0: all cores, the default)\n"
    "  -M SIZE, --memory=SIZE  memory limit (default: half the available memory)\n"
    "  -B SIZE, --block-size=SIZE  block size, 1K .. 1G (default: 1M, less when memory is short)\n"
    "  -q, --quiet           print only errors (-qq: nothing)\n"
    "  -v, --verbose         print more\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "SIZE is a number of bytes with an optional K, M or G (1024-based).\n"
    "Exit status: 0 on success, 1 on any failure.\n";

// Starts at 2 and is set from the options only after parsing, so a bad option is reported even
// when -qq came before it. run_command may then lower it below Options::verbosity, when data goes
// to standard output.
int g_verbosity = 2;

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2, its values start at 3.
void message(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes to standard error, which keeps standard output free for data and listings. Text from the
// user, such as a file name, must come in through %s and not as the format, since a % in it would
// be read as a conversion.
void message(int level, const char* fmt, ...) {
  if (g_verbosity < level) return;
  va_list args;
  va_start(args, fmt);
  fputs("tvk: ", stderr);
  vfprintf(stderr, fmt, args);
  fputc('\n', stderr);
  va_end(args);
}
// Errors have level 1: they survive one -q and are silenced by the second.
#define TVK_ERROR(...) message(1, __VA_ARGS__)

// Takes digits, then an optional K, M or G in either case, which "B" or "iB" may follow: "64K",
// "64KB" and "64KiB" all give 64 << 10 = 65536. Signs, fractions and spaces are refused. `value`
// is written only on success.
bool parse_size(const std::string& text, uint64_t& value) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  size_t pos = 0;
  uint64_t v = 0;
  while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap silently: v * 10 +
    // digit fits exactly when v <= (UINT64_MAX - digit) / 10, rounded down.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++pos;
  }
  std::string unit = text.substr(pos);
  unsigned shift = 0;
  if (!unit.empty()) {
    switch (unit[0]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return false;
    }
    const std::string rest = unit.substr(1);
    if (!(rest.empty() || rest == "B" || rest == "iB")) return false;
  }
  // The shift must not push bits out at the top. For G the largest number is UINT64_MAX >> 30 =
  // 17179869183; one more would be 2^64 bytes and is refused.
  if (shift && v > (UINT64_MAX >> shift)) return false;
  value = v << shift;
  return true;
}

// The limit of six characters keeps the result at 999999 or less, so the sum cannot overflow and
// needs no check of its own. Leading zeros count towards the six.
bool parse_count(const std::string& text, unsigned& value) {
  if (text.empty() || text.size() > 6) return false;
  unsigned v = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  value = v;
  return true;
}

// 1: go on; 0: exit 0 (help, version); -1: exit 1.
int parse_options(int argc, char** argv, Options& o) {
  // Set by "--": from then on even arguments that start with a dash are files.
  bool only_files = false;
  // Finds the value of a short option: the rest of the same argument if there is any, else the
  // next argument. For "-T4", `at` is 2 and the value is "4"; for "-T 4", `at` equals the size, so
  // argv[++i] is taken. Advancing the caller's `i` keeps that value from being read again as a
  // file.
  auto need_value = [&](int& i, const std::string& arg, size_t at, std::string& value, const char* name) {
    if (at < arg.size()) {
      value = arg.substr(at);
      return true;
    }
    if (i + 1 >= argc) {
      TVK_ERROR("option %s needs a value (see tvk --help)", name);
      return false;
    }
    value = argv[++i];
    return true;
  };
  auto set_threads = [&](const std::string& v) {
    if (!parse_count(v, o.threads)) {
      TVK_ERROR("bad thread count '%s' (a number; 0 for all cores)", v.c_str());
      return false;
    }
    return true;
  };
  // 0 is refused because a budget of 0 means "no limit" to the codec, the opposite of what such an
  // option would seem to ask for.
  auto set_memory = [&](const std::string& v) {
    uint64_t m;
    if (!parse_size(v, m) || m == 0) {
      TVK_ERROR("bad memory limit '%s' (a size such as 512M or 4G)", v.c_str());
      return false;
    }
    o.memory_limit = m;
    return true;
  };
  // The range is checked on the 64-bit value, before the cast: otherwise a size of 4G plus 64K
  // would be cut to 64K and pass.
  auto set_block = [&](const std::string& v) {
    uint64_t b;
    if (!parse_size(v, b) || b < kMinBlockSize || b > kMaxBlockSize) {
      TVK_ERROR("bad block size '%s' (1K .. 1G)", v.c_str());
      return false;
    }
    o.block_size = static_cast<uint32_t>(b);
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is a file name for standard input, not an option. An empty argument also lands
    // here, which keeps arg[0] from being looked at when there is no character.
    if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      // Without "=", `eq` is npos and substr gives the whole argument. Only the first "=" splits,
      // so a value may contain others.
      const std::string name = arg.substr(0, eq);
      const bool has_value = eq != std::string::npos;
      const std::string value = has_value ? arg.substr(eq + 1) : "";
      // For options without a value: runs the action unless a "=value" was attached, so
      // "--force=no" is an error and does not set force.
      auto flag = [&](auto action) {
        if (has_value) {
          TVK_ERROR("option %s takes no value", name.c_str());
          return false;
        }
        action();
        return true;
      };
      // For options with a value, given as "--threads=4" or "--threads 4". An empty value after
      // "=" still counts as given and goes to the setter, where parse_count and parse_size refuse
      // it.
      auto valued = [&](auto setter) {
        if (has_value) return setter(value);
        if (i + 1 >= argc) {
          TVK_ERROR("option %s needs a value (see tvk --help)", name.c_str());
          return false;
        }
        return setter(std::string(argv[++i]));
      };
      bool ok;
      // These two return at once instead of going through flag(), so an attached value must be
      // refused here first.
      if ((name == "--help" || name == "--version") && has_value) {
        TVK_ERROR("option %s takes no value", name.c_str());
        return -1;
      }
      if (name == "--help") {
        fputs(kUsage, stdout);
        return 0;
      } else if (name == "--version") {
        printf("tvk %s (frame format %u, library %s)\n", TARVOLISK_VERSION_STRING, unsigned(kFrameVersion), tarvolisk_version());
        return 0;
      } else if (name == "--compress") ok = flag([&] { o.mode = Mode::compress; });
      else if (name == "--decompress" || name == "--uncompress") ok = flag([&] { o.mode = Mode::decompress; });
      else if (name == "--test") ok = flag([&] { o.mode = Mode::test; });
      else if (name == "--list") ok = flag([&] { o.mode = Mode::list; });
      else if (name == "--bench") ok = flag([&] { o.mode = Mode::bench; });
      else if (name == "--stdout" || name == "--to-stdout") ok = flag([&] { o.to_stdout = true; });
      else if (name == "--force") ok = flag([&] { o.force = true; });
      else if (name == "--keep") ok = flag([&] { o.remove_source = false; });
      else if (name == "--rm") ok = flag([&] { o.remove_source = true; });
      else if (name == "--quiet") ok = flag([&] { --o.verbosity; });
      else if (name == "--verbose") ok = flag([&] { ++o.verbosity; });
      else if (name == "--output") ok = valued([&](const std::string& v) { o.output = v; return true; });
      else if (name == "--threads") ok = valued(set_threads);
      else if (name == "--memory") ok = valued(set_memory);
      else if (name == "--block-size") ok = valued(set_block);
      else {
        TVK_ERROR("unknown option %s (see tvk --help)", name.c_str());
        return -1;
      }
      if (!ok) return -1;
      continue;
    }
    // Short options may be joined: "-dfT4" sets decompress and force, then takes "4" as the value
    // of -T. An option with a value uses up the rest of the argument, so it sets `at` to the end
    // to stop this loop.
    for (size_t at = 1; at < arg.size(); ++at) {
      const char c = arg[at];
      std::string value;
      switch (c) {
        case 'h': fputs(kUsage, stdout); return 0;
        case 'V':
          printf("tvk %s (frame format %u, library %s)\n", TARVOLISK_VERSION_STRING, unsigned(kFrameVersion), tarvolisk_version());
          return 0;
        case 'z': o.mode = Mode::compress; break;
        case 'd': o.mode = Mode::decompress; break;
        case 't': o.mode = Mode::test; break;
        case 'l': o.mode = Mode::list; break;
        case 'b': o.mode = Mode::bench; break;
        case 'c': o.to_stdout = true; break;
        case 'f': o.force = true; break;
        case 'k': o.remove_source = false; break;
        case 'q': --o.verbosity; break;
        case 'v': ++o.verbosity; break;
        case 'o':
          if (!need_value(i, arg, at + 1, value, "-o")) return -1;
          o.output = value;
          at = arg.size();
          break;
        case 'T':
          if (!need_value(i, arg, at + 1, value, "-T") || !set_threads(value)) return -1;
          at = arg.size();
          break;
        case 'M':
          if (!need_value(i, arg, at + 1, value, "-M") || !set_memory(value)) return -1;
          at = arg.size();
          break;
        case 'B':
          if (!need_value(i, arg, at + 1, value, "-B") || !set_block(value)) return -1;
          at = arg.size();
          break;
        default:
          TVK_ERROR("unknown option -%c (see tvk --help)", c);
          return -1;
      }
    }
  }
  return 1;
}

// Estimates the memory that can be used without swapping, for the default budget. If /proc/meminfo
// cannot be read or lacks the entry, the free physical pages are counted instead, and if that
// fails too, 1 GiB is assumed. The result is only a snapshot at the start of the run.
uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t value;
  std::string unit;
  while (meminfo >> key >> value) {
    // Takes the rest of the line, including the unit, so that the next round starts at a key.
    std::getline(meminfo, unit);
    // The kernel gives this value in units of 1024 bytes.
    if (key == "MemAvailable:") return value * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : (1ull << 30);
}

// The options plus the values run_command worked out from them. The functions for single files get
// it const and use `threads`, `budget` and `block_size` from here, not the raw options, which may
// be unset or 0.
struct Context {
  Options opt;
  unsigned threads = 1;
  uint64_t budget = 0;
  uint32_t block_size = kDefaultBlockSize;
  bool show_progress = false;  // standard error is a terminal and not -q
};

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The name must be longer than the suffix: a file called just ".tvk" does not count, as nothing
// would be left of its name after decompression.
bool has_suffix(const std::string& name) {
  return name.size() > std::strlen(kSuffix) && name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) == 0;
}

// For messages only; opening and comparing still need the original "-".
std::string display_name(const std::string& file) { return file == "-" ? "(stdin)" : file; }

// An open input: standard input or a file (regular or not).
struct Input {
  int fd = -1;
  // True only for a descriptor that open_input opened. Standard input stays open when the Input
  // goes. A copy would close the same descriptor twice, so pass an Input by reference.
  bool owned = false;
  struct stat st {};
  ~Input() {
    if (owned && fd >= 0) close(fd);
  }
};

bool open_input(const std::string& file, Input& in) {
  if (file == "-") {
    in.fd = 0;
    if (fstat(0, &in.st) != 0) {
      TVK_ERROR("cannot read standard input: %s", errno_text(errno).c_str());
      return false;
    }
    return true;
  }
  in.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    TVK_ERROR("%s: %s", file.c_str(), errno_text(errno).c_str());
    return false;
  }
  // Set before the checks below, so that the destructor closes the file when one of them fails.
  in.owned = true;
  if (fstat(in.fd, &in.st) != 0) {
    TVK_ERROR("%s: %s", file.c_str(), errno_text(errno).c_str());
    return false;
  }
  if (S_ISDIR(in.st.st_mode)) {
    TVK_ERROR("%s is a directory; ignored", file.c_str());
    return false;
  }
  return true;
}

// Where one input's result goes.
struct Destination {
  bool to_stdout = false;
  std::string path;  // when not to_stdout
};

// Chooses by precedence: -o with a real name, then standard output (-c, "-o -" or input from "-"),
// then a name made from the input's. Only the last case looks at the suffix: "a.tar" becomes
// "a.tar.tvk" and back, while with -c or -o a file of any name is accepted.
bool pick_destination(const Context& cx, const std::string& file, bool compressing, Destination& d) {
  const Options& o = cx.opt;
  if (o.output && *o.output != "-") {
    d.path = *o.output;
    return true;
  }
  if (o.to_stdout || file == "-" || (o.output && *o.output == "-")) {
    d.to_stdout = true;
    return true;
  }
  if (compressing) {
    if (has_suffix(file)) {
      TVK_ERROR("%s already has the %s suffix; ignored (use -c or -o to compress it again)", file.c_str(), kSuffix);
      return false;
    }
    d.path = file + kSuffix;
  } else {
    if (!has_suffix(file)) {
      TVK_ERROR("%s: unknown suffix (expected %s); ignored (use -c or -o)", file.c_str(), kSuffix);
      return false;
    }
    d.path = file.substr(0, file.size() - std::strlen(kSuffix));
  }
  return true;
}

// Refuses an output that exists (without -f) or that is the input itself.
bool check_destination(const Context& cx, const Input& in, const std::string& file, const Destination& d) {
  if (d.to_stdout) return true;
  struct stat st;
  if (stat(d.path.c_str(), &st) == 0) {
    // Device and inode are compared, not names, so the same file is recognised through a link or
    // another path. This comes before the test of -f, so force cannot replace the input by its own
    // output.
    if (file != "-" && st.st_dev == in.st.st_dev && st.st_ino == in.st.st_ino) {
      TVK_ERROR("%s: the output is the input itself; nothing done", d.path.c_str());
      return false;
    }
    if (!cx.opt.force) {
      TVK_ERROR("%s already exists; not overwritten (use -f to replace it)", d.path.c_str());
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      TVK_ERROR("%s is a directory; not replaced", d.path.c_str());
      return false;
    }
  }
  return true;
}

// Call it only after the output has been committed, since the source may be the only other copy.
// It does nothing for standard output, where there is no file known to hold the result.
void remove_source(const Context& cx, const std::string& file, const Destination& d) {
  if (!cx.opt.remove_source || file == "-" || d.to_stdout) return;
  if (unlink(file.c_str()) != 0) TVK_ERROR("cannot remove %s: %s", file.c_str(), errno_text(errno).c_str());
}

// The refusals come first and the output is created after them, so a refused file leaves nothing
// behind. The order then is compress, commit, remove the source; a failure at any step returns
// before the next.
bool compress_file(const Context& cx, const std::string& file) {
  Destination d;
  if (!pick_destination(cx, file, true, d)) return false;
  Input in;
  if (!open_input(file, in)) return false;
  if (!check_destination(cx, in, file, d)) return false;
  if (d.to_stdout && isatty(1) && !cx.opt.force) {
    TVK_ERROR("refusing to write compressed data to a terminal (use -f to force, or -o FILE)");
    return false;
  }
  if (file == "-" && isatty(0) && !cx.opt.force) {
    TVK_ERROR("refusing to read data to compress from a terminal (give a file, use a pipe, or -f)");
    return false;
  }
  TempOutput temp;
  std::string error;
  if (!d.to_stdout && !temp.create(d.path, error)) {
    TVK_ERROR("%s", error.c_str());
    return false;
  }
  FdSource source(in.fd, display_name(file));
  FdSink sink(d.to_stdout ? 1 : temp.fd(), d.to_stdout ? "standard output" : d.path);
  const bool regular = S_ISREG(in.st.st_mode);
  // A regular file's size goes into the frame header, and compress_frame refuses input of any
  // other size, so a file that grows or shrinks while it is read gives an error. A pipe or device
  // has no size known in advance; the header then goes without it and the progress has no total.
  const std::optional<uint64_t> size = regular ? std::optional<uint64_t>(uint64_t(in.st.st_size)) : std::nullopt;
  CompressSettings s;
  s.block_size = cx.block_size;
  s.threads = cx.threads;
  s.memory_budget = cx.budget;
  CompressStats stats;
  const auto start = std::chrono::steady_clock::now();
  bool ok;
  {
    // The inner scope ends the Progress before any message about the result is printed, as both
    // use standard error.
    Progress progress(cx.show_progress, display_name(file), size.value_or(0), size.has_value());
    ok = compress_frame(source, size, sink, s, stats, error, [&](uint64_t done) { progress.update(done); });
  }
  if (!ok) {
    TVK_ERROR("%s: %s", display_name(file).c_str(), error.c_str());
    return false;
  }
  if (!d.to_stdout && !temp.commit(regular ? &in.st : nullptr, cx.opt.force, error)) {
    TVK_ERROR("%s", error.c_str());
    return false;
  }
  const double secs = seconds_since(start);
  // The percentage is compressed size over content, so smaller is better: 1000 bytes packed into
  // 250 give 25.00%. Empty content is shown as 0 to avoid a division by zero. list_file prints the
  // inverse ratio.
  message(2, "%s: %.2f%% (%" PRIu64 " => %" PRIu64 " bytes, %s)", display_name(file).c_str(),
          stats.content_bytes ? 100.0 * stats.frame_bytes / stats.content_bytes : 0.0, stats.content_bytes,
          stats.frame_bytes, d.to_stdout ? "standard output" : d.path.c_str());
  // Shows how many blocks could be compressed at once, which the memory budget may hold below the
  // number of threads asked for.
  message(3, "%s: %" PRIu64 " blocks of up to %s (%" PRIu64 " stored), %u threads, %.2f s, %.2f MB/s",
          display_name(file).c_str(), stats.blocks, human_size(cx.block_size).c_str(), stats.stored_blocks,
          compress_concurrency(s), secs, secs > 0 ? stats.content_bytes / secs / 1e6 : 0.0);
  remove_source(cx, file, d);
  return true;
}

// Opens the input and makes all its bytes available, as reading the frames needs the whole of it.
// Callers declare `in` before `bytes`, so the bytes are released before the descriptor is closed.
// Unlike in compress_file, -f does not lift the refusal of a terminal.
bool load_compressed(const std::string& file, Input& in, InputBytes& bytes) {
  if (!open_input(file, in)) return false;
  if (file == "-" && isatty(0)) {
    TVK_ERROR("refusing to read compressed data from a terminal (give a file, or use a pipe)");
    return false;
  }
  std::string error;
  if (!bytes.load(in.fd, in.st, display_name(file), error)) {
    TVK_ERROR("%s", error.c_str());
    return false;
  }
  return true;
}

// check_blocks false: the block checksums are left to the decoder.
bool read_all_frames(const std::string& file, const InputBytes& bytes, std::vector<FrameInfo>& frames,
                     bool check_blocks) {
  FrameError fe;
  if (!read_frames(bytes.data(), bytes.size(), frames, fe, check_blocks)) {
    TVK_ERROR("%s: %s (at offset %" PRIu64 ")", display_name(file).c_str(), fe.message.c_str(), fe.offset);
    return false;
  }
  return true;
}

// -d and -t: the whole input's structure and block checksums first, then decoding.
bool decompress_file(const Context& cx, const std::string& file, bool test_only) {
  Destination d;
  // A test has no destination, so `d` keeps its defaults and any file name will do, with or
  // without the suffix.
  if (!test_only && !pick_destination(cx, file, false, d)) return false;
  Input in;
  InputBytes bytes;
  if (!load_compressed(file, in, bytes)) return false;
  if (!test_only && !check_destination(cx, in, file, d)) return false;
  std::vector<FrameInfo> frames;
  // Checks structure and headers only; with false, the block checksums are left to
  // decode_read_frames. As it runs before the output is created, input that is not made of valid
  // frames leaves no output behind.
  if (!read_all_frames(file, bytes, frames, false)) return false;
  uint64_t total = 0;
  for (const auto& f : frames) total += f.content_size;
  TempOutput temp;
  std::string error;
  if (!test_only && !d.to_stdout && !temp.create(d.path, error)) {
    TVK_ERROR("%s", error.c_str());
    return false;
  }
  // In a test neither standard output nor a temporary file is set up; the sink is then built but
  // not used, because the decoder gets nullptr and only checks.
  FdSink sink(d.to_stdout ? 1 : temp.fd(), d.to_stdout ? "standard output" : d.path);
  DecodeSettings s;
  s.threads = cx.threads;
  s.memory_budget = cx.budget;
  DecodeStats stats;
  bool ok;
  // Loading the input and reading the frames are already done, so the speed shown by -v covers
  // decoding and, unless testing, the commit.
  const auto start = std::chrono::steady_clock::now();
  {
    Progress progress(cx.show_progress, display_name(file), total, true);
    ok = decode_read_frames(bytes.data(), bytes.size(), bytes.tail_readable(), frames, test_only ? nullptr : &sink, s,
                            stats, error, [&](uint64_t done) { progress.update(done); });
  }
  if (!ok) {
    TVK_ERROR("%s: %s", display_name(file).c_str(), error.c_str());
    return false;
  }
  // Reached only when decoding has succeeded, so content that fails a check is not committed under
  // the final name.
  if (!test_only && !d.to_stdout) {
    const bool regular = S_ISREG(in.st.st_mode);
    if (!temp.commit(regular ? &in.st : nullptr, cx.opt.force, error)) {
      TVK_ERROR("%s", error.c_str());
      return false;
    }
  }
  const double secs = seconds_since(start);
  if (test_only)
    message(2, "%s: OK (%" PRIu64 " bytes, %" PRIu64 " frames, %" PRIu64 " blocks)", display_name(file).c_str(),
            stats.content_bytes, stats.frames, stats.blocks);
  else
    message(2, "%s: %" PRIu64 " bytes (%s)", display_name(file).c_str(), stats.content_bytes,
            d.to_stdout ? "standard output" : d.path.c_str());
  message(3, "%s: %.3f s, %.1f MB/s, %u threads", display_name(file).c_str(), secs,
          secs > 0 ? stats.content_bytes / secs / 1e6 : 0.0, cx.threads);
  if (!test_only) remove_source(cx, file, d);
  return true;
}

// Sixteen digits with leading zeros, so checksums line up and can be compared as text; the 17th
// byte holds the terminating zero.
std::string hex64(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// Prints one row per file and, with -v, one line per frame. `header_shown` belongs to the caller
// and is shared by all files, so the column titles appear once, above the first file that can be
// read.
bool list_file(const Context& cx, const std::string& file, bool& header_shown) {
  Input in;
  InputBytes bytes;
  if (!load_compressed(file, in, bytes)) return false;
  std::vector<FrameInfo> frames;
  // With true the block checksums are verified here, since a listing does not go on to decode and
  // damage would otherwise go unnoticed.
  if (!read_all_frames(file, bytes, frames, true)) return false;
  uint64_t blocks = 0, content = 0, skippable = 0;
  for (const auto& f : frames) {
    if (f.skippable) ++skippable;
    blocks += f.blocks.size();
    content += f.content_size;
  }
  // Skippable frames carry metadata, not content, so they are counted apart. Of 3 frames with 1
  // skippable, the row shows 2 frames and 1 skip.
  const size_t data_frames = frames.size() - skippable;
  if (!header_shown) {
    printf("%6s %5s %7s %12s %12s %7s  %-22s %s\n", "Frames", "Skips", "Blocks", "Compressed", "Uncompressed", "Ratio",
           "Check", "Filename");
    header_shown = true;
  }
  std::string check = "-";
  // One checksum fits in the column, so it is shown only when there is a single data frame. With
  // several, their number is shown, and with none, a dash.
  if (data_frames == 1)
    for (const auto& f : frames)
      if (!f.skippable) check = "XXH64 " + hex64(f.content_checksum);
  if (data_frames > 1) check = "XXH64, " + std::to_string(data_frames) + " frames";
  char ratio[32];
  // Content over the size of the whole input, skippable frames included: 4000 bytes from a
  // 1000-byte file give 4.000. If either is 0, a dash is printed.
  if (bytes.size() && content)
    snprintf(ratio, sizeof ratio, "%.3f", double(content) / double(bytes.size()));
  else
    snprintf(ratio, sizeof ratio, "-");
  printf("%6zu %5" PRIu64 " %7" PRIu64 " %12s %12s %7s  %-22s %s\n", data_frames, skippable, blocks,
         human_size(bytes.size()).c_str(), human_size(content).c_str(), ratio, check.c_str(), display_name(file).c_str());
  if (cx.opt.verbosity >= 3) {
    for (size_t i = 0; i < frames.size(); ++i) {
      // `i` counts skippable frames too, so the numbers follow the order in the file.
      const auto& f = frames[i];
      if (f.skippable) {
        printf("  frame %zu: skippable (kind %u), %zu bytes of metadata, at offset %zu\n", i, f.skippable_kind,
               f.skippable_payload_size, f.offset);
        continue;
      }
      uint64_t fstored = 0;
      for (const auto& b : f.blocks) fstored += b.stored;
      printf("  frame %zu: version %u, block size %s, %zu blocks (%" PRIu64 " stored), %" PRIu64
             " => %zu bytes, content size %s, XXH64 %s, at offset %zu\n",
             i, unsigned(f.version), human_size(f.block_size).c_str(), f.blocks.size(), fstored, f.content_size, f.size,
             f.has_content_size ? "in the header" : "not in the header", hex64(f.content_checksum).c_str(), f.offset);
    }
  }
  return true;
}

// Reads until the end in pieces of 1 MiB and does not rely on the file size, so it works for pipes
// as well. A read may return less than asked for; only the `n` bytes received are appended.
bool read_whole_file(const std::string& file, std::vector<uint8_t>& data) {
  Input in;
  if (!open_input(file, in)) return false;
  FdSource src(in.fd, display_name(file));
  data.clear();
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    const long long n = src.read(chunk.data(), chunk.size());
    if (n < 0) {
      TVK_ERROR("%s", src.error().c_str());
      return false;
    }
    if (n == 0) break;
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  return true;
}

// Both speeds are measured in uncompressed bytes, so they can be compared with each other:
// 200,000,000 bytes in 0.5 s are 400 MB/s. A time of 0 or less, such as the -1 of best_time, is
// shown as 0.
void bench_line(const char* name, size_t in, size_t out, double comp_s, double dec_s) {
  printf("  %-10s ratio %7.3f  compress %9.2f MB/s  decompress %9.1f MB/s\n", name, out ? double(in) / out : 0.0,
         comp_s > 0 ? in / comp_s / 1e6 : 0.0, dec_s > 0 ? in / dec_s / 1e6 : 0.0);
}

// The best of runs taking about a second in all (at least 3).
template <class F>
double best_time(F&& run) {
  double best = 1e30, total = 0;
  // A run of 0.6 s is done 3 times, the minimum, although one second is passed after the second.
  // Short runs repeat until they add up to a second or 1000 are done. The minimum is kept because
  // other load on the machine can only make a run slower.
  for (int i = 0; i < 3 || (total < 1.0 && i < 1000); ++i) {
    const auto t = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const double s = seconds_since(t);
    best = std::min(best, s);
    total += s;
  }
  return best;
}

// Compresses the file once in memory, decodes it once with a comparison against the input, and
// only then times decoding, so no decompression speed is printed for a frame that does not give
// back the data.
bool bench_file(const Context& cx, const std::string& file) {
  std::vector<uint8_t> data;
  if (!read_whole_file(file, data)) return false;
  printf("%s: %zu bytes; tvk with blocks of %s, %u threads\n", display_name(file).c_str(), data.size(),
         human_size(cx.block_size).c_str(), cx.threads);
  if (data.empty()) {
    printf("  (empty: nothing to measure)\n");
    return true;
  }
  // The line above should appear before the measurements, which can take a while, even when
  // standard output is buffered.
  fflush(stdout);
  CompressSettings s;
  s.block_size = cx.block_size;
  s.threads = cx.threads;
  s.memory_budget = cx.budget;
  VectorSink frame;
  CompressStats cstats;
  std::string error;
  MemorySource source(data.data(), data.size());
  auto t = std::chrono::steady_clock::now();
  if (!compress_frame(source, data.size(), frame, s, cstats, error)) {
    TVK_ERROR("%s: %s", display_name(file).c_str(), error.c_str());
    return false;
  }
  const double comp = seconds_since(t);
  // Gives the decoder 32 readable bytes after the frame, as promised by the `tail_readable`
  // argument below. `frame_size` leaves them out, so they count neither as frame data nor in the
  // ratio.
  frame.bytes.resize(frame.bytes.size() + 32);
  const size_t frame_size = frame.bytes.size() - 32;
  DecodeSettings ds;
  ds.threads = cx.threads;
  ds.memory_budget = cx.budget;
  // Compares each piece with the input at the current position and keeps no copy. Returning false
  // at the first difference makes the decoding fail. It holds a reference, so `data` must outlive
  // it and stay unchanged.
  class CheckSink : public Sink {
   public:
    explicit CheckSink(const std::vector<uint8_t>& expected) : expected_(expected) {}
    bool write(const uint8_t* p, size_t n) override {
      if (pos_ + n > expected_.size() || std::memcmp(p, expected_.data() + pos_, n) != 0) return false;
      pos_ += n;
      return true;
    }
    std::string error() const override { return "the decoded content differs from the input"; }
    size_t pos_ = 0;

   private:
    const std::vector<uint8_t>& expected_;
  } check(data);
  DecodeStats dstats;
  // The position is checked as well, because output that stops too early would match in every
  // piece written.
  if (!decode_frames(frame.bytes.data(), frame_size, 32, &check, ds, dstats, error) || check.pos_ != data.size()) {
    TVK_ERROR("%s: round trip failed: %s", display_name(file).c_str(), error.c_str());
    return false;
  }
  // Without a sink the comparison above is not part of the time.
  const double dec = best_time([&] { return decode_frames(frame.bytes.data(), frame_size, 32, nullptr, ds, dstats, error); });
  bench_line("tvk", data.size(), frame_size, comp, dec);
#ifdef TVK_WITH_LZ4
  // The library takes sizes as int and refuses larger inputs, so the comparison is left out for
  // them.
  if (data.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    const int n = static_cast<int>(data.size());
    std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(n)));
    std::vector<char> back(data.size() + 1);
    // 0 stands here for the fast default compressor; 12 is the highest level of the HC one.
    for (int level : {0, 12}) {
      int packed_size = 0;
      t = std::chrono::steady_clock::now();
      if (level == 0)
        packed_size = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), packed.data(), n, int(packed.size()));
      else
        packed_size = LZ4_compress_HC(reinterpret_cast<const char*>(data.data()), packed.data(), n, int(packed.size()), level);
      const double lc = seconds_since(t);
      if (packed_size <= 0 && n > 0) continue;
      // Success means the decoded size equals the input size; the library returns a negative
      // number for malformed data.
      const double ld = best_time([&] {
        return LZ4_decompress_safe(packed.data(), back.data(), packed_size, int(back.size())) == n;
      });
      bench_line(level == 0 ? "lz4" : "lz4 -12", data.size(), size_t(packed_size), lc, ld);
    }
    printf("  (lz4: one thread, one block of the whole input)\n");
  }
#endif
  return true;
}

}  // namespace

// Returns the process exit status: 0 if every file succeeded or only help or version was asked
// for, else 1. Settings are worked out and checked as a whole before the first file is touched.
int run_command(int argc, char** argv) {
  Context cx;
  const int parsed = parse_options(argc, argv, cx.opt);
  if (parsed <= 0) return parsed == 0 ? 0 : 1;
  Options& o = cx.opt;
  g_verbosity = o.verbosity;
  if (o.files.empty() && o.mode == Mode::bench) {
    TVK_ERROR("-b needs the files to measure");
    return 1;
  }
  if (o.files.empty()) o.files.push_back("-");
  // hardware_concurrency may return 0 when the number is unknown, and the codec needs at least one
  // thread.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cx.threads = o.threads == 0 ? cores : o.threads;
  cx.budget = o.memory_limit ? *o.memory_limit : available_memory() / 2;
  // A size given with -B is taken as it is; otherwise the budget decides, so that one block's
  // compression fits where possible.
  cx.block_size = o.block_size ? *o.block_size : block_size_for_budget(cx.budget);
  cx.show_progress = isatty(2) != 0 && o.verbosity >= 2;
  // Several inputs would all be written to the same file. The modes that write no output file are
  // exempt.
  if (o.output && o.files.size() > 1 && o.mode != Mode::bench && o.mode != Mode::list && o.mode != Mode::test) {
    TVK_ERROR("-o takes one input file, not %zu", o.files.size());
    return 1;
  }
  // Only an explicit -M is treated as a hard limit here. It can fail even without -B, since the
  // automatic block size does not go below 64 KiB and a very small limit may not hold even one
  // such block.
  if (o.mode == Mode::compress && o.memory_limit &&
      compress_memory_per_block(cx.block_size) > cx.budget) {
    TVK_ERROR("blocks of %s need about %s each to compress, more than the limit -M %s", human_size(cx.block_size).c_str(),
              human_size(compress_memory_per_block(cx.block_size)).c_str(), human_size(cx.budget).c_str());
    return 1;
  }
  // Summaries would mix with the data on a terminal; without -v they stay quiet then.
  const bool data_on_stdout = o.to_stdout || (o.output && *o.output == "-") ||
                              (!o.output && std::find(o.files.begin(), o.files.end(), "-") != o.files.end());
  // Only the default level is lowered: -v still prints, and errors still show. show_progress was
  // set from the options above, so it is not affected.
  if ((o.mode == Mode::compress || o.mode == Mode::decompress) && data_on_stdout && g_verbosity == 2) g_verbosity = 1;
  // Must come before the first file, as that is when temporary outputs begin to be created.
  install_signal_cleanup();
  size_t stdin_uses = 0;
  for (const auto& f : o.files) stdin_uses += f == "-";
  // The first use would read the input to its end and leave nothing for the second. Checked before
  // the loop, so no file is processed when the list is wrong.
  if (stdin_uses > 1) {
    TVK_ERROR("standard input (-) can be read only once");
    return 1;
  }
  bool all_ok = true;
  bool list_header = false;
  for (const auto& file : o.files) {
    bool ok = false;
    try {
      switch (o.mode) {
        case Mode::compress: ok = compress_file(cx, file); break;
        case Mode::decompress: ok = decompress_file(cx, file, false); break;
        case Mode::test: ok = decompress_file(cx, file, true); break;
        case Mode::list: ok = list_file(cx, file, list_header); break;
        case Mode::bench: ok = bench_file(cx, file); break;
      }
    } catch (const std::bad_alloc&) {
      TVK_ERROR("%s: not enough memory (lower -M, -B or -T)", display_name(file).c_str());
    }
    all_ok = all_ok && ok;
  }
  // Listings and benchmark lines are buffered, so a full disk or similar may show up only at this
  // flush; ferror catches an earlier failure. Without this check a cut-off listing would exit with
  // 0.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    TVK_ERROR("cannot write standard output: %s", errno_text(errno).c_str());
    return 1;
  }
  return all_ok ? 0 : 1;
}

}  // namespace tvk
