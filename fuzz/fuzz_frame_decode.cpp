// Arbitrary bytes through the .tvk frame reader and decoder (tvk/decode.h).
// Whatever the bytes, decoding must return (no crash, no access outside the
// input and its declared readable tail), and a refused input must write
// nothing; an accepted one must write exactly the frames' content sizes.
//
// The first byte chooses the mode: odd, the input's header and block
// checksums are rewritten first (so that the structure behind them and the
// decoder are reached); even, the bytes go in as they are. The second byte
// chooses the threads (1 or 2, and 2 only where the input holds more than one
// block), whether one block or a few are in flight, and whether everything is
// checked before the first byte goes out (then a refused input must write
// nothing).
//
// Memory: AddressSanitizer keeps about 200 bytes for every thread a process
// ever starts (a plain build keeps nothing), and by default up to 256 MiB of
// freed blocks (its quarantine). Over a long run those two, not the decoder
// (whose buffers are bounded by the block sizes and the blocks in flight, and
// freed after each input), made the process grow. So a second thread only
// where there is a second block for it (two decoding threads already take both
// ways a decoded block goes out: by the thread that decoded it, or left to the
// other), and a quarantine of 32 MiB
// (the freed blocks of thousands of inputs).

#include <cstdint>
#include <cstring>
#include <vector>

#include "tvk/compress.h"
#include "tvk/decode.h"
#include "tvk/frame_format.h"

namespace {

// Walks the frames, leniently (stops where it cannot go on), rewriting the
// checksums it meets when `rewrite`; the number of blocks it met.
size_t walk(std::vector<uint8_t>& b, bool rewrite) {
  size_t blocks = 0;
  size_t p = 0;
  while (b.size() - p >= 8) {
    const uint32_t magic = tvk::get_u32(b.data() + p);
    if (magic >= tvk::kSkippableMagicFirst && magic <= tvk::kSkippableMagicLast) {
      const uint64_t length = tvk::get_u32(b.data() + p + 4);
      if (b.size() - p - 8 < length + 4) return blocks;
      if (rewrite) tvk::put_u32(b.data() + p + 8 + length, tvk::check32(b.data() + p, 8 + length, 0));
      p += 8 + length + 4;
      continue;
    }
    if (magic != tvk::kFrameMagic) return blocks;
    const size_t header = (b[p + 5] & tvk::kFlagContentSize) ? tvk::kFrameHeaderSizeLong : tvk::kFrameHeaderSizeShort;
    if (b.size() - p < header) return blocks;
    if (rewrite) tvk::put_u32(b.data() + p + header - 4, tvk::check32(b.data() + p, header - 4, 0));
    p += header;
    for (uint64_t index = 0;; ++index) {
      if (b.size() - p < 4) return blocks;
      const uint32_t word = tvk::get_u32(b.data() + p);
      if (word == 0) {
        p += tvk::kEndMarkSize + tvk::kContentChecksumSize;
        break;
      }
      const uint64_t payload = word & tvk::kPayloadSizeMask;
      if (b.size() - p < tvk::kBlockHeaderSize + payload + 4) return blocks;
      if (rewrite)
        tvk::put_u32(b.data() + p + tvk::kBlockHeaderSize + payload,
                     tvk::block_checksum(b.data() + p, tvk::kBlockHeaderSize + payload, index));
      ++blocks;
      p += tvk::kBlockHeaderSize + payload + 4;
    }
    if (p > b.size()) return blocks;
  }
  return blocks;
}

class CountingSink : public tvk::Sink {
 public:
  bool write(const uint8_t*, size_t size) override {
    bytes += size;
    return true;
  }
  std::string error() const override { return {}; }
  uint64_t bytes = 0;
};

}  // namespace

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool resealed = data[0] & 1;
  const uint64_t budget = (data[1] & 4) ? 1 : 0;
  const bool check_first = (data[1] & 8) != 0;
  // Exactly the input, then a tail that may be read but never used.
  constexpr size_t kTail = 32;
  std::vector<uint8_t> input(data + 2, data + size);
  const size_t blocks = walk(input, resealed);
  const unsigned threads = blocks > 1 ? 1 + (data[1] & 1) : 1;
  const size_t length = input.size();
  input.resize(length + kTail, 0xA5);
  CountingSink sink;
  tvk::DecodeSettings settings;
  settings.threads = threads;
  settings.memory_budget = budget;
  settings.check_first = check_first;
  tvk::DecodeStats stats;
  std::string error;
  const bool ok = tvk::decode_frames(input.data(), length, kTail, &sink, settings, stats, error);
  if (ok && sink.bytes != stats.content_bytes) __builtin_trap();
  if (!ok && check_first && sink.bytes != 0) __builtin_trap();
  if (!ok && error.empty()) __builtin_trap();
  return 0;
}
