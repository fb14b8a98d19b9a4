// The .tvk frame format (docs/frame-format.md): frame headers, block headers,
// checksums, and a reader that checks a frame's structure and every checksum
// it can check without decoding, from memory or piece by piece from a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tvk/byte_io.h"

namespace tvk {

// Magic numbers, as little-endian 32-bit words (bytes E7 54 56 4B = "\xE7TVK").
constexpr uint32_t kFrameMagic = 0x4B5654E7u;
// Skippable frames: first byte E8..EF, then "TVK".
constexpr uint32_t kSkippableMagicFirst = 0x4B5654E8u;
constexpr uint32_t kSkippableMagicLast = 0x4B5654EFu;
constexpr uint8_t kFrameVersion = 1;

// Flags byte of the frame header.
constexpr uint8_t kFlagContentSize = 0x01;  // an 8-byte content size follows the block size
constexpr uint8_t kKnownFlags = kFlagContentSize;

// Limits of the block size field.
constexpr uint32_t kMinBlockSize = 1024;
constexpr uint32_t kMaxBlockSize = 1u << 30;

// Block header word: bit 31 = stored block, bits 0..30 = payload size; 0 = end mark.
constexpr uint32_t kStoredBit = 0x80000000u;
constexpr uint32_t kPayloadSizeMask = 0x7FFFFFFFu;

constexpr size_t kFrameHeaderSizeShort = 14;  // without the content size
constexpr size_t kFrameHeaderSizeLong = 22;   // with it
constexpr size_t kBlockHeaderSize = 8;        // word, decoded size
constexpr size_t kBlockChecksumSize = 4;
constexpr size_t kEndMarkSize = 4;
constexpr size_t kContentChecksumSize = 8;

// Little-endian fields.
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

// XXH64 of a byte range; the 32-bit checks are its low half.
uint64_t xxh64(const void* data, size_t size, uint64_t seed);
inline uint32_t check32(const void* data, size_t size, uint64_t seed) {
  return static_cast<uint32_t>(xxh64(data, size, seed));
}

// A checksum as it is shown: 8 or 16 lowercase hexadecimal digits.
std::string hex32(uint32_t v);
std::string hex64(uint64_t v);

// Incremental XXH64 of a frame's content.
class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;
  void update(const void* data, size_t size);
  uint64_t digest() const;
  void reset();  // to the hash of nothing

 private:
  void* state_;
};

// The frame header bytes (14 or 22 of them).
std::vector<uint8_t> frame_header(uint32_t block_size, bool has_content_size, uint64_t content_size);
// A block header + payload + checksum is written by the codec; this is its checksum.
uint32_t block_checksum(const uint8_t* header_and_payload, size_t size, uint64_t block_index);
// A whole skippable frame: kind 0..7, then the payload.
std::vector<uint8_t> skippable_frame(unsigned kind, const uint8_t* payload, size_t size);

struct BlockInfo {
  size_t payload_offset = 0;  // offset of the payload in the input
  uint32_t payload_size = 0;
  uint32_t decoded_size = 0;
  bool stored = false;
  uint64_t content_offset = 0;  // where its bytes go in the frame's content
  uint32_t checksum = 0;        // as stored
  bool checked = false;         // its checksum was found to agree
};

struct FrameInfo {
  size_t offset = 0;  // of the frame's first byte in the input
  size_t size = 0;    // bytes of the whole frame (known at its end)
  bool skippable = false;
  unsigned skippable_kind = 0;
  size_t skippable_payload_offset = 0;
  size_t skippable_payload_size = 0;
  uint8_t version = 0;
  uint8_t flags = 0;
  uint32_t block_size = 0;
  bool has_content_size = false;
  uint64_t content_size = 0;  // the sum of the blocks' decoded sizes (equal to the stated one)
  uint64_t content_checksum = 0;
  uint64_t block_count = 0;
  uint64_t stored_blocks = 0;
  std::vector<BlockInfo> blocks;  // filled by read_frame only
};

struct FrameError {
  std::string message;  // what is wrong, in words
  uint64_t offset = 0;  // offset in the input of the offending field
  bool input_failed = false;  // the input could not be read: the message says why, no offset
};

// The error as the user reads it: its message and offset; for an input that
// does not begin as a frame at all, "not a .tvk file".
std::string frame_error_text(const FrameError& error);

// Reads frames from a source piece by piece, with every check of read_frame
// but the block checksums (see block_checksum_error), holding no more than a
// block header at a time. The fields of a block are checked before its
// payload is read, so a payload is never larger than the frame's block size
// allows (record_capacity).
class FrameReader {
 public:
  // `start_offset`: the offset of the source's first byte, for the messages.
  explicit FrameReader(Source& in, uint64_t start_offset = 0);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  enum Status { kItem, kEnd, kFailed };
  // The next frame's header; a skippable frame is read and checked whole.
  // kEnd at the end of the input after at least one frame.
  Status next_frame(FrameInfo& frame, FrameError& error);
  // The next block of the data frame just begun, its fields checked; kEnd at
  // its end mark, `frame` then completed (size, content size and checksum).
  Status next_block(FrameInfo& frame, BlockInfo& block, FrameError& error);
  // The record of the block just returned (header, payload, checksum), with
  // at least `slack` readable bytes after the payload: lent by the source, or
  // read into `buffer` (record_capacity of the frame and `slack` after it).
  // Sets the block's stored checksum; nullptr on failure.
  const uint8_t* read_record(BlockInfo& block, uint8_t* buffer, size_t slack, FrameError& error);
  // The bytes of the largest record a frame of this block size may hold.
  static size_t record_capacity(uint32_t block_size);
  uint64_t position() const { return pos_; }

 private:
  // Fills `dst` with `size` bytes: how many there were (short only at the end), -1 on failure.
  long long take(uint8_t* dst, size_t size);
  // Lends or copies `size` bytes into `scratch`; nullptr when fewer remain or on failure.
  const uint8_t* next_bytes(size_t size, uint8_t* scratch, size_t& got);
  bool input_failure(FrameError& error);
  bool read_skippable(FrameInfo& frame, const uint8_t* magic, FrameError& error);

  Source& in_;
  uint64_t pos_;
  bool failed_input_ = false;
  // Read ahead from a source that does not lend.
  std::vector<uint8_t> ahead_;
  size_t ahead_begin_ = 0, ahead_end_ = 0;
  // The frame being read.
  uint64_t frames_ = 0;
  uint64_t index_ = 0;
  uint64_t content_ = 0;
  uint64_t stated_size_ = 0;
  bool short_block_seen_ = false;
  uint8_t header_[8] = {};       // the last block header read
  const uint8_t* lent_header_ = nullptr;
};

// Reads the frame starting at data[pos] (pos < size): its structure, the
// header checksum, every block header and block checksum, the end mark and
// the content checksum's place. Reads only data[pos .. size). Decodes nothing,
// so the content checksum is left for the decoder. true: `frame` describes it.
// With `check_blocks` false, the block checksums are only read (the decoder
// checks them, block by block, in parallel; see BlockInfo::checked).
bool read_frame(const uint8_t* data, size_t size, size_t pos, FrameInfo& frame, FrameError& error,
                bool check_blocks = true);

// Every frame of a buffer, one after the other to its end (an empty buffer is refused).
bool read_frames(const uint8_t* data, size_t size, std::vector<FrameInfo>& frames, FrameError& error,
                 bool check_blocks = true);

// Every frame of a source, its block checksums checked, without its blocks
// (FrameInfo::blocks stays empty); `compressed_size` the bytes read.
bool scan_frames(Source& in, std::vector<FrameInfo>& frames, uint64_t& compressed_size, FrameError& error);

// The checksum of block `index`, whose record (header, payload, checksum)
// starts at `record`; "" when it agrees, else the message.
std::string block_checksum_error(const uint8_t* record, const BlockInfo& block, uint64_t index);

}  // namespace tvk
