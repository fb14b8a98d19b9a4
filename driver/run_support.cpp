/*
 * Holds the helpers that runs share for timing, memory, input and output. Output files go through
 * a fixed sequence: stage_output writes the data beside the final name, commit_outputs renames,
 * and then either finish_outputs or roll_back_outputs settles the result. The steps communicate
 * through the `existed`, `backup` and `committed` fields of each StagedOutput, so the same objects
 * must be passed along the whole way. write_whole_file is that sequence for a single file.
 */
#include "driver/run_support.h"

#include <cstdarg>
#include <cstdlib>

#include "platform/atomic_output.h"
#include "platform/file_safety.h"
#include "platform/platform.h"

namespace tarvolisk {

int64_t await_clock_tick() {
  int64_t t0 = platform::clock_ms();
  // Spins without sleeping until the clock changes, so the part of a tick already gone is not
  // charged to the timed section.
  while (platform::clock_ms() == t0) {
  }
  return platform::clock_ms();
}

uint64_t rate_per_second(uint64_t bytes, int64_t t0, int64_t t1) {
  int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(t1 - t0));
  // The added one keeps the divisor from being zero when both times fall in the same tick. With
  // 1,000,000 bytes from 1000 to 1499, elapsed is 499 and the rate is 2,000,000.
  double rate = static_cast<double>(bytes) * 1000.0 / (static_cast<double>(elapsed) + 1.0);
  return static_cast<uint64_t>(rate);
}

uint64_t rate_mb(uint64_t rate, uint64_t repeats) { return rate * repeats / 1048576u; }

double quotient(uint64_t a, uint64_t b) {
  if (b == 0) return a == 0 ? 1.0 : static_cast<double>(a);
  return static_cast<double>(a) / static_cast<double>(b);
}

int fail_run(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
  return status;
}

bool allocate_buffer(Buffer& buffer, uint64_t size, uint64_t front) {
  // Without this check the sum could wrap, and a far too small block would pass for a good one.
  if (size > UINT64_MAX - front) return false;
  void* block = platform::alloc_zeroed(size + front);
  if (!block) return false;
  // The old pointer is overwritten, not released, so the buffer must hold no block on entry.
  buffer.block = static_cast<uint8_t*>(block);
  buffer.data = buffer.block + front;
  buffer.size = size;
  return true;
}

void release_buffer(Buffer& buffer) {
  platform::free_zeroed(buffer.block);
  // Cleared so that the destructor, which runs even after an explicit release, does not free the
  // same block twice.
  buffer.block = nullptr;
  buffer.data = nullptr;
  buffer.size = 0;
}

Buffer::~Buffer() { release_buffer(*this); }

bool stage_output(StagedOutput& out, const std::string& name, const uint8_t* data, uint64_t size,
                  const platform::FileMode& new_mode) {
  out = StagedOutput{};
  out.name = name;
  // Such a name denotes no file, so it is refused before anything is created.
  if (name.empty() || name.back() == '/' || name.back() == '\\') return false;
  const platform::FileMode old_mode = platform::file_mode(name);
  out.existed = platform::file_kind(name) != platform::FileKind::missing;
  if (!platform::create_output(name, out.file)) return false;
  platform::apply_mode(out.file.fd, old_mode.known ? old_mode : new_mode);
  constexpr uint64_t kPiece = 1048576;
  // The flush is tried only after a complete write; if either fails, the unfinished file is
  // discarded here and the caller has nothing to clean up.
  const bool ok = platform::write_all(out.file.fd, data, size, kPiece) && platform::sync_output(out.file);
  if (!ok) platform::discard_output(out.file);
  return ok;
}

bool outputs_can_take_names(std::vector<StagedOutput*> const& outs, std::string& failed) {
  for (const StagedOutput* out : outs) {
    if (platform::file_kind(out->name) == platform::FileKind::other || !platform::name_fits(out->name)) {
      failed = out->name;
      return false;
    }
  }
  return true;
}

bool commit_outputs(std::vector<StagedOutput*> const& outs, std::string& failed) {
  for (StagedOutput* out : outs) {
    // The file it replaces stays reachable until the run is over. Where the file
    // system has no links the rename goes ahead, and that file cannot come back.
    if (out->existed) platform::link_beside(out->name, out->backup);
    if (platform::name_output(out->file, true) != platform::NameResult::named) {
      failed = out->name;
      // The output that failed is not marked committed, so roll_back_outputs will skip it; its
      // backup link has to be dropped here.
      platform::remove_temp_name(out->backup);
      // Rolling back clears every `committed` flag, so the discard that follows covers the whole
      // list, including outputs not yet reached.
      roll_back_outputs(outs);
      discard_outputs(outs);
      return false;
    }
    out->committed = true;
  }
  return true;
}

void roll_back_outputs(std::vector<StagedOutput*> const& outs) {
  for (StagedOutput* out : outs) {
    if (!out->committed) continue;
    // With a backup the old file returns; a name that was new is removed. If a file existed but
    // could not be linked, the new one stays, since removing it would leave neither.
    if (!out->backup.name.empty()) {
      platform::restore_link(out->backup, out->name);
    } else if (!out->existed) {
      platform::remove_file(out->name);
    }
    out->committed = false;
  }
}

void finish_outputs(std::vector<StagedOutput*> const& outs) {
  std::vector<std::string> folders;
  for (StagedOutput* out : outs) {
    platform::remove_temp_name(out->backup);
    const std::string folder = platform::folder_of(out->name);
    bool seen = false;
    // Outputs that share a folder cost one folder flush, not one each.
    for (const std::string& f : folders) seen = seen || f == folder;
    if (!seen) folders.push_back(folder);
  }
  for (const std::string& folder : folders) platform::sync_folder(folder);
}

void discard_outputs(std::vector<StagedOutput*> const& outs) {
  for (StagedOutput* out : outs)
    if (!out->committed) platform::discard_output(out->file);
}

bool write_whole_file(const std::string& name, const uint8_t* data, uint64_t size, const platform::FileMode& new_mode) {
  StagedOutput out;
  if (!stage_output(out, name, data, size, new_mode)) return false;
  const std::vector<StagedOutput*> outs = {&out};
  std::string failed;
  // Held from before the rename until the roll-back or the finishing is over, so that an interrupt
  // cannot take effect between the two.
  platform::hold_interrupts();
  const bool ok = commit_outputs(outs, failed);
  // An interrupt during the rename: the old file comes back, then the interrupt
  // takes effect.
  if (ok && platform::interrupt_pending()) roll_back_outputs(outs);
  else if (ok) finish_outputs(outs);
  platform::release_interrupts();
  return ok;
}

std::FILE* open_regular_input(const std::string& name, bool* not_regular) {
  if (not_regular) *not_regular = false;
  // Looked at before opening: opening a pipe waits for a writer, a device never ends.
  if (platform::file_kind(name) == platform::FileKind::other) {
    if (not_regular) *not_regular = true;
    return nullptr;
  }
  std::FILE* file = platform::open_file(name, "rb");
  // The name may have come to mean something else since the first look, so the opened stream
  // itself is checked as well.
  if (file && platform::stream_kind(file) != platform::FileKind::regular) {
    std::fclose(file);
    if (not_regular) *not_regular = true;
    return nullptr;
  }
  return file;
}

bool read_exactly(std::FILE* file, uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    // Each request is capped at 1 GiB: a 2.5 GiB read asks for 1, 1 and 0.5 GiB if every call is
    // filled. A short count just continues the loop; only a count of zero, at the end of the file
    // or on an error, fails.
    uint64_t want = size - done < (uint64_t{1} << 30) ? size - done : (uint64_t{1} << 30);
    size_t got = std::fread(data + done, 1, static_cast<size_t>(want), file);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace tarvolisk
