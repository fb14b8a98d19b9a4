#include "tvk/codec.h"

#include <tarvolisk.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/mman.h>

namespace tvk {

long long MemorySource::read(uint8_t* buffer, size_t size) {
  const size_t n = std::min(size, size_ - pos_);
  if (n) std::memcpy(buffer, data_ + pos_, n);
  pos_ += n;
  return static_cast<long long>(n);
}

namespace {

constexpr uint64_t kMiB = 1u << 20;
// Peak memory of one block's compression per block byte: the library's, its
// input and stream included, stays below 32 (previous occurrences from a
// sort, match chains, the reversed copy; include/tarvolisk.h), and the
// block's record (header, stream, checksum) takes up to 8/7 more.
constexpr uint64_t kBudgetBytesPerByte = 32 + 2;
constexpr uint32_t kSmallestDefaultBlock = 64 * 1024;
// Room after each decoded block for the decoder's fixed-width copies.
constexpr size_t kBlockGap = 32;

std::string result_words(tarvolisk_result r) { return tarvolisk_result_text(r); }

}  // namespace

uint64_t compress_memory_per_block(uint32_t block_size) { return uint64_t(block_size) * kBudgetBytesPerByte + 2 * kMiB; }

uint32_t block_size_for_budget(uint64_t budget) {
  uint32_t block = kDefaultBlockSize;
  if (budget == 0) return block;
  while (block > kSmallestDefaultBlock && compress_memory_per_block(block) > budget) block /= 2;
  return block;
}

unsigned compress_concurrency(const CompressSettings& s) {
  unsigned n = std::max(1u, s.threads);
  if (s.memory_budget) {
    const uint64_t fit = s.memory_budget / compress_memory_per_block(s.block_size);
    n = static_cast<unsigned>(std::clamp<uint64_t>(fit, 1, n));
  }
  return n;
}

namespace {

struct BlockJob {
  uint64_t index = 0;
  std::vector<uint8_t> input;
  std::vector<uint8_t> record;  // header, payload, checksum
  bool stored = false;
  bool failed = false;
  std::string error;
  bool done = false;
};

// Compresses one block into its record: the library's stream when it is
// shorter than the block, else the block stored as it is.
void compress_block(BlockJob& job) {
  const size_t n = job.input.size();
  std::vector<uint8_t> stream(tarvolisk_compress_bound(n));
  size_t compressed = 0;
  // The library's default match search: previous occurrences from a sort,
  // whose memory the budget above is made for (no pool to size or to fill).
  const tarvolisk_index_settings settings = TARVOLISK_INDEX_SETTINGS_DEFAULT;
  const tarvolisk_result r = tarvolisk_compress(job.input.data(), n, stream.data(), stream.size(), &compressed, &settings);
  if (r != TARVOLISK_OK) {
    job.failed = true;
    job.error = "compressing block " + std::to_string(job.index) + " (" + std::to_string(n) +
                " bytes): " + result_words(r) +
                (r == TARVOLISK_OUT_OF_MEMORY ? " (lower the block size -B, the threads -T or the memory -M)" : "");
    return;
  }
  const bool use_stream = compressed < n;
  const size_t payload = use_stream ? compressed : n;
  job.record.resize(kBlockHeaderSize + payload + kBlockChecksumSize);
  uint8_t* p = job.record.data();
  put_u32(p, static_cast<uint32_t>(payload) | (use_stream ? 0 : kStoredBit));
  put_u32(p + 4, static_cast<uint32_t>(n));
  std::memcpy(p + kBlockHeaderSize, use_stream ? stream.data() : job.input.data(), payload);
  put_u32(p + kBlockHeaderSize + payload, block_checksum(p, kBlockHeaderSize + payload, job.index));
  job.stored = !use_stream;
  std::vector<uint8_t>().swap(job.input);
}

void compress_block_guarded(BlockJob& job) {
  try {
    compress_block(job);
  } catch (const std::bad_alloc&) {
    job.failed = true;
    job.error = "not enough memory to compress block " + std::to_string(job.index) +
                " (lower the block size -B, the threads -T or the memory -M)";
  }
}

// Fills `buffer` from `in` up to `size` bytes: how many (short only at the end), or -1.
long long read_full(Source& in, uint8_t* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const long long n = in.read(buffer + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long long>(got);
}

}  // namespace

bool compress_frame(Source& in, std::optional<uint64_t> content_size, Sink& out, const CompressSettings& settings,
                    CompressStats& stats, std::string& error, const ProgressFn& progress) {
  stats = CompressStats{};
  const uint32_t block_size = settings.block_size;
  if (block_size < kMinBlockSize || block_size > kMaxBlockSize) {
    error = "block size " + std::to_string(block_size) + " is outside 1 KiB .. 1 GiB";
    return false;
  }
  const std::vector<uint8_t> header = frame_header(block_size, content_size.has_value(), content_size.value_or(0));
  if (!out.write(header.data(), header.size())) {
    error = out.error();
    return false;
  }
  stats.frame_bytes += header.size();

  const unsigned workers = compress_concurrency(settings);
  const size_t max_in_flight = workers + 2;
  ContentHash hash;

  std::mutex lock;
  std::condition_variable work_ready, job_done;
  std::deque<BlockJob*> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
  auto worker = [&] {
    for (;;) {
      BlockJob* job;
      {
        std::unique_lock<std::mutex> hold(lock);
        work_ready.wait(hold, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        job = queue.front();
        queue.pop_front();
      }
      compress_block_guarded(*job);
      {
        std::lock_guard<std::mutex> hold(lock);
        job->done = true;
      }
      job_done.notify_all();
    }
  };
  // Threads that cannot be had (a process limit) leave the work to the ones made,
  // or to this thread alone.
  if (workers > 1) {
    try {
      for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker);
    } catch (const std::system_error&) {
    }
  }
  const bool threaded = !threads.empty();
  stats.threads = threaded ? static_cast<unsigned>(threads.size()) : 1;
  auto stop = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      stopping = true;
      queue.clear();
    }
    work_ready.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  };

  std::deque<std::unique_ptr<BlockJob>> pending;
  // The workers are stopped before the jobs they may hold go, however this ends.
  struct StopGuard {
    std::function<void()> stop;
    ~StopGuard() { stop(); }
  } guard{stop};
  bool at_end = false;
  uint64_t next_index = 0;
  uint64_t written_content = 0;
  bool ok = true;
  while (ok && (!at_end || !pending.empty())) {
    while (!at_end && pending.size() < max_in_flight) {
      auto job = std::make_unique<BlockJob>();
      job->index = next_index;
      try {
        job->input.resize(block_size);
      } catch (const std::bad_alloc&) {
        error = "not enough memory for a block of " + std::to_string(block_size) + " bytes (lower -B)";
        ok = false;
        break;
      }
      const long long n = read_full(in, job->input.data(), block_size);
      if (n < 0) {
        error = in.error();
        ok = false;
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      job->input.resize(static_cast<size_t>(n));
      hash.update(job->input.data(), job->input.size());
      stats.content_bytes += static_cast<uint64_t>(n);
      if (content_size && stats.content_bytes > *content_size) {
        error = "the input grew while it was read (more than its " + std::to_string(*content_size) + " bytes)";
        ok = false;
        break;
      }
      if (static_cast<size_t>(n) < block_size) at_end = true;
      ++next_index;
      BlockJob* raw = job.get();
      pending.push_back(std::move(job));
      if (threaded) {
        {
          std::lock_guard<std::mutex> hold(lock);
          queue.push_back(raw);
        }
        work_ready.notify_one();
      }
    }
    if (!ok || pending.empty()) break;
    BlockJob& front = *pending.front();
    if (threaded) {
      std::unique_lock<std::mutex> hold(lock);
      while (!front.done) {
        job_done.wait_for(hold, std::chrono::milliseconds(200));
        if (progress && !front.done) {
          hold.unlock();
          progress(written_content);
          hold.lock();
        }
      }
    } else {
      compress_block_guarded(front);
    }
    if (front.failed) {
      error = front.error;
      ok = false;
      break;
    }
    if (!out.write(front.record.data(), front.record.size())) {
      error = out.error();
      ok = false;
      break;
    }
    stats.frame_bytes += front.record.size();
    ++stats.blocks;
    if (front.stored) ++stats.stored_blocks;
    written_content += front.record.size() >= kBlockHeaderSize ? get_u32(front.record.data() + 4) : 0;
    pending.pop_front();
    if (progress) progress(written_content);
  }
  stop();
  if (!ok) return false;
  if (content_size && stats.content_bytes != *content_size) {
    error = "the input shrank while it was read (" + std::to_string(stats.content_bytes) + " of its " +
            std::to_string(*content_size) + " bytes)";
    return false;
  }
  uint8_t trailer[kEndMarkSize + kContentChecksumSize];
  put_u32(trailer, 0);
  put_u64(trailer + kEndMarkSize, hash.digest());
  if (!out.write(trailer, sizeof trailer)) {
    error = out.error();
    return false;
  }
  stats.frame_bytes += sizeof trailer;
  return true;
}

namespace {

// Memory for decoded blocks: anonymous pages, in large pages where the
// system gives them (fewer faults when the first bytes land).
class PageBuffer {
 public:
  explicit PageBuffer(size_t size) : size_(size) {
    if (size_ == 0) return;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (size_ >= (4u << 20)) madvise(p, size_, MADV_HUGEPAGE);
#endif
    data_ = static_cast<uint8_t*>(p);
  }
  ~PageBuffer() {
    if (data_) munmap(data_, size_);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_;
};

std::string checksum_message(const uint8_t* data, const BlockInfo& b, uint64_t index) {
  std::string mismatch = block_checksum_error(data, b, index);
  if (!mismatch.empty()) mismatch += " (at offset " + std::to_string(b.payload_offset + b.payload_size) + ")";
  return mismatch;
}

bool decode_block(const uint8_t* data, size_t size, size_t tail_readable, const BlockInfo& b, uint64_t index,
                  uint8_t* dst, std::string& error) {
  // A block whose checksum the reader left unchecked is checked here, before it is decoded.
  if (!b.checked) {
    error = checksum_message(data, b, index);
    if (!error.empty()) return false;
  }
  if (b.stored) {
    std::memcpy(dst, data + b.payload_offset, b.decoded_size);
    return true;
  }
  const uint8_t* src = data + b.payload_offset;
  std::vector<uint8_t> padded;
  if (b.payload_offset < TARVOLISK_STREAM_FRONT_SLACK ||
      b.payload_offset + b.payload_size + TARVOLISK_STREAM_TAIL_SLACK > size + tail_readable) {
    padded.assign(TARVOLISK_STREAM_FRONT_SLACK + b.payload_size + TARVOLISK_STREAM_TAIL_SLACK, 0);
    std::memcpy(padded.data() + TARVOLISK_STREAM_FRONT_SLACK, src, b.payload_size);
    src = padded.data() + TARVOLISK_STREAM_FRONT_SLACK;
  }
  size_t produced = 0;
  size_t error_offset = 0;
  const tarvolisk_result r = tarvolisk_decode_padded(src, b.payload_size, dst, size_t(b.decoded_size) + TARVOLISK_OUTPUT_SLACK,
                                                     &produced, &error_offset);
  const std::string name = "block " + std::to_string(index) + " (at offset " + std::to_string(b.payload_offset) + ")";
  if (r == TARVOLISK_OUTPUT_TOO_LARGE) {
    error = name + " decodes to more than the " + std::to_string(b.decoded_size) + " bytes its header states";
    return false;
  }
  if (r != TARVOLISK_OK) {
    error = name + " is not a valid stream: " + result_words(r) + " (stream offset " + std::to_string(error_offset) + ")";
    return false;
  }
  if (produced != b.decoded_size) {
    error = name + " decodes to " + std::to_string(produced) + " bytes, its header states " + std::to_string(b.decoded_size);
    return false;
  }
  return true;
}

std::string hex64(uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[i] = digits[v & 15];
  return s;
}

// Decodes blocks [first, last) of a frame into `window` (block i at
// slots[i - first]) on `threads` threads, this one among them. `consume` is
// called for each block in block order, as soon as it and every block before
// it are decoded, by the thread that finds it so: the content checksum of
// block i is taken while later blocks are still being decoded, and never by
// two threads at once. `progress` runs on this thread only. On failure the
// error is that of the first failing block, whatever the thread count.
// `started` becomes at least the number of threads that decoded.
bool decode_window(const uint8_t* data, size_t size, size_t tail_readable, const FrameInfo& frame, size_t first,
                   size_t last, uint8_t* window, const std::vector<size_t>& slots, unsigned threads,
                   const std::function<void(size_t, const uint8_t*)>& consume, const std::function<void()>& progress,
                   std::string& error, unsigned* started) {
  const size_t count = last - first;
  std::vector<std::string> errors(count);
  enum : uint8_t { kPending, kDecoded, kFailed };
  std::mutex lock;
  std::vector<uint8_t> state(count, kPending);  // under `lock`
  size_t consumed = 0;                          // blocks consumed, under `lock`
  bool consuming = false;                       // a thread is consuming, under `lock`
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Consumes the blocks from `consumed` on while they are decoded; `hold` is
  // locked on entry and on return.
  auto consume_ready = [&](std::unique_lock<std::mutex>& hold) {
    if (consuming) return;
    consuming = true;
    while (consumed < count && state[consumed] == kDecoded) {
      const size_t i = consumed;
      hold.unlock();
      consume(first + i, window + slots[i]);
      hold.lock();
      consumed = i + 1;
    }
    consuming = false;
  };
  auto work = [&](bool calling_thread) {
    for (;;) {
      // Blocks are claimed in order, so every block before a failing one is
      // claimed, and decoded, before the work stops.
      if (failed.load(std::memory_order_relaxed)) return;
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      bool ok = false;
      try {
        ok = decode_block(data, size, tail_readable, frame.blocks[first + i], first + i, window + slots[i], errors[i]);
      } catch (const std::bad_alloc&) {
        errors[i] = "not enough memory to decode block " + std::to_string(first + i);
      }
      if (!ok) failed.store(true, std::memory_order_relaxed);
      {
        std::unique_lock<std::mutex> hold(lock);
        state[i] = ok ? kDecoded : kFailed;
        if (ok && i == consumed) consume_ready(hold);
      }
      if (calling_thread && progress) progress();
    }
  };
  const unsigned n = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1)));
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(work, false);
  } catch (const std::system_error&) {
    // Fewer threads than asked for (a process limit): the ones made do the work.
  }
  if (started) *started = std::max(*started, static_cast<unsigned>(pool.size() + 1));
  try {
    work(true);
  } catch (...) {
    // (from `progress`): the threads stop at their next block and are joined first.
    failed = true;
    for (auto& t : pool) t.join();
    throw;
  }
  for (auto& t : pool) t.join();
  if (consumed == count) {
    if (progress) progress();
    return true;
  }
  for (size_t i = 0; i < count; ++i)
    if (state[i] == kFailed) {
      error = errors[i];
      return false;
    }
  error = "block " + std::to_string(first + consumed) + " was not decoded";  // not reached
  return false;
}

}  // namespace

bool decode_read_frames(const uint8_t* data, size_t size, size_t tail_readable, const std::vector<FrameInfo>& frames,
                        Sink* out, const DecodeSettings& settings, DecodeStats& stats, std::string& error,
                        const ProgressFn& progress) {
  stats = DecodeStats{};
  // When the whole content fits in the budget, every frame is decoded and
  // checked before the first byte is written; else each frame is.
  uint64_t all_slots = 0;
  for (const FrameInfo& frame : frames) all_slots += frame.blocks.size() * (uint64_t(frame.block_size) + kBlockGap);
  const bool hold_all = settings.memory_budget == 0 || all_slots <= settings.memory_budget;
  // Output that goes out before the end needs every block checksum checked first.
  if (!hold_all)
    for (size_t f = 0; f < frames.size(); ++f)
      for (size_t i = 0; i < frames[f].blocks.size(); ++i)
        if (!frames[f].blocks[i].checked) {
          const std::string mismatch = checksum_message(data, frames[f].blocks[i], i);
          if (!mismatch.empty()) {
            error = (frames.size() > 1 ? "frame " + std::to_string(f) + ": " : "") + mismatch;
            return false;
          }
        }
  struct Held {
    std::unique_ptr<PageBuffer> buffer;
    std::vector<std::pair<size_t, uint32_t>> pieces;  // offset in the buffer, size
  };
  std::vector<Held> held;
  auto write_held = [&] {
    if (out)
      for (const Held& h : held)
        for (const auto& [at, n] : h.pieces)
          if (!out->write(h.buffer->data() + at, n)) {
            error = out->error();
            return false;
          }
    held.clear();
    return true;
  };
  std::atomic<uint64_t> done_total{0};
  for (size_t f = 0; f < frames.size(); ++f) {
    const FrameInfo& frame = frames[f];
    ++stats.frames;
    if (frame.skippable) {
      ++stats.skippable_frames;
      continue;
    }
    const std::string where = frames.size() > 1 ? "frame " + std::to_string(f) + ": " : "";
    const size_t nblocks = frame.blocks.size();
    const uint64_t slot = uint64_t(frame.block_size) + kBlockGap;
    const bool whole_frame = hold_all || nblocks * slot <= settings.memory_budget;
    const size_t per_window =
        whole_frame ? std::max<size_t>(nblocks, 1)
                    : static_cast<size_t>(std::max<uint64_t>(1, settings.memory_budget / slot));
    ContentHash hash;
    auto checksum_agrees = [&] {
      if (hash.digest() == frame.content_checksum) return true;
      error = where + "content checksum mismatch (stored " + hex64(frame.content_checksum) + ", decoded content " +
              hex64(hash.digest()) + ")";
      return false;
    };
    try {
      const size_t window_blocks = std::min(per_window, nblocks);
      size_t window_bytes = 0;
      for (size_t i = 0; i < window_blocks; ++i) window_bytes += frame.blocks[i].decoded_size + kBlockGap;
      auto window = std::make_unique<PageBuffer>(window_bytes);
      for (size_t first = 0; first < nblocks; first += per_window) {
        const size_t last = std::min(nblocks, first + per_window);
        std::vector<size_t> slots(last - first);
        size_t at = 0;
        for (size_t i = first; i < last; ++i) {
          slots[i - first] = at;
          at += frame.blocks[i].decoded_size + kBlockGap;
        }
        auto consume = [&](size_t i, const uint8_t* bytes) {
          const uint32_t n = frame.blocks[i].decoded_size;
          hash.update(bytes, n);
          done_total.fetch_add(n, std::memory_order_relaxed);
        };
        std::function<void()> report;
        if (progress) report = [&] { progress(done_total.load(std::memory_order_relaxed)); };
        if (!decode_window(data, size, tail_readable, frame, first, last, window->data(), slots, settings.threads,
                           consume, report, error, &stats.threads)) {
          error = where + error;
          return false;
        }
        if (last == nblocks && !checksum_agrees()) return false;
        if (whole_frame) {
          Held h;
          for (size_t i = first; i < last; ++i) h.pieces.emplace_back(slots[i - first], frame.blocks[i].decoded_size);
          h.buffer = std::move(window);
          held.push_back(std::move(h));
        } else if (out) {
          // A piece of a frame larger than the budget goes out now; the window is used again.
          for (size_t i = first; i < last; ++i)
            if (!out->write(window->data() + slots[i - first], frame.blocks[i].decoded_size)) {
              error = out->error();
              return false;
            }
        }
      }
      if (nblocks == 0 && !checksum_agrees()) return false;
      if (!hold_all && !write_held()) return false;
    } catch (const std::bad_alloc&) {
      error = where + "not enough memory to decode the frame (lower -M)";
      return false;
    }
    stats.blocks += nblocks;
    stats.content_bytes += frame.content_size;
  }
  return write_held();
}

bool decode_frames(const uint8_t* data, size_t size, size_t tail_readable, Sink* out, const DecodeSettings& settings,
                   DecodeStats& stats, std::string& error, const ProgressFn& progress) {
  std::vector<FrameInfo> frames;
  FrameError fe;
  if (!read_frames(data, size, frames, fe, false)) {
    error = fe.message + " (at offset " + std::to_string(fe.offset) + ")";
    return false;
  }
  return decode_read_frames(data, size, tail_readable, frames, out, settings, stats, error, progress);
}

}  // namespace tvk
