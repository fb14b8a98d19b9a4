// Compression into .tvk frames and decoding of them, on every core: blocks are
// compressed in parallel and written in order; frames are decoded in parallel,
// each block into its place, and checked before a byte leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tvk/frame_format.h"

namespace tvk {

// Where bytes come from and go to. Both report failures with a message.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `size` bytes: how many (0 at the end), or -1 on failure (see error()).
  virtual long long read(uint8_t* buffer, size_t size) = 0;
  virtual std::string error() const = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const uint8_t* data, size_t size) = 0;
  virtual std::string error() const = 0;
};

class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  long long read(uint8_t* buffer, size_t size) override;
  std::string error() const override { return {}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class VectorSink : public Sink {
 public:
  bool write(const uint8_t* data, size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  std::string error() const override { return {}; }
  std::vector<uint8_t> bytes;
};

// Called from the calling thread with the number of content bytes done so far.
using ProgressFn = std::function<void(uint64_t done)>;

constexpr uint32_t kDefaultBlockSize = 1u << 20;

struct CompressSettings {
  uint32_t block_size = kDefaultBlockSize;
  unsigned threads = 1;              // compressions at once (at least 1)
  uint64_t memory_budget = 0;        // bytes; 0: no limit but the thread count
};

// Working memory of one block's compression (the library's match search and
// chains, the block, its stream and its record), as the budget counts it.
uint64_t compress_memory_per_block(uint32_t block_size);
// The largest block size (a power of two, 64 KiB .. default) whose one
// compression fits in `budget` (0 = the default block size).
uint32_t block_size_for_budget(uint64_t budget);
// How many blocks may be compressed at once within the budget.
unsigned compress_concurrency(const CompressSettings& settings);

struct CompressStats {
  uint64_t content_bytes = 0;
  uint64_t frame_bytes = 0;
  uint64_t blocks = 0;
  uint64_t stored_blocks = 0;
  unsigned threads = 0;  // the threads that compressed (the calling one alone: 1)
};

// Reads `in` to its end and writes one frame of it to `out`. When
// `content_size` is given, it is written in the header, and input of any
// other size is refused. false: `error` says why (the frame is incomplete).
bool compress_frame(Source& in, std::optional<uint64_t> content_size, Sink& out, const CompressSettings& settings,
                    CompressStats& stats, std::string& error, const ProgressFn& progress = {});

struct DecodeSettings {
  unsigned threads = 1;
  // Bytes of decoded content held at once. When the content of all the
  // frames fits, all are decoded and checked before any byte is written;
  // else each frame that fits is decoded and checked whole before it is
  // written, and a larger one goes out in pieces of this size, each checked
  // block by block (its content checksum is then checked at its end).
  // 0: no limit.
  uint64_t memory_budget = 0;
};

struct DecodeStats {
  uint64_t frames = 0;
  uint64_t skippable_frames = 0;
  uint64_t blocks = 0;
  uint64_t content_bytes = 0;
  unsigned threads = 0;  // the most threads that decoded at once, the calling one included
};

// Decodes every frame of data[0 .. size) to `out` (nullptr: checks only).
// `tail_readable` bytes after data + size may be read (never used).
// First reads every frame's structure and checks its headers (read_frames);
// nothing is written when that fails. Then decodes; each block's checksum is
// checked before the block is decoded (by the thread that decodes it when
// the whole content is held, else all before the first byte goes out).
bool decode_frames(const uint8_t* data, size_t size, size_t tail_readable, Sink* out, const DecodeSettings& settings,
                   DecodeStats& stats, std::string& error, const ProgressFn& progress = {});

// The same on frames already read by read_frames.
bool decode_read_frames(const uint8_t* data, size_t size, size_t tail_readable, const std::vector<FrameInfo>& frames,
                        Sink* out, const DecodeSettings& settings, DecodeStats& stats, std::string& error,
                        const ProgressFn& progress = {});

}  // namespace tvk
