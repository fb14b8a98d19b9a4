#include "tvk/compress.h"

#include <tarvolisk.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tvk/messages.h"

namespace tvk {

namespace {

constexpr uint64_t kMiB = 1u << 20;
// Peak memory of one block's compression per block byte: the library's, its
// input and stream included, stays below 32 (previous occurrences from a
// sort, match chains, the reversed copy; include/tarvolisk.h), and the
// block's record (header, stream, checksum) takes up to 8/7 more.
constexpr uint64_t kBudgetBytesPerByte = 32 + 2;
// The optimal parse (levels 6 to 9) takes up to 44 (include/tarvolisk.h);
// the fast parse (1 to 4) a table of at most 1 MiB and the block's buffers.
constexpr uint64_t kOptimalBudgetBytesPerByte = 44 + 2;
constexpr uint64_t kFastBudgetBytesPerByte = 4;
// The fastest-decoding search (TARVOLISK_DECODE_WEIGHT_FASTEST) holds the
// default level's stream of the block besides the optimal parse.
constexpr uint64_t kFastestBudgetBytesPerByte = kOptimalBudgetBytesPerByte + 2;

uint64_t budget_bytes_per_byte(int level, double decode_weight) {
  if (level > TARVOLISK_LEVEL_DEFAULT)
    return decode_weight == TARVOLISK_DECODE_WEIGHT_FASTEST ? kFastestBudgetBytesPerByte : kOptimalBudgetBytesPerByte;
  return level < TARVOLISK_LEVEL_DEFAULT ? kFastBudgetBytesPerByte : kBudgetBytesPerByte;
}
constexpr uint32_t kSmallestDefaultBlock = 64 * 1024;

}  // namespace

uint64_t compress_memory_per_block(uint32_t block_size, int level, double decode_weight) {
  return uint64_t(block_size) * budget_bytes_per_byte(level, decode_weight) + 2 * kMiB;
}

uint32_t block_size_for_budget(uint64_t budget, int level, double decode_weight) {
  uint32_t block = kDefaultBlockSize;
  if (budget == 0) return block;
  while (block > kSmallestDefaultBlock && compress_memory_per_block(block, level, decode_weight) > budget) block /= 2;
  return block;
}

unsigned compress_concurrency(const CompressSettings& s) {
  unsigned n = std::max(1u, s.threads);
  if (s.memory_budget) {
    const uint64_t fit = s.memory_budget / compress_memory_per_block(s.block_size, s.level, s.decode_weight);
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
void compress_block(BlockJob& job, int level, double decode_weight) {
  const size_t n = job.input.size();
  std::vector<uint8_t> stream(tarvolisk_compress_bound(n));
  size_t compressed = 0;
  // The level's parse; level 5 is the library's default match search
  // (previous occurrences from a sort: no pool to size or to fill).
  const tarvolisk_result r =
      tarvolisk_compress_level(job.input.data(), n, stream.data(), stream.size(), &compressed, level, decode_weight);
  if (r != TARVOLISK_OK) {
    job.failed = true;
    job.error = text_of(r == TARVOLISK_OUT_OF_MEMORY ? msg::kCompressingBlockNoMemory : msg::kCompressingBlockFailed,
                        job.index, count_of(n, "byte", "bytes").c_str(), tarvolisk_result_text(r));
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

void compress_block_guarded(BlockJob& job, const CompressSettings& settings) {
  try {
    compress_block(job, settings.level, settings.decode_weight);
  } catch (const std::bad_alloc&) {
    job.failed = true;
    job.error = text_of(msg::kNoMemoryToCompressBlock, job.index);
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
    error = text_of(msg::kBlockSizeOutside, block_size);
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
      compress_block_guarded(*job, settings);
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
        error = text_of(msg::kNoMemoryForBlock, block_size);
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
        error = text_of(msg::kInputGrew, count_of(*content_size, "byte", "bytes").c_str());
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
      compress_block_guarded(front, settings);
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
    error = shrank_text(stats.content_bytes, *content_size);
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

}  // namespace tvk
