/*
 * Builds frame headers and skippable frames as bytes, and reads frames back, checking their
 * structure without decoding a block. Reading is a strict sequence on one FrameReader: next_frame,
 * then next_block and read_record in turn until next_block returns kEnd, then next_frame again.
 * These calls share the input position, the read-ahead buffer and the running totals of the
 * current frame, so each one starts where the last stopped. The functions that list the frames of
 * a buffer or source run this loop through read_all and differ in the source, the number of frames
 * and what they keep. Checks are XXH64, cut to its low 32 bits except for the content checksum.
 */
#include "tvk/frame_format.h"

#include <tarvolisk.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "tvk/messages.h"

namespace tvk {

uint64_t xxh64(const void* data, size_t size, uint64_t seed) { return XXH64(data, size, seed); }

// The state lives on the heap behind a void pointer, so the header needs no xxhash types. Seed 0
// here and in reset() gives the same value as xxh64 with seed 0 over the same bytes.
ContentHash::ContentHash() : state_(XXH64_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH64_reset(static_cast<XXH64_state_t*>(state_), 0);
}
ContentHash::~ContentHash() { XXH64_freeState(static_cast<XXH64_state_t*>(state_)); }
void ContentHash::update(const void* data, size_t size) {
  XXH64_update(static_cast<XXH64_state_t*>(state_), data, size);
}
void ContentHash::reset() { XXH64_reset(static_cast<XXH64_state_t*>(state_), 0); }
// Taking the digest leaves the state as it was, so more data may be added afterwards.
uint64_t ContentHash::digest() const { return XXH64_digest(static_cast<const XXH64_state_t*>(state_)); }

// Short layout: magic at 0, version at 4, flags at 5, block size at 6, check at 10, 14 bytes in
// all. With a content size, that takes 10 to 17 and the check moves to 18, for 22. The check
// covers every byte before it. The block size is written as given; next_frame refuses one outside
// kMinBlockSize to kMaxBlockSize.
std::vector<uint8_t> frame_header(uint32_t block_size, bool has_content_size, uint64_t content_size) {
  std::vector<uint8_t> h(has_content_size ? kFrameHeaderSizeLong : kFrameHeaderSizeShort);
  put_u32(h.data(), kFrameMagic);
  h[4] = kFrameVersion;
  h[5] = has_content_size ? kFlagContentSize : 0;
  put_u32(h.data() + 6, block_size);
  size_t end = 10;
  if (has_content_size) {
    put_u64(h.data() + 10, content_size);
    end = 18;
  }
  put_u32(h.data() + end, check32(h.data(), end, 0));
  return h;
}

// The block's index is the hash seed, so an intact block moved to another place in its frame no
// longer agrees.
uint32_t block_checksum(const uint8_t* header_and_payload, size_t size, uint64_t block_index) {
  return check32(header_and_payload, size, block_index);
}

// A 5-byte payload gives 17 bytes: magic, the length 5, the payload, and a check over the first
// 13. The length field has 32 bits, so the payload must be smaller than 4 GiB.
std::vector<uint8_t> skippable_frame(unsigned kind, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> f(8 + size + 4);
  // The mask keeps the magic number within the eight that next_frame takes as skippable.
  put_u32(f.data(), kSkippableMagicFirst + (kind & 7));
  put_u32(f.data() + 4, static_cast<uint32_t>(size));
  if (size) std::copy(payload, payload + size, f.begin() + 8);
  put_u32(f.data() + 8 + size, check32(f.data(), 8 + size, 0));
  return f;
}

namespace {

// Returns false so that a caller can report and leave in one statement; functions returning a
// Status write "fail(...), kFailed", where the comma drops the false.
bool fail(FrameError& error, uint64_t offset, std::string message) {
  error.message = std::move(message);
  error.offset = offset;
  return false;
}

}  // namespace

std::string hex32(uint32_t v) { return text_of("%08" PRIx32, v); }
std::string hex64(uint64_t v) { return text_of("%016" PRIx64, v); }

// Needs b.checksum, which read_record fills in, not next_block. The index must count from 0 within
// the frame, as it is the seed.
std::string block_checksum_error(const uint8_t* record, const BlockInfo& b, uint64_t index) {
  const uint32_t computed = block_checksum(record, kBlockHeaderSize + b.payload_size, index);
  if (computed == b.checksum) return {};
  return "block " + std::to_string(index) + " checksum mismatch (stored " + hex32(b.checksum) + ", computed " +
         hex32(computed) + ")";
}

namespace {

constexpr size_t kReadAhead = 64 * 1024;

// "not a .tvk frame ..." where a frame should start: after a frame, it is data that follows it.
bool not_a_frame(FrameError& error, uint64_t offset, uint64_t frames_before, const std::string& what) {
  // frame_error_text looks for the start of this text to recognize an input that is no frame at
  // all, so the two must change together.
  const std::string text = "not a .tvk frame (" + what + ")";
  return fail(error, offset,
              frames_before ? "unexpected data after frame " + std::to_string(frames_before) + ": " + text : text);
}

}  // namespace

std::string frame_error_text(const FrameError& error) {
  if (error.input_failed) return error.message;
  if (error.offset == 0 && error.message.rfind("not a .tvk frame", 0) == 0) return "not a .tvk file";
  return error.message + " (at offset " + std::to_string(error.offset) + ")";
}

// For a source that lends, ahead_ stays empty, and take() then reads straight into the caller's
// memory. The source is held by reference and must outlive the reader.
FrameReader::FrameReader(Source& in, uint64_t start_offset) : in_(in), pos_(start_offset) {
  if (!in_.lends()) ahead_.resize(kReadAhead);
}

// A stored payload can be as long as the block itself and a compressed one as long as its bound,
// so the larger of the two counts.
size_t FrameReader::record_capacity(uint32_t block_size) {
  return kBlockHeaderSize + std::max<size_t>(block_size, tarvolisk_compress_bound(block_size)) + kBlockChecksumSize;
}

// Loops because a source may return fewer bytes than asked for. The position moves only on
// success, by the bytes handed out, not by those read ahead.
long long FrameReader::take(uint8_t* dst, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (ahead_begin_ < ahead_end_) {
      const size_t n = std::min(size - got, ahead_end_ - ahead_begin_);
      std::memcpy(dst + got, ahead_.data() + ahead_begin_, n);
      ahead_begin_ += n;
      got += n;
      continue;
    }
    // Large pieces go straight to their place; small ones through the read-ahead.
    const bool direct = size - got >= ahead_.size() / 2;
    // The read-ahead is used up here, so reading past it keeps the bytes in order. Asked for
    // 100000 bytes with 10000 ahead, the loop copies those, then reads the other 90000 directly,
    // being at least 32768; a remainder of 20000 would go through the buffer.
    const long long n = direct ? in_.read(dst + got, size - got) : in_.read(ahead_.data(), ahead_.size());
    if (n < 0) {
      failed_input_ = true;
      return -1;
    }
    if (n == 0) break;
    if (direct) {
      got += static_cast<size_t>(n);
    } else {
      ahead_begin_ = 0;
      ahead_end_ = static_cast<size_t>(n);
    }
  }
  pos_ += got;
  return static_cast<long long>(got);
}

// A null result means the end or a read failure, and failed_input_ tells which. When the source
// cannot lend enough, the rest is read into scratch so that `got` says how many bytes there were;
// next_frame needs this to tell a proper end (0) from a stray 1 to 3 bytes.
const uint8_t* FrameReader::next_bytes(size_t size, uint8_t* scratch, size_t& got) {
  got = 0;
  if (in_.lends()) {
    size_t after;
    if (const uint8_t* p = in_.lend(size, after)) {
      pos_ += size;
      got = size;
      return p;
    }
  }
  const long long n = take(scratch, size);
  if (n < 0) return nullptr;
  got = static_cast<size_t>(n);
  return got == size ? scratch : nullptr;
}

bool FrameReader::input_failure(FrameError& error) {
  error.message = in_.error();
  error.offset = pos_;
  error.input_failed = true;
  return false;
}

// The magic number has already been consumed, so it is put back in front of the length: the
// checksum covers both.
bool FrameReader::read_skippable(FrameInfo& frame, const uint8_t* magic, FrameError& error) {
  uint8_t head[8];
  std::memcpy(head, magic, 4);
  size_t got;
  const uint8_t* size_field = next_bytes(4, head + 4, got);
  if (!size_field) return failed_input_ ? input_failure(error) : fail(error, frame.offset, "skippable frame cut off in its header");
  const uint32_t length = get_u32(size_field);
  std::memcpy(head + 4, size_field, 4);
  const auto cut_off = [&] {
    return fail(error, frame.offset + 4,
                "skippable frame cut off: its length (" + std::to_string(length) + ") runs past the end of the input");
  };
  // Hashing in pieces gives the same low 32 bits as the single check32 call in skippable_frame,
  // and spares holding a payload whose length field may say nearly 4 GiB.
  ContentHash hash;
  hash.update(head, 8);
  if (in_.lends()) {
    size_t after;
    const uint8_t* payload = in_.lend(length, after);
    if (!payload) return cut_off();
    pos_ += length;
    hash.update(payload, length);
  } else {
    // Hashed where it lands in the read-ahead, a piece at a time.
    for (size_t left = length; left > 0;) {
      if (ahead_begin_ == ahead_end_) {
        const long long n = in_.read(ahead_.data(), ahead_.size());
        if (n < 0) {
          failed_input_ = true;
          return input_failure(error);
        }
        if (n == 0) return cut_off();
        ahead_begin_ = 0;
        ahead_end_ = static_cast<size_t>(n);
      }
      // Takes no more than the payload, since the buffer may also hold the checksum and the next
      // frame, which later calls read from it.
      const size_t n = std::min(left, ahead_end_ - ahead_begin_);
      hash.update(ahead_.data() + ahead_begin_, n);
      ahead_begin_ += n;
      pos_ += n;
      left -= n;
    }
  }
  uint8_t check[4];
  const uint8_t* stored_field = next_bytes(4, check, got);
  if (!stored_field) return failed_input_ ? input_failure(error) : cut_off();
  const uint32_t stored = get_u32(stored_field);
  const uint32_t computed = static_cast<uint32_t>(hash.digest());
  if (stored != computed)
    return fail(error, frame.offset + 8 + length,
                "skippable frame checksum mismatch (stored " + hex32(stored) + ", computed " + hex32(computed) + ")");
  frame.skippable = true;
  frame.skippable_kind = get_u32(head) - kSkippableMagicFirst;
  frame.skippable_payload_offset = frame.offset + 8;
  frame.skippable_payload_size = length;
  // Widened before adding, so that with a 64-bit size_t a length near the 32-bit limit does not
  // wrap.
  frame.size = 8 + size_t(length) + 4;
  ++frames_;
  return true;
}

// Call it at the start or once the frame before has ended, as it takes the next four bytes for a
// magic number.
FrameReader::Status FrameReader::next_frame(FrameInfo& frame, FrameError& error) {
  frame = FrameInfo{};
  frame.offset = pos_;
  const uint64_t pos = pos_;
  uint8_t h[kFrameHeaderSizeLong];
  size_t got;
  const uint8_t* base = next_bytes(4, h, got);
  if (!base) {
    if (failed_input_) return input_failure(error), kFailed;
    // Running out exactly between frames is the normal end, but only if a frame, skippable or not,
    // has been completed.
    if (got == 0) {
      if (frames_ > 0) return kEnd;
      return fail(error, pos, "empty input (not a .tvk file)"), kFailed;
    }
    return not_a_frame(error, pos, frames_, "only " + count_of(got, "byte", "bytes") + " where a frame should start"), kFailed;
  }
  const uint32_t magic = get_u32(base);
  if (magic >= kSkippableMagicFirst && magic <= kSkippableMagicLast)
    return read_skippable(frame, base, error) ? kItem : kFailed;
  if (magic != kFrameMagic) return not_a_frame(error, pos, frames_, "unknown magic number " + hex32(magic)), kFailed;
  // The rest of the header follows the magic number: lent bytes are consecutive, copied ones land after it.
  auto more = [&](size_t at, size_t n) {
    if (next_bytes(n, h + at, got)) return true;
    return failed_input_ ? input_failure(error) : fail(error, pos, "frame cut off in its header");
  };
  if (!more(4, 2)) return kFailed;
  frame.version = base[4];
  frame.flags = base[5];
  // The flags have to be used before they are verified, because they decide where the check lies:
  // at 10 or at 18.
  const bool long_header = (frame.flags & kFlagContentSize) != 0;
  const size_t header_size = long_header ? kFrameHeaderSizeLong : kFrameHeaderSizeShort;
  if (!more(6, header_size - 6)) return kFailed;
  const size_t check_at = header_size - 4;
  const uint32_t stored_check = get_u32(base + check_at);
  const uint32_t computed_check = check32(base, check_at, 0);
  if (stored_check != computed_check)
    return fail(error, pos + check_at,
                "frame header checksum mismatch (stored " + hex32(stored_check) + ", computed " + hex32(computed_check) +
                    ")"),
           kFailed;
  // Tested after the checksum, so that a damaged version byte is reported as damage and not as an
  // unsupported version.
  if (frame.version != kFrameVersion)
    return fail(error, pos + 4,
                "frame version " + std::to_string(frame.version) + " is not supported (this tvk reads version " +
                    std::to_string(kFrameVersion) + ")"),
           kFailed;
  if (frame.flags & ~kKnownFlags) return fail(error, pos + 5, "frame header has unknown flags"), kFailed;
  frame.block_size = get_u32(base + 6);
  if (frame.block_size < kMinBlockSize || frame.block_size > kMaxBlockSize)
    return fail(error, pos + 6, text_of(msg::kBlockSizeOutside, frame.block_size)), kFailed;
  frame.has_content_size = long_header;
  // Totals start afresh for each data frame; block indexes and content offsets count from its
  // beginning.
  stated_size_ = long_header ? get_u64(base + 10) : 0;
  index_ = 0;
  content_ = 0;
  short_block_seen_ = false;
  return kItem;
}

// Leaves the position at the payload, so read_record must follow each kItem before the next call;
// otherwise payload bytes would be taken for a header.
FrameReader::Status FrameReader::next_block(FrameInfo& frame, BlockInfo& b, FrameError& error) {
  b = BlockInfo{};
  const uint64_t p = pos_;
  size_t got;
  const uint8_t* word_field = next_bytes(4, header_, got);
  if (!word_field) {
    if (failed_input_) return input_failure(error), kFailed;
    return fail(error, p, "frame cut off where a block header or the end mark should be"), kFailed;
  }
  const uint32_t word = get_u32(word_field);
  // Zero cannot be mistaken for a block: it would mean a compressed block with an empty payload,
  // which is refused below.
  if (word == 0) {
    uint8_t sum[kContentChecksumSize];
    const uint8_t* sum_field = next_bytes(kContentChecksumSize, sum, got);
    if (!sum_field) {
      if (failed_input_) return input_failure(error), kFailed;
      return fail(error, p, "frame cut off in its content checksum"), kFailed;
    }
    // Catches too little content; too much is caught below, at the block that passes the stated
    // size.
    if (frame.has_content_size && content_ != stated_size_)
      return fail(error, p,
                  "the blocks hold " + count_of(content_, "byte", "bytes") + ", the frame header states " +
                      std::to_string(stated_size_)),
             kFailed;
    frame.content_size = content_;
    frame.content_checksum = get_u64(sum_field);
    frame.size = pos_ - frame.offset;
    ++frames_;
    return kEnd;
  }
  const std::string name = "block " + std::to_string(index_);
  const uint8_t* size_field = next_bytes(4, header_ + 4, got);
  if (!size_field) {
    if (failed_input_) return input_failure(error), kFailed;
    return fail(error, p, "frame cut off in " + name + "'s header"), kFailed;
  }
  // Kept so that read_record can hand out header, payload and checksum as one run in the source's
  // own memory. Null makes it assemble the record in the buffer instead.
  lent_header_ = in_.lends() ? word_field : nullptr;
  // The word 0x80000400 is a stored block of 1024 bytes; 0x00000400 is a compressed one with a
  // 1024-byte payload.
  b.stored = (word & kStoredBit) != 0;
  b.payload_size = word & kPayloadSizeMask;
  b.decoded_size = get_u32(size_field);
  b.payload_offset = p + kBlockHeaderSize;
  if (b.decoded_size == 0 || b.decoded_size > frame.block_size)
    return fail(error, p + 4,
                name + " decodes to " + std::to_string(b.decoded_size) + " bytes, outside 1 .. the block size " +
                    std::to_string(frame.block_size)),
           kFailed;
  // With a block size of 4096, blocks of 4096, 4096 and 100 bytes pass, and anything after the 100
  // is refused. So block i always begins at i times the block size in the content.
  if (short_block_seen_)
    return fail(error, p, name + " follows a block shorter than the block size (only the last block may be shorter)"),
           kFailed;
  // A stored payload is its bytes; a compressed one at most the bound of its
  // bytes, and at least 1/TARVOLISK_MAX_EXPANSION of them (no stream byte
  // stands for more), so a few bytes never claim a large block.
  if (b.stored ? b.payload_size != b.decoded_size
               : (b.payload_size == 0 || b.payload_size > tarvolisk_compress_bound(b.decoded_size) ||
                  b.decoded_size > uint64_t{TARVOLISK_MAX_EXPANSION} * b.payload_size))
    return fail(error, p,
                name + ": payload of " + count_of(b.payload_size, "byte", "bytes") + " cannot hold " +
                    std::to_string(b.decoded_size) + (b.stored ? " stored" : " compressed") +
                    (b.decoded_size == 1 ? " byte" : " bytes")),
           kFailed;
  // Set after the test above, so the short block itself is accepted.
  if (b.decoded_size < frame.block_size) short_block_seen_ = true;
  b.content_offset = content_;
  content_ += b.decoded_size;
  if (frame.has_content_size && content_ > stated_size_)
    return fail(error, p,
                name + " goes past the frame's stated content size of " + count_of(stated_size_, "byte", "bytes")),
           kFailed;
  // Already counts this block when read_record runs, which is why its message uses index_ - 1.
  ++index_;
  ++frame.block_count;
  if (b.stored) ++frame.stored_blocks;
  return kItem;
}

// The buffer may be null only when the source lends. The result points into the source's memory or
// into the buffer, so reusing the buffer for the next block can overwrite it.
const uint8_t* FrameReader::read_record(BlockInfo& b, uint8_t* buffer, size_t slack, FrameError& error) {
  const size_t body = size_t(b.payload_size) + kBlockChecksumSize;
  const uint64_t header_at = b.payload_offset - kBlockHeaderSize;
  auto cut_off = [&] {
    fail(error, header_at,
         "block " + std::to_string(index_ - 1) + " cut off (its payload of " + count_of(b.payload_size, "byte", "bytes") +
             " and checksum run past the end of the input)");
    return nullptr;
  };
  const uint8_t* record = nullptr;
  if (lent_header_) {
    size_t after;
    if (!in_.lend(body, after)) return cut_off();
    pos_ += body;
    record = lent_header_;
    // The checksum's 4 bytes count as readable space after the payload. With a slack of 32, 28
    // bytes after the record are enough, while 20 give only 24 and the record is copied.
    if (buffer && after + kBlockChecksumSize < slack) {
      // Too near the end of the source's memory for the decoder's reads past the payload.
      std::memcpy(buffer, record, kBlockHeaderSize + body);
      record = buffer;
    }
  } else {
    // The header goes back in front of the payload because block_checksum runs over both as one
    // range.
    std::memcpy(buffer, header_, kBlockHeaderSize);
    const long long n = take(buffer + kBlockHeaderSize, body);
    if (n < 0) return input_failure(error), nullptr;
    if (static_cast<size_t>(n) < body) return cut_off();
    record = buffer;
  }
  b.checksum = get_u32(record + kBlockHeaderSize + b.payload_size);
  return record;
}

namespace {

// One frame of `reader` after its header: the blocks' fields, and their
// checksums when `check_blocks`; the blocks kept in `frame` when `keep`.
FrameReader::Status read_blocks(FrameReader& reader, FrameInfo& frame, FrameError& error, bool check_blocks, bool keep,
                                std::vector<uint8_t>* buffer) {
  for (uint64_t index = 0;; ++index) {
    BlockInfo b;
    const FrameReader::Status s = reader.next_block(frame, b, error);
    if (s != FrameReader::kItem) return s;
    const size_t need = kBlockHeaderSize + b.payload_size + kBlockChecksumSize;
    // Grows to the largest record met and is reused for later blocks and frames. The size has
    // passed next_block's checks, so a damaged field cannot ask for more than the block size
    // allows. No slack is added, as nothing is decoded here.
    if (buffer && buffer->size() < need) buffer->resize(need);
    const uint8_t* record = reader.read_record(b, buffer ? buffer->data() : nullptr, 0, error);
    if (!record) return FrameReader::kFailed;
    if (check_blocks) {
      const std::string mismatch = block_checksum_error(record, b, index);
      // The offset reported is that of the stored checksum, just after the payload.
      if (!mismatch.empty()) return fail(error, b.payload_offset + b.payload_size, mismatch), FrameReader::kFailed;
      b.checked = true;
    }
    if (keep) frame.blocks.push_back(b);
  }
}

// On failure `frames` holds those completed before the bad one, and `bytes_read` is left unset.
bool read_all(Source& in, uint64_t start, std::vector<FrameInfo>& frames, FrameError& error, bool check_blocks,
              bool keep, uint64_t* bytes_read, size_t max_frames) {
  frames.clear();
  FrameReader reader(in, start);
  std::vector<uint8_t> buffer;
  // The limit is tested before reading on, so with a limit of 1 whatever follows the first frame
  // is not looked at.
  while (frames.size() < max_frames) {
    FrameInfo f;
    const FrameReader::Status s = reader.next_frame(f, error);
    if (s == FrameReader::kEnd) break;
    if (s == FrameReader::kFailed) return false;
    if (!f.skippable &&
        read_blocks(reader, f, error, check_blocks, keep, in.lends() ? nullptr : &buffer) == FrameReader::kFailed)
      return false;
    frames.push_back(std::move(f));
  }
  if (bytes_read) *bytes_read = reader.position() - start;
  return true;
}

}  // namespace

// The source begins at `pos`, and passing `pos` as its start keeps offsets relative to `data`.
// Success means exactly one frame, since an empty rest is an error, so front() is valid. `frame`
// is unchanged on failure.
bool read_frame(const uint8_t* data, size_t size, size_t pos, FrameInfo& frame, FrameError& error, bool check_blocks) {
  MemorySource source(data + pos, size - pos);
  std::vector<FrameInfo> one;
  if (!read_all(source, pos, one, error, check_blocks, true, nullptr, 1)) return false;
  frame = std::move(one.front());
  return true;
}

bool read_frames(const uint8_t* data, size_t size, std::vector<FrameInfo>& frames, FrameError& error,
                 bool check_blocks) {
  MemorySource source(data, size);
  return read_all(source, 0, frames, error, check_blocks, true, nullptr, SIZE_MAX);
}

// Dropping the block list keeps memory from growing with the number of blocks, so a long input can
// be scanned.
bool scan_frames(Source& in, std::vector<FrameInfo>& frames, uint64_t& compressed_size, FrameError& error) {
  return read_all(in, 0, frames, error, true, false, &compressed_size, SIZE_MAX);
}

}  // namespace tvk
