#include "tvk/modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_safety.h"
#include "platform/resources.h"
#include "platform/stat_times.h"
#include "tvk/file_io.h"
#include "tvk/frame_format.h"
#include "tvk/messages.h"

namespace tvk {

namespace platform = tarvolisk::platform;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool has_suffix(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), std::string::npos, suffix) == 0;
}

std::string display_name(const std::string& file) { return file == "-" ? "(stdin)" : file; }

Input::~Input() {
  if (owned && fd >= 0) close(fd);
}

bool open_input(const std::string& file, Input& in) {
  if (file == "-") {
    in.fd = 0;
    if (fstat(0, &in.st) != 0) {
      TVK_ERROR(msg::kCannotReadStdin, errno_text(errno).c_str());
      return false;
    }
    return true;
  }
  in.fd = platform::open_for_reading(file);
  if (in.fd < 0) {
    TVK_ERROR(msg::kFileError, file.c_str(), errno_text(errno).c_str());
    return false;
  }
  in.owned = true;
  if (fstat(in.fd, &in.st) != 0) {
    TVK_ERROR(msg::kFileError, file.c_str(), errno_text(errno).c_str());
    return false;
  }
  if (S_ISDIR(in.st.st_mode)) {
    TVK_ERROR(msg::kIsDirectory, file.c_str());
    return false;
  }
  return true;
}

namespace {

// Where one input's result goes.
struct Destination {
  bool to_stdout = false;
  std::string path;  // when not to_stdout
  // An existing device or pipe at `path`, open: written in place, as
  // standard output is (a file made beside it would take its place).
  int device = -1;
  Destination() = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination() {
    if (device >= 0) close(device);
  }
  // Written under a temporary name and renamed into place.
  bool to_file() const { return !to_stdout && device < 0; }
  int fd(const TempOutput& temp) const { return to_stdout ? 1 : device >= 0 ? device : temp.fd(); }
  const char* name() const { return to_stdout ? "standard output" : path.c_str(); }
};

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
  const std::string& suffix = o.suffix;
  if (compressing) {
    if (has_suffix(file, suffix)) {
      TVK_ERROR(msg::kAlreadySuffixed, file.c_str(), suffix.c_str());
      return false;
    }
    d.path = file + suffix;
  } else {
    if (!has_suffix(file, suffix)) {
      TVK_ERROR(msg::kUnknownSuffix, file.c_str(), suffix.c_str());
      return false;
    }
    d.path = file.substr(0, file.size() - suffix.size());
  }
  return true;
}

// Refuses an output that exists (without -f) or that is the input itself.
// A character device or a pipe (/dev/null, a named pipe) is opened to be
// written in place; another kind of file that is neither a regular file nor
// a folder (a block device, a socket) is refused.
bool check_destination(const Context& cx, const Input& in, const std::string& file, Destination& d) {
  if (d.to_stdout) return true;
  struct stat st;
  if (stat(d.path.c_str(), &st) == 0) {
    if (file != "-" && platform::same_file(in.fd, d.path)) {
      TVK_ERROR(msg::kOutputIsInput, d.path.c_str());
      return false;
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      d.device = platform::open_for_writing(d.path);
      if (d.device < 0) TVK_ERROR(msg::kFileError, d.path.c_str(), errno_text(errno).c_str());
      return d.device >= 0;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      TVK_ERROR(msg::kOutputNotAFile, d.path.c_str());
      return false;
    }
    // A folder is never replaced, -f or not: the message says so either way.
    if (S_ISDIR(st.st_mode)) {
      TVK_ERROR(msg::kOutputIsDirectory, d.path.c_str());
      return false;
    }
    if (!cx.opt.force) {
      TVK_ERROR(msg::kOutputExists, d.path.c_str());
      return false;
    }
  }
  return true;
}

// The bytes of a regular input from its descriptor's offset to its end.
uint64_t bytes_left(const Input& in) {
  const off_t at = lseek(in.fd, 0, SEEK_CUR);
  const uint64_t size = static_cast<uint64_t>(in.st.st_size);
  return at > 0 && static_cast<uint64_t>(at) <= size ? size - static_cast<uint64_t>(at) : size;
}

// Whether a regular input is no longer what was opened: rewritten in place
// (its size, modification or change time), or another file under its name.
bool changed_since_opened(const std::string& file, const Input& in) {
  struct stat now;
  if (fstat(in.fd, &now) != 0) return true;
  const struct stat& was = in.st;
  if (now.st_dev != was.st_dev || now.st_ino != was.st_ino || now.st_size != was.st_size ||
      platform::modified_time(now) != platform::modified_time(was) ||
      platform::changed_time(now) != platform::changed_time(was))
    return true;
  return file != "-" && !platform::same_file(in.fd, file);
}

void remove_source(const Context& cx, const std::string& file, const Destination& d) {
  if (!cx.opt.remove_source || file == "-" || !d.to_file()) return;
  if (!platform::remove_named_file(file)) TVK_ERROR(msg::kCannotRemove, file.c_str(), errno_text(errno).c_str());
}

}  // namespace

bool compress_file(const Context& cx, const std::string& file) {
  Destination d;
  if (!pick_destination(cx, file, true, d)) return false;
  Input in;
  if (!open_input(file, in)) return false;
  if (!check_destination(cx, in, file, d)) return false;
  if (!d.to_file() && platform::is_terminal(d.to_stdout ? 1 : d.device) && !cx.opt.force) {
    TVK_ERROR(msg::kNoCompressedToTerminal);
    return false;
  }
  if (file == "-" && platform::is_terminal(0) && !cx.opt.force) {
    TVK_ERROR(msg::kNoDataFromTerminal);
    return false;
  }
  TempOutput temp;
  std::string error;
  if (d.to_file() && !temp.create(d.path, error)) {
    TVK_ERROR(msg::kPlain, error.c_str());
    return false;
  }
  FdSource source(in.fd, display_name(file));
  FdSink sink(d.fd(temp), d.name());
  const bool regular = S_ISREG(in.st.st_mode);
  const std::optional<uint64_t> size = regular ? std::optional<uint64_t>(bytes_left(in)) : std::nullopt;
  CompressSettings s;
  s.block_size = block_size_for_input(cx, size);
  // No more threads than blocks.
  s.threads = size ? static_cast<unsigned>(std::clamp<uint64_t>((*size + s.block_size - 1) / s.block_size, 1, cx.threads))
                   : cx.threads;
  s.memory_budget = cx.budget;
  s.level = cx.opt.level;
  s.decode_weight = cx.opt.decode_weight;
  // Said once, for the first input whose blocks the budget made smaller.
  static bool shrink_told = false;
  if (cx.shrunk_from && !shrink_told && cx.opt.verbosity >= 2 &&
      std::min<uint64_t>(cx.shrunk_from, size.value_or(UINT64_MAX)) > s.block_size) {
    shrink_told = true;
    TVK_ERROR(msg::kBlocksShrunk, human_size(s.block_size).c_str(), human_size(cx.shrunk_from).c_str(),
              human_size(cx.budget).c_str());
  }
  CompressStats stats;
  const auto start = std::chrono::steady_clock::now();
  bool ok;
  {
    Progress progress(cx.show_progress, display_name(file), size.value_or(0), size.has_value());
    ok = compress_frame(source, size, sink, s, stats, error, [&](uint64_t done) { progress.update(done); });
  }
  if (!ok) {
    TVK_ERROR(msg::kFileError, display_name(file).c_str(), error.c_str());
    return false;
  }
  if (regular && changed_since_opened(file, in)) {
    TVK_ERROR(msg::kChangedWhileRead, display_name(file).c_str());
    return false;
  }
  if (d.to_file() && !temp.commit(regular ? &in.st : nullptr, cx.opt.force, error)) {
    TVK_ERROR(msg::kPlain, error.c_str());
    return false;
  }
  const double secs = seconds_since(start);
  say(2, msg::kCompressed, display_name(file).c_str(),
      stats.content_bytes ? 100.0 * stats.frame_bytes / stats.content_bytes : 0.0, stats.content_bytes,
      count_of(stats.frame_bytes, "byte", "bytes").c_str(), d.name());
  say(3, msg::kCompressDetails, display_name(file).c_str(), count_of(stats.blocks, "block", "blocks").c_str(),
      human_size(s.block_size).c_str(), stats.stored_blocks, count_of(stats.threads, "thread", "threads").c_str(), secs,
      secs > 0 ? stats.content_bytes / secs / 1e6 : 0.0);
  remove_source(cx, file, d);
  return true;
}

namespace {

bool open_compressed(const std::string& file, Input& in) {
  if (!open_input(file, in)) return false;
  if (file == "-" && platform::is_terminal(0)) {
    TVK_ERROR(msg::kNoCompressedFromTerminal);
    return false;
  }
  return true;
}

// The source of a compressed input: a regular file's end found early is a shrunk input.
FdSource compressed_source(const std::string& file, const Input& in) {
  const bool regular = S_ISREG(in.st.st_mode);
  return FdSource(in.fd, display_name(file), regular ? std::optional<uint64_t>(bytes_left(in)) : std::nullopt);
}

void frame_error(const std::string& file, const FrameError& fe) {
  TVK_ERROR(msg::kFileError, display_name(file).c_str(), frame_error_text(fe).c_str());
}

// A piped input, held whole so that it can be read twice, up to `limit` bytes.
bool hold_input(const std::string& file, Source& source, uint64_t limit, std::vector<uint8_t>& bytes) {
  bytes.clear();
  for (;;) {
    if (bytes.size() > limit) {
      TVK_ERROR(msg::kCheckFirstTooLarge, display_name(file).c_str(), human_size(limit).c_str());
      return false;
    }
    // One byte past the limit tells an input of exactly the limit from a larger one.
    const size_t at = bytes.size();
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(limit + 1 - at, 1 << 20));
    bytes.resize(at + piece);
    const long long n = source.read(bytes.data() + at, piece);
    if (n < 0) {
      TVK_ERROR(msg::kFileError, display_name(file).c_str(), source.error().c_str());
      return false;
    }
    bytes.resize(at + static_cast<size_t>(n));
    if (n == 0) return true;
  }
}

}  // namespace

// -d and -t: the frames decoded as they are read, each block checked before
// it is decoded and written. To a file, the output keeps its temporary name
// until everything, content checksums included, has passed.
bool decompress_file(const Context& cx, const std::string& file, bool test_only) {
  Destination d;
  if (!test_only && !pick_destination(cx, file, false, d)) return false;
  Input in;
  if (!open_compressed(file, in)) return false;
  if (!test_only && !check_destination(cx, in, file, d)) return false;
  TempOutput temp;
  std::string error;
  if (!test_only && d.to_file() && !temp.create(d.path, error)) {
    TVK_ERROR(msg::kPlain, error.c_str());
    return false;
  }
  FdSource file_source = compressed_source(file, in);
  Source* source = &file_source;
  DecodeSettings s;
  s.threads = cx.threads;
  s.memory_budget = cx.budget;
  s.check_first = cx.opt.check_first && !d.to_file() && !test_only;
  // Checked first from a pipe: the input is held in memory to be read twice.
  std::vector<uint8_t> held;
  std::optional<MemorySource> held_source;
  if (s.check_first && !file_source.rewind()) {
    if (!hold_input(file, file_source, cx.budget, held)) return false;
    held_source.emplace(held.data(), held.size());
    source = &*held_source;
  }
  const bool sparse = d.to_file() ? cx.opt.sparse.value_or(true) : cx.opt.sparse.value_or(false) && sparse_allowed(d.fd(temp));
  FdSink sink(d.fd(temp), d.name(), sparse);
  DecodeStats stats;
  bool ok;
  const auto start = std::chrono::steady_clock::now();
  {
    Progress progress(cx.show_progress, display_name(file), 0, false);
    ok = decode_stream(*source, test_only ? nullptr : &sink, s, stats, error,
                       [&](uint64_t done) { progress.update(done); });
  }
  if (!ok) {
    TVK_ERROR(msg::kFileError, display_name(file).c_str(), error.c_str());
    return false;
  }
  if (!test_only && d.to_file()) {
    const bool regular = S_ISREG(in.st.st_mode);
    if (!temp.commit(regular ? &in.st : nullptr, cx.opt.force, error)) {
      TVK_ERROR(msg::kPlain, error.c_str());
      return false;
    }
  }
  const double secs = seconds_since(start);
  if (test_only)
    say(2, msg::kTested, display_name(file).c_str(), count_of(stats.content_bytes, "byte", "bytes").c_str(),
        count_of(stats.frames, "frame", "frames").c_str(), count_of(stats.blocks, "block", "blocks").c_str());
  else
    say(2, msg::kDecompressed, display_name(file).c_str(), count_of(stats.content_bytes, "byte", "bytes").c_str(),
        d.name());
  say(3, msg::kDecompressDetails, display_name(file).c_str(), secs, secs > 0 ? stats.content_bytes / secs / 1e6 : 0.0,
      count_of(stats.threads, "thread", "threads").c_str());
  if (!test_only) remove_source(cx, file, d);
  return true;
}

bool list_file(const Context& cx, const std::string& file, bool& header_shown) {
  Input in;
  if (!open_compressed(file, in)) return false;
  FdSource source = compressed_source(file, in);
  std::vector<FrameInfo> frames;
  uint64_t compressed = 0;
  FrameError fe;
  if (!scan_frames(source, frames, compressed, fe)) {
    frame_error(file, fe);
    return false;
  }
  uint64_t blocks = 0, content = 0, skippable = 0;
  for (const auto& f : frames) {
    if (f.skippable) ++skippable;
    blocks += f.block_count;
    content += f.content_size;
  }
  const size_t data_frames = frames.size() - skippable;
  if (!header_shown) {
    printf("%6s %5s %7s %12s %12s %7s  %-22s %s\n", "Frames", "Skips", "Blocks", "Compressed", "Uncompressed", "Ratio",
           "Check", "Filename");
    header_shown = true;
  }
  std::string check = "-";
  if (data_frames == 1)
    for (const auto& f : frames)
      if (!f.skippable) check = "XXH64 " + hex64(f.content_checksum);
  if (data_frames > 1) check = "XXH64, " + std::to_string(data_frames) + " frames";
  char ratio[32];
  if (compressed && content)
    snprintf(ratio, sizeof ratio, "%.3f", double(content) / double(compressed));
  else
    snprintf(ratio, sizeof ratio, "-");
  printf("%6zu %5" PRIu64 " %7" PRIu64 " %12s %12s %7s  %-22s %s\n", data_frames, skippable, blocks,
         human_size(compressed).c_str(), human_size(content).c_str(), ratio, check.c_str(), display_name(file).c_str());
  if (cx.opt.verbosity >= 3) {
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      if (f.skippable) {
        printf("  frame %zu: skippable (kind %u), %s of metadata, at offset %zu\n", i, f.skippable_kind,
               count_of(f.skippable_payload_size, "byte", "bytes").c_str(), f.offset);
        continue;
      }
      printf("  frame %zu: version %u, block size %s, %s (%" PRIu64 " stored), %" PRIu64
             " => %s, content size %s, XXH64 %s, at offset %zu\n",
             i, unsigned(f.version), human_size(f.block_size).c_str(), count_of(f.block_count, "block", "blocks").c_str(),
             f.stored_blocks, f.content_size, count_of(f.size, "byte", "bytes").c_str(),
             f.has_content_size ? "in the header" : "not in the header", hex64(f.content_checksum).c_str(), f.offset);
    }
  }
  return true;
}


void fit_to_process(Context& cx) {
  const Options& o = cx.opt;
  cx.threads = o.threads == 0 ? platform::usable_processors() : o.threads;
  if (o.memory_limit) {
    cx.budget = *o.memory_limit;
  } else {
    // Half of what the process may take. Under an address-space limit every
    // thread's stack and arena count too: by default only as many threads as
    // leave that half for the work (a count given with -T is kept), and the
    // budget is half of what their reserves leave (a quarter at least).
    const platform::MemoryRoom room = platform::memory_room();
    uint64_t half = room.bytes / 2;
    if (room.address_space_limited) {
      const uint64_t reserve = platform::thread_reserve();
      const uint64_t fit = std::max<uint64_t>(1, half / reserve);
      if (o.threads == 0 && fit < cx.threads) cx.threads = static_cast<unsigned>(fit);
      const uint64_t reserved = uint64_t(cx.threads) * reserve;
      half = std::max(room.bytes > reserved ? (room.bytes - reserved) / 2 : 0, room.bytes / 4);
    }
    cx.budget = std::max<uint64_t>(half, 1);
  }
  cx.block_size = o.block_size ? *o.block_size : block_size_for_budget(cx.budget, o.level, o.decode_weight);
  cx.shrunk_from = !o.block_size && cx.block_size < kDefaultBlockSize ? kDefaultBlockSize : 0;
}

uint32_t block_size_for_input(const Context& cx, std::optional<uint64_t> size) {
  if (!size || *size >= cx.block_size) return cx.block_size;
  return static_cast<uint32_t>(std::max<uint64_t>(*size, kMinBlockSize));
}

}  // namespace tvk
