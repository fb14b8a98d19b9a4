/*
 * Writes frame headers and skippable frames, and parses a buffer of frames into FrameInfo records
 * without decoding a block. read_frames walks the buffer by adding each parsed frame's size to its
 * position; read_frame handles one frame and passes skippable ones to read_skippable. Parsing
 * stops at the first problem, which fail records with its offset in the whole buffer. Sizes are
 * tested against the bytes left before the data behind them is read, so the order of the checks
 * matters.
 */
#include "tvk/frame_format.h"

#include <tarvolisk.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <limits>

namespace tvk {

uint64_t xxh64(const void* data, size_t size, uint64_t seed) { return XXH64(data, size, seed); }

ContentHash::ContentHash() : state_(XXH64_createState()) {
  if (!state_) throw std::bad_alloc();
  // A new state has to be reset before its first update; the seed is 0, as for the header checks.
  XXH64_reset(static_cast<XXH64_state_t*>(state_), 0);
}
ContentHash::~ContentHash() { XXH64_freeState(static_cast<XXH64_state_t*>(state_)); }
void ContentHash::update(const void* data, size_t size) {
  XXH64_update(static_cast<XXH64_state_t*>(state_), data, size);
}
uint64_t ContentHash::digest() const { return XXH64_digest(static_cast<const XXH64_state_t*>(state_)); }

std::vector<uint8_t> frame_header(uint32_t block_size, bool has_content_size, uint64_t content_size) {
  std::vector<uint8_t> h(has_content_size ? kFrameHeaderSizeLong : kFrameHeaderSizeShort);
  put_u32(h.data(), kFrameMagic);
  h[4] = kFrameVersion;
  h[5] = has_content_size ? kFlagContentSize : 0;
  put_u32(h.data() + 6, block_size);
  // The check covers every byte before it, magic included: it sits at 10 in the 14-byte header and
  // at 18 in the 22-byte one.
  size_t end = 10;
  if (has_content_size) {
    put_u64(h.data() + 10, content_size);
    end = 18;
  }
  put_u32(h.data() + end, check32(h.data(), end, 0));
  return h;
}

// The index is the seed, so a check also ties a block to its place: block 3's bytes read as block
// 2 are hashed with 2 instead of 3.
uint32_t block_checksum(const uint8_t* header_and_payload, size_t size, uint64_t block_index) {
  return check32(header_and_payload, size, block_index);
}

std::vector<uint8_t> skippable_frame(unsigned kind, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> f(8 + size + 4);
  // The mask keeps the magic within the eight skippable values; kind 9 is written as kind 1.
  put_u32(f.data(), kSkippableMagicFirst + (kind & 7));
  put_u32(f.data() + 4, static_cast<uint32_t>(size));
  if (size) std::copy(payload, payload + size, f.begin() + 8);
  put_u32(f.data() + 8 + size, check32(f.data(), 8 + size, 0));
  return f;
}

namespace {

std::string hex32(uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) s[i] = digits[v & 15];
  return s;
}

bool fail(FrameError& error, uint64_t offset, std::string message) {
  error.message = std::move(message);
  error.offset = offset;
  return false;
}

bool read_skippable(const uint8_t* data, size_t size, size_t pos, FrameInfo& frame, FrameError& error) {
  const size_t left = size - pos;
  if (left < 8) return fail(error, pos, "skippable frame cut off in its header");
  const uint32_t length = get_u32(data + pos + 4);
  // The sum is taken in 64 bits because a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits
  // and pass.
  if (left - 8 < static_cast<uint64_t>(length) + 4)
    return fail(error, pos + 4, "skippable frame cut off: its length (" + std::to_string(length) +
                                    ") runs past the end of the input");
  const uint32_t stored = get_u32(data + pos + 8 + length);
  const uint32_t computed = check32(data + pos, 8 + size_t(length), 0);
  if (stored != computed)
    return fail(error, pos + 8 + length,
                "skippable frame checksum mismatch (stored " + hex32(stored) + ", computed " + hex32(computed) + ")");
  frame.skippable = true;
  frame.skippable_kind = get_u32(data + pos) - kSkippableMagicFirst;
  frame.skippable_payload_offset = pos + 8;
  frame.skippable_payload_size = length;
  frame.size = 8 + size_t(length) + 4;
  return true;
}

}  // namespace

std::string block_checksum_error(const uint8_t* data, const BlockInfo& b, uint64_t index) {
  // The header lies directly before the payload, so stepping back by its size brings both size
  // fields under the check.
  const uint32_t computed =
      block_checksum(data + b.payload_offset - kBlockHeaderSize, kBlockHeaderSize + b.payload_size, index);
  if (computed == b.checksum) return {};
  return "block " + std::to_string(index) + " checksum mismatch (stored " + hex32(b.checksum) + ", computed " +
         hex32(computed) + ")";
}

bool read_frame(const uint8_t* data, size_t size, size_t pos, FrameInfo& frame, FrameError& error, bool check_blocks) {
  // Clears what an earlier frame left, above all the block list, which is appended to below. After
  // a failure the fields parsed so far stay set.
  frame = FrameInfo{};
  frame.offset = pos;
  const size_t left = size - pos;
  if (left < 4) return fail(error, pos, "not a .tvk frame (only " + std::to_string(left) + " bytes where a frame should start)");
  const uint32_t magic = get_u32(data + pos);
  if (magic >= kSkippableMagicFirst && magic <= kSkippableMagicLast) return read_skippable(data, size, pos, frame, error);
  if (magic != kFrameMagic) return fail(error, pos, "not a .tvk frame (unknown magic number " + hex32(magic) + ")");
  if (left < 6) return fail(error, pos, "frame cut off in its header");
  frame.version = data[pos + 4];
  frame.flags = data[pos + 5];
  const bool long_header = (frame.flags & kFlagContentSize) != 0;
  const size_t header_size = long_header ? kFrameHeaderSizeLong : kFrameHeaderSizeShort;
  if (left < header_size) return fail(error, pos, "frame cut off in its header");
  const size_t check_at = header_size - 4;
  // Compared before the version and the block size are judged, so a damaged version byte is
  // reported as a mismatch, not as an unsupported version.
  const uint32_t stored_check = get_u32(data + pos + check_at);
  const uint32_t computed_check = check32(data + pos, check_at, 0);
  if (stored_check != computed_check)
    return fail(error, pos + check_at,
                "frame header checksum mismatch (stored " + hex32(stored_check) + ", computed " + hex32(computed_check) + ")");
  if (frame.version != kFrameVersion)
    return fail(error, pos + 4, "frame version " + std::to_string(frame.version) + " is not supported (this tvk reads version " +
                                    std::to_string(kFrameVersion) + ")");
  if (frame.flags & ~kKnownFlags) return fail(error, pos + 5, "frame header has unknown flags");
  frame.block_size = get_u32(data + pos + 6);
  if (frame.block_size < kMinBlockSize || frame.block_size > kMaxBlockSize)
    return fail(error, pos + 6, "block size " + std::to_string(frame.block_size) + " is outside 1 KiB .. 1 GiB");
  frame.has_content_size = long_header;
  const uint64_t stated_size = long_header ? get_u64(data + pos + 10) : 0;

  size_t p = pos + header_size;
  uint64_t content = 0;
  uint64_t index = 0;
  bool short_block_seen = false;
  for (;;) {
    // Four bytes are enough here because the end mark is a lone word; a block's eight are required
    // once the word is known not to be zero.
    if (size - p < 4) return fail(error, p, "frame cut off where a block header or the end mark should be");
    const uint32_t word = get_u32(data + p);
    if (word == 0) break;
    if (size - p < kBlockHeaderSize) return fail(error, p, "frame cut off in block " + std::to_string(index) + "'s header");
    BlockInfo b;
    b.stored = (word & kStoredBit) != 0;
    b.payload_size = word & kPayloadSizeMask;
    b.decoded_size = get_u32(data + p + 4);
    const std::string name = "block " + std::to_string(index);
    if (size - p - kBlockHeaderSize < static_cast<uint64_t>(b.payload_size) + kBlockChecksumSize)
      return fail(error, p, name + " cut off (its payload of " + std::to_string(b.payload_size) +
                                " bytes and checksum run past the end of the input)");
    const size_t check_pos = p + kBlockHeaderSize + b.payload_size;
    b.checksum = get_u32(data + check_pos);
    b.payload_offset = p + kBlockHeaderSize;
    // Runs before the decoded size is judged, so damage there shows as a mismatch. When skipped,
    // it may surface as one of the structural errors below.
    if (check_blocks) {
      const std::string mismatch = block_checksum_error(data, b, index);
      if (!mismatch.empty()) return fail(error, check_pos, mismatch);
      b.checked = true;
    }
    if (b.decoded_size == 0 || b.decoded_size > frame.block_size)
      return fail(error, p + 4, name + " decodes to " + std::to_string(b.decoded_size) +
                                    " bytes, outside 1 .. the block size " + std::to_string(frame.block_size));
    // Full blocks up to the last mean that block i starts at i times the block size: 2500 bytes
    // with a block size of 1024 split into 1024, 1024 and 452.
    if (short_block_seen)
      return fail(error, p, name + " follows a block shorter than the block size (only the last block may be shorter)");
    // A stored payload is the content itself, so both sizes must agree; a compressed one needs at
    // least one byte and at most the codec's bound for the decoded size.
    if (b.stored ? b.payload_size != b.decoded_size
                 : (b.payload_size == 0 || b.payload_size > tarvolisk_compress_bound(b.decoded_size)))
      return fail(error, p, name + ": payload of " + std::to_string(b.payload_size) + " bytes cannot hold " +
                                std::to_string(b.decoded_size) + (b.stored ? " stored" : " compressed") + " bytes");
    if (b.decoded_size < frame.block_size) short_block_seen = true;
    b.content_offset = content;
    content += b.decoded_size;
    // Catches an excess at the block that causes it; a shortfall shows only at the end mark.
    if (long_header && content > stated_size)
      return fail(error, p, name + " goes past the frame's stated content size of " + std::to_string(stated_size) + " bytes");
    frame.blocks.push_back(b);
    p = check_pos + kBlockChecksumSize;
    ++index;
  }
  if (size - p < kEndMarkSize + kContentChecksumSize) return fail(error, p, "frame cut off in its content checksum");
  if (long_header && content != stated_size)
    return fail(error, p, "the blocks hold " + std::to_string(content) + " bytes, the frame header states " +
                              std::to_string(stated_size));
  frame.content_size = content;
  frame.content_checksum = get_u64(data + p + kEndMarkSize);
  // A frame without blocks is accepted: with the short header it takes 14 + 4 + 8 = 26 bytes and
  // its content size is 0.
  frame.size = p + kEndMarkSize + kContentChecksumSize - pos;
  return true;
}

bool read_frames(const uint8_t* data, size_t size, std::vector<FrameInfo>& frames, FrameError& error,
                 bool check_blocks) {
  frames.clear();
  if (size == 0) return fail(error, 0, "empty input (not a .tvk file)");
  size_t pos = 0;
  // A parsed frame has at least 12 bytes and ends within the buffer, so pos moves forward and
  // stops exactly at size.
  while (pos < size) {
    FrameInfo f;
    if (!read_frame(data, size, pos, f, error, check_blocks)) {
      // Matches the opening words of read_frame's messages, so the two must change together. The
      // number is that of the last good frame, counted from 1; frames read before the failure stay
      // in the vector.
      if (pos > 0 && error.offset == pos && error.message.rfind("not a .tvk frame", 0) == 0)
        error.message = "unexpected data after frame " + std::to_string(frames.size()) + ": " + error.message;
      return false;
    }
    pos += f.size;
    frames.push_back(std::move(f));
  }
  return true;
}

}  // namespace tvk
