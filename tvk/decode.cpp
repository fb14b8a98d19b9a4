#include "tvk/decode.h"

#include <tarvolisk.h>


#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tvk/messages.h"

namespace tvk {

namespace {

// Readable bytes the decoder may touch after a payload (its checksum among them).
constexpr size_t kRecordSlack = TARVOLISK_STREAM_TAIL_SLACK;
// Blocks in flight per decoding thread: one being decoded, one read or waiting to be written.
constexpr size_t kBlocksPerThread = 2;
constexpr auto kProgressPause = std::chrono::milliseconds(200);
// How long a decoding thread waits for its block's turn before it leaves the
// block to whichever thread takes the blocks in order, and goes on.
constexpr auto kTurnWait = std::chrono::milliseconds(1);

// Memory for records and decoded blocks: anonymous pages, only those touched
// taking room. Grown to the next power of two when a block needs more.
class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer() { release(); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* ensure(size_t size) {
    if (size <= size_) return data_;
    release();
    const size_t want = std::bit_ceil(std::max<size_t>(size, 4096));
    void* p = tarvolisk::platform::map_pages(want);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    size_ = want;
    return data_;
  }
  uint8_t* data() { return data_; }

 private:
  void release() {
    tarvolisk::platform::unmap_pages(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Checks block `index` against its checksum, then decodes it into `dst`
// (room for its decoded size and TARVOLISK_OUTPUT_SLACK; with `exact`, for
// exactly its decoded size, and no slack after the payload needed). `bytes`:
// where its decoded bytes are (a stored block's are in its record).
bool decode_block(const uint8_t* record, const BlockInfo& b, uint64_t index, uint8_t* dst, bool exact,
                  const uint8_t*& bytes, std::string& error) {
  error = block_checksum_error(record, b, index);
  if (!error.empty()) {
    error = text_of(msg::kAtOffset, error.c_str(), uint64_t(b.payload_offset + b.payload_size));
    return false;
  }
  const uint8_t* src = record + kBlockHeaderSize;
  if (b.stored) {
    bytes = src;
    return true;
  }
  size_t produced = 0;
  size_t error_offset = 0;
  const tarvolisk_result r =
      exact ? tarvolisk_decode(src, b.payload_size, dst, b.decoded_size, &produced, &error_offset)
            : tarvolisk_decode_padded(src, b.payload_size, dst, size_t(b.decoded_size) + TARVOLISK_OUTPUT_SLACK,
                                      &produced, &error_offset);
  if (r == TARVOLISK_OK && produced == b.decoded_size) {
    bytes = dst;
    return true;
  }
  const uint64_t at = b.payload_offset;
  if (r == TARVOLISK_OUTPUT_TOO_LARGE)
    error = text_of(msg::kBlockTooLong, index, at, count_of(b.decoded_size, "byte", "bytes").c_str());
  else if (r != TARVOLISK_OK)
    error = text_of(msg::kBlockNotAStream, index, at, tarvolisk_result_text(r), error_offset);
  else
    error = text_of(msg::kBlockWrongSize, index, at, count_of(produced, "byte", "bytes").c_str(), b.decoded_size);
  return false;
}

std::string content_checksum_error(uint64_t stored, uint64_t digest) {
  return text_of(msg::kContentChecksumMismatch, hex64(stored).c_str(), hex64(digest).c_str());
}

// Decodes blocks of one frame into their places in `dst` (its content's
// first byte) on up to `threads` threads, the calling one among them; the
// content hash is taken in block order by whichever thread completes a run.
// On failure, the error of the first failing block.
bool decode_frame_into(const uint8_t* data, const FrameInfo& frame, uint8_t* dst, unsigned threads,
                       ContentHash& hash, std::string& error) {
  const size_t count = frame.blocks.size();
  std::vector<std::string> errors(count);
  enum : uint8_t { kPending, kDecoded, kFailed };
  std::vector<uint8_t> state(count, kPending);  // under `lock`
  std::mutex lock;
  size_t hashed = 0;     // blocks hashed, under `lock`
  bool hashing = false;  // a thread is hashing, under `lock`
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (;;) {
      // Blocks are claimed in order, so every block before a failing one is decoded before the work stops.
      if (failed.load(std::memory_order_relaxed)) return;
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      const BlockInfo& b = frame.blocks[i];
      uint8_t* place = dst + b.content_offset;
      const uint8_t* bytes = nullptr;
      bool ok = false;
      try {
        ok = decode_block(data + b.payload_offset - kBlockHeaderSize, b, i, place, true, bytes, errors[i]);
        if (ok && bytes != place) std::memcpy(place, bytes, b.decoded_size);
      } catch (const std::bad_alloc&) {
        errors[i] = "not enough memory to decode block " + std::to_string(i);
      }
      if (!ok) failed.store(true, std::memory_order_relaxed);
      std::unique_lock<std::mutex> hold(lock);
      state[i] = ok ? kDecoded : kFailed;
      if (hashing) continue;
      hashing = true;
      while (hashed < count && state[hashed] == kDecoded) {
        const size_t h = hashed;
        hold.unlock();
        hash.update(dst + frame.blocks[h].content_offset, frame.blocks[h].decoded_size);
        hold.lock();
        hashed = h + 1;
      }
      hashing = false;
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < std::min<size_t>(threads, count); ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for (a process limit): the ones made do the work.
  }
  work();
  for (auto& t : pool) t.join();
  for (size_t i = 0; i < count; ++i)
    if (state[i] == kFailed) {
      error = errors[i];
      return false;
    }
  return true;
}

// One item of the input in order: a block, the end of a frame, or the
// failure that ends the input.
struct Slot {
  enum Kind : uint8_t { kBlock, kFrameEnd, kFailure };
  enum State : uint8_t { kFree, kReady, kDone, kFailed };
  Kind kind = kBlock;
  State state = kFree;          // under the pipeline's lock
  std::string where;            // "frame N: " past the first frame
  uint64_t index = 0;           // of the block in its frame
  BlockInfo block;
  const uint8_t* record = nullptr;
  const uint8_t* bytes = nullptr;  // the decoded block
  uint64_t content_checksum = 0;   // kFrameEnd
  std::string error;
  PageBuffer in;
  bool* held = nullptr;  // the flag of the buffer `bytes` are in, if a decoding thread's
  bool handed = false;   // a block any thread may consume, not only the one that decoded it
  std::condition_variable turn;  // its decoding thread waits here for the blocks before it
};

// A decoding thread's buffers for the blocks it decodes: the second one is
// for when it goes on while a block of it waits to be consumed by another.
struct OwnBuffers {
  PageBuffer buffer[2];
  bool held[2] = {};  // under the pipeline's lock
};

// The calling thread reads the input into slots, in order; decoding threads
// (started as blocks wait for them, up to the thread count) check and decode
// them, each into a buffer of its own, and each hashes and writes the block
// it decoded when its turn comes, in order, then frees its slot for the
// reader. So a decoded block is, as a rule, only ever in one core's caches:
// one hashed by another core makes the next decode into its buffer much
// slower. A thread whose turn is slow to come (a thread before it was held
// up) leaves its block to whichever thread consumes the blocks in order, and
// decodes the next into its other buffer. With one thread, the calling
// thread does it all, block by block.
class Pipeline {
 public:
  Pipeline(Source& in, Sink* out, const DecodeSettings& settings, DecodeStats& stats, const ProgressFn& progress)
      : in_(in), out_(out), settings_(settings), stats_(stats), progress_(progress) {
    count_ = decode_blocks_in_flight(settings.threads, kMinBlockSize, settings.memory_budget);
    slots_ = std::make_unique<Slot[]>(count_);
  }
  ~Pipeline() { stop_workers(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  bool run(std::string& error);

 private:
  Slot& slot_at(uint64_t seq) { return slots_[seq % count_]; }
  // Reads the next item into `slot`; false at the end of the input.
  bool fill(Slot& slot, FrameReader& reader);
  void fail_with(Slot& slot, const FrameError& fe);
  void work(OwnBuffers& own);
  bool process(Slot& slot, PageBuffer* out);
  // Consumes the done slots from the oldest on, up to a block that another
  // thread decodes and has not left to others (this one decoded item `own`,
  // if any); `hold` locked on entry and return.
  void consume_ready(std::unique_lock<std::mutex>& hold, uint64_t own = UINT64_MAX);
  bool consume(Slot& slot, std::string& error);
  void stop_with(const std::string& error);  // under the lock
  void spawn_worker();                        // under the lock
  void stop_workers();
  void report() {
    if (progress_) progress_(done_.load(std::memory_order_relaxed));
  }

  Source& in_;
  Sink* out_;
  const DecodeSettings& settings_;
  DecodeStats& stats_;
  const ProgressFn& progress_;

  size_t count_ = 1;
  std::unique_ptr<Slot[]> slots_;
  std::mutex lock_;
  std::condition_variable work_cv_, free_cv_, buffer_cv_;
  // Under the lock: the next item to read, to decode, to consume.
  uint64_t read_seq_ = 0, claim_seq_ = 0, consume_seq_ = 0;
  size_t limit_ = 1;  // items in flight for the current block size
  bool consuming_ = false;
  bool stop_ = false;      // a failure: everything stops
  bool finished_ = false;  // the input is read: the workers end when idle
  std::string error_;
  size_t idle_ = 0;
  bool no_more_workers_ = false;
  std::vector<std::unique_ptr<OwnBuffers>> buffers_;  // the workers', outliving them
  std::vector<std::thread> workers_;

  // The reader's (calling thread's) own.
  FrameInfo frame_;
  bool in_frame_ = false;
  uint64_t frame_number_ = 0;
  std::string where_;
  uint64_t block_index_ = 0;
  PageBuffer decoded_;  // for the blocks it decodes itself
  // The consumer's (one thread at a time, ordered by the lock).
  ContentHash hash_;
  std::atomic<uint64_t> done_{0};
};

void Pipeline::fail_with(Slot& slot, const FrameError& fe) {
  slot.kind = Slot::kFailure;
  slot.error = frame_error_text(fe);
}

bool Pipeline::fill(Slot& slot, FrameReader& reader) {
  slot.kind = Slot::kBlock;
  slot.error.clear();
  FrameError fe;
  while (!in_frame_) {
    const FrameReader::Status s = reader.next_frame(frame_, fe);
    if (s == FrameReader::kEnd) return false;
    if (s == FrameReader::kFailed) {
      fail_with(slot, fe);
      return true;
    }
    ++stats_.frames;
    const uint64_t number = frame_number_++;
    if (frame_.skippable) {
      ++stats_.skippable_frames;
      continue;
    }
    in_frame_ = true;
    block_index_ = 0;
    where_ = number ? "frame " + std::to_string(number) + ": " : "";
    std::lock_guard<std::mutex> hold(lock_);
    limit_ = decode_blocks_in_flight(settings_.threads, frame_.block_size, settings_.memory_budget);
  }
  slot.where = where_;
  BlockInfo b;
  const FrameReader::Status s = reader.next_block(frame_, b, fe);
  if (s == FrameReader::kFailed) {
    fail_with(slot, fe);
    return true;
  }
  if (s == FrameReader::kEnd) {
    slot.kind = Slot::kFrameEnd;
    slot.content_checksum = frame_.content_checksum;
    in_frame_ = false;
    return true;
  }
  slot.index = block_index_++;
  slot.block = b;
  try {
    uint8_t* buffer = slot.in.ensure(kBlockHeaderSize + b.payload_size + kBlockChecksumSize + kRecordSlack);
    slot.record = reader.read_record(slot.block, buffer, kRecordSlack, fe);
  } catch (const std::bad_alloc&) {
    slot.kind = Slot::kFailure;
    slot.error = text_of(msg::kNoMemoryToDecodeBlock, slot.index);
    return true;
  }
  if (!slot.record) fail_with(slot, fe);
  return true;
}

bool Pipeline::process(Slot& slot, PageBuffer* out) {
  bool ok = false;
  try {
    uint8_t* dst = out ? out->ensure(size_t(slot.block.decoded_size) + TARVOLISK_OUTPUT_SLACK) : nullptr;
    ok = decode_block(slot.record, slot.block, slot.index, dst, false, slot.bytes, slot.error);
  } catch (const std::bad_alloc&) {
    slot.error = text_of(msg::kNoMemoryToDecodeBlock, slot.index);
  }
  if (!ok) slot.error = slot.where + slot.error;
  return ok;
}

bool Pipeline::consume(Slot& slot, std::string& error) {
  if (slot.kind == Slot::kFrameEnd) {
    const uint64_t digest = hash_.digest();
    hash_.reset();
    if (digest == slot.content_checksum) return true;
    error = slot.where + content_checksum_error(slot.content_checksum, digest);
    return false;
  }
  const uint32_t n = slot.block.decoded_size;
  hash_.update(slot.bytes, n);
  if (out_ && !out_->write(slot.bytes, n)) {
    error = out_->error();
    return false;
  }
  ++stats_.blocks;
  stats_.content_bytes += n;
  done_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

void Pipeline::stop_with(const std::string& error) {
  if (!stop_) {
    stop_ = true;
    error_ = error;
  }
  work_cv_.notify_all();
  free_cv_.notify_all();
  buffer_cv_.notify_all();
  for (size_t i = 0; i < count_; ++i) slots_[i].turn.notify_all();
}

void Pipeline::consume_ready(std::unique_lock<std::mutex>& hold, uint64_t own) {
  if (consuming_) return;
  consuming_ = true;
  while (!stop_ && consume_seq_ < read_seq_) {
    Slot& slot = slot_at(consume_seq_);
    if (slot.kind == Slot::kBlock && consume_seq_ != own && !slot.handed) break;  // its decoding thread's turn
    if (slot.state == Slot::kFailed) {
      stop_with(slot.error);
      break;
    }
    if (slot.state != Slot::kDone) break;
    hold.unlock();
    std::string error;
    bool ok = false;
    try {
      ok = consume(slot, error);
    } catch (const std::bad_alloc&) {
      error = msg::kNoMemoryToWrite;
    }
    hold.lock();
    if (!ok) {
      stop_with(error);
      break;
    }
    slot.state = Slot::kFree;
    if (slot.held) {
      *slot.held = false;
      slot.held = nullptr;
      buffer_cv_.notify_all();
    }
    ++consume_seq_;
    free_cv_.notify_one();
  }
  consuming_ = false;
  if (consume_seq_ < read_seq_) slot_at(consume_seq_).turn.notify_one();
}

void Pipeline::work(OwnBuffers& own) {
  std::unique_lock<std::mutex> hold(lock_);
  // Items before the oldest one not consumed are done, and their slots hold newer ones.
  auto none_to_claim = [&] {
    claim_seq_ = std::max(claim_seq_, consume_seq_);
    return claim_seq_ == read_seq_;
  };
  for (;;) {
    while (!stop_ && !finished_ && none_to_claim()) {
      ++idle_;
      work_cv_.wait(hold);
      --idle_;
    }
    if (stop_ || none_to_claim()) return;
    const uint64_t seq = claim_seq_++;
    Slot& slot = slot_at(seq);
    if (slot.state != Slot::kReady) continue;  // nothing to decode (a frame's end, a failure)
    PageBuffer* out = nullptr;
    if (!slot.block.stored) {
      // A buffer is freed when its block is consumed; one of this thread's
      // is always free unless it left a block to others (see below).
      while (!stop_ && own.held[0] && own.held[1]) buffer_cv_.wait(hold);
      if (stop_) return;
      const int i = own.held[0] ? 1 : 0;
      own.held[i] = true;
      slot.held = &own.held[i];
      out = &own.buffer[i];
    }
    hold.unlock();
    const bool ok = process(slot, out);
    hold.lock();
    slot.state = ok ? Slot::kDone : Slot::kFailed;
    const auto turn = [&] { return stop_ || (consume_seq_ == seq && !consuming_); };
    // The block is left to others only while a second buffer per worker
    // stays within the blocks in flight (the memory budget).
    if (2 * workers_.size() <= limit_) {
      if (!slot.turn.wait_for(hold, kTurnWait, turn)) {
        slot.handed = true;
        continue;
      }
    } else {
      slot.turn.wait(hold, turn);
    }
    consume_ready(hold, seq);
  }
}

void Pipeline::spawn_worker() {
  // No more workers than blocks in flight: each holds a decoded block.
  if (no_more_workers_ || idle_ > 0 || workers_.size() >= std::min<size_t>(std::max(1u, settings_.threads), limit_))
    return;
  try {
    buffers_.push_back(std::make_unique<OwnBuffers>());
    OwnBuffers& own = *buffers_.back();
    workers_.emplace_back([this, &own] { work(own); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for (a process limit): the ones made do the work.
    no_more_workers_ = true;
  }
}

void Pipeline::stop_workers() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    finished_ = true;
    if (!stop_ && consume_seq_ != read_seq_) stop_with(msg::kDecodingStopped);  // left early (an exception)
  }
  work_cv_.notify_all();
  stats_.threads = std::max(stats_.threads, workers_.empty() ? 1u : static_cast<unsigned>(workers_.size()));
  for (auto& t : workers_) t.join();
  workers_.clear();
}

bool Pipeline::run(std::string& error) {
  FrameReader reader(in_);
  const bool threaded = settings_.threads > 1;
  for (;;) {
    Slot* slot;
    {
      std::unique_lock<std::mutex> hold(lock_);
      while (!stop_ && read_seq_ - consume_seq_ >= limit_) {
        if (free_cv_.wait_for(hold, kProgressPause) == std::cv_status::timeout && progress_) {
          hold.unlock();
          report();
          hold.lock();
        }
      }
      if (stop_) break;
      slot = &slot_at(read_seq_);
    }
    if (!fill(*slot, reader)) break;
    const bool failure = slot->kind == Slot::kFailure;
    const bool block = slot->kind == Slot::kBlock;
    bool here = false;  // decoded on this thread
    uint64_t seq;
    {
      std::unique_lock<std::mutex> hold(lock_);
      seq = read_seq_++;
      slot->state = failure ? Slot::kFailed : block ? Slot::kReady : Slot::kDone;
      slot->handed = false;
      if (block) {
        if (threaded) spawn_worker();
        if (workers_.empty()) {
          here = true;
          claim_seq_ = read_seq_;
        } else {
          work_cv_.notify_one();
        }
      } else {
        if (workers_.empty()) claim_seq_ = read_seq_;
        if (seq == consume_seq_) consume_ready(hold);
      }
    }
    if (here) {
      const bool ok = process(*slot, slot->block.stored ? nullptr : &decoded_);
      std::unique_lock<std::mutex> hold(lock_);
      slot->state = ok ? Slot::kDone : Slot::kFailed;
      consume_ready(hold, seq);
    }
    report();
    if (failure) break;
  }
  {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_ && consume_seq_ < read_seq_) {
      if (free_cv_.wait_for(hold, kProgressPause) == std::cv_status::timeout && progress_) {
        hold.unlock();
        report();
        hold.lock();
      }
    }
  }
  stop_workers();
  stats_.compressed_bytes = reader.position();
  if (stop_) {
    error = error_;
    return false;
  }
  report();
  return true;
}

}  // namespace

uint64_t decode_memory_per_block(uint32_t block_size) {
  return FrameReader::record_capacity(block_size) + kRecordSlack + uint64_t(block_size) + TARVOLISK_OUTPUT_SLACK;
}

size_t decode_blocks_in_flight(unsigned threads, uint32_t block_size, uint64_t budget) {
  size_t n = threads > 1 ? kBlocksPerThread * threads + 1 : 1;
  if (budget) n = static_cast<size_t>(std::clamp<uint64_t>(budget / decode_memory_per_block(block_size), 1, n));
  return n;
}

bool decode_stream(Source& in, Sink* out, const DecodeSettings& settings, DecodeStats& stats, std::string& error,
                   const ProgressFn& progress) {
  stats = DecodeStats{};
  if (settings.check_first && out) {
    if (!in.rewind()) {
      error = msg::kCannotReadTwice;
      return false;
    }
    DecodeSettings check = settings;
    check.check_first = false;
    if (!decode_stream(in, nullptr, check, stats, error)) return false;
    if (!in.rewind()) {
      error = msg::kCannotReadAgain;
      return false;
    }
    stats = DecodeStats{};
  }
  try {
    Pipeline pipeline(in, out, settings, stats, progress);
    if (!pipeline.run(error)) return false;
  } catch (const std::bad_alloc&) {
    error = msg::kNoMemoryToDecode;
    return false;
  }
  if (out && !out->finish()) {
    error = out->error();
    return false;
  }
  return true;
}

bool decode_frames(const uint8_t* data, size_t size, size_t tail_readable, Sink* out, const DecodeSettings& settings,
                   DecodeStats& stats, std::string& error, const ProgressFn& progress) {
  MemorySource source(data, size, tail_readable);
  return decode_stream(source, out, settings, stats, error, progress);
}

bool decode_frames_into(const uint8_t* data, size_t size, const std::vector<FrameInfo>& frames, uint8_t* dst,
                        size_t capacity, unsigned threads, std::string& error) {
  (void)size;  // every block of `frames` lies within it (read_frames)
  uint64_t content = 0;
  for (const FrameInfo& frame : frames) content += frame.content_size;
  if (content > capacity) {
    error = "the content of " + std::to_string(content) + " bytes does not fit in the output buffer of " +
            std::to_string(capacity) + " bytes";
    return false;
  }
  size_t at = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    const FrameInfo& frame = frames[f];
    if (frame.skippable) continue;
    const std::string where = frames.size() > 1 ? "frame " + std::to_string(f) + ": " : "";
    try {
      ContentHash hash;
      if (!decode_frame_into(data, frame, dst + at, std::max(1u, threads), hash, error)) {
        error = where + error;
        return false;
      }
      if (hash.digest() != frame.content_checksum) {
        error = where + content_checksum_error(frame.content_checksum, hash.digest());
        return false;
      }
    } catch (const std::bad_alloc&) {
      error = where + "not enough memory to decode the frame";
      return false;
    }
    at += static_cast<size_t>(frame.content_size);
  }
  return true;
}

}  // namespace tvk
