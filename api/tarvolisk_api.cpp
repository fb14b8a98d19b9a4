// The public library over the system: the stream check, the checked decoder,
// and the greedy encoder run quietly in memory, its search answered by the
// previous occurrences of the class tree (no key index is built).
//
// No C++ exception leaves this file: each entry point catches everything and
// answers with a result code. Every call works on its own previous-occurrence
// source, match finder and buffers, with a reporter that reports nothing:
// calls on different threads run at the same time.
#include "tarvolisk.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "encoder/encoder.h"
#include "encoder/levels.h"
#include "keyindex/index_settings.h"
#include "matchfinder/match_finder.h"
#include "matchfinder/previous_occurrences.h"
#include "platform/platform.h"
#include "stream/decode.h"
#include "stream/token_format.h"
#include "util/reporter.h"

namespace tarvolisk {
namespace {

// The slack the header promises for the padded path (the checked decoder
// itself needs none).
constexpr uint64_t kOutputSlack = stream::kFastOutputSlack;
constexpr uint64_t kTailSlack = stream::kFastStreamTailSlack;
constexpr uint64_t kFrontSlack = stream::kFastStreamFrontSlack;

static_assert(TARVOLISK_OUTPUT_SLACK == kOutputSlack, "header and decoder disagree on the output slack");
static_assert(TARVOLISK_STREAM_TAIL_SLACK == kTailSlack, "header and decoder disagree on the stream slack");
static_assert(TARVOLISK_STREAM_FRONT_SLACK == kFrontSlack, "header and decoder disagree on the stream slack");
static_assert(TARVOLISK_MAX_EXPANSION == stream::kMaxExpansion, "header and token forms disagree on the expansion");
static_assert(TARVOLISK_LEVEL_MIN == parse::kMinLevel && TARVOLISK_LEVEL_DEFAULT == parse::kGreedyLevel &&
                  TARVOLISK_LEVEL_MAX == parse::kMaxLevel,
              "header and encoder disagree on the levels");
static_assert(TARVOLISK_DECODE_WEIGHT_FASTEST == parse::kFastestDecodingWeight,
              "header and encoder disagree on the fastest-decoding weight");
static_assert(sizeof(size_t) == sizeof(uint64_t), "the library is built for 64-bit targets");

tarvolisk_result from_stream_error(stream::StreamError error) {
  switch (error) {
    case stream::StreamError::none: return TARVOLISK_OK;
    case stream::StreamError::truncated_token: return TARVOLISK_TRUNCATED_TOKEN;
    case stream::StreamError::zero_offset: return TARVOLISK_ZERO_OFFSET;
    case stream::StreamError::offset_before_start: return TARVOLISK_OFFSET_BEFORE_START;
    case stream::StreamError::offset_below_length: return TARVOLISK_OFFSET_BELOW_LENGTH;
    case stream::StreamError::output_too_large: return TARVOLISK_OUTPUT_TOO_LARGE;
  }
  return TARVOLISK_INTERNAL_ERROR;
}

// The end of [a, a + an), held at the top of the address space: no sum wraps.
uintptr_t span_end(uintptr_t a, uint64_t an) { return an > UINTPTR_MAX - a ? UINTPTR_MAX : a + an; }

// [a, a + an) and [b, b + bn) share a byte (sizes may be 0). A capacity that
// reaches past the top of the address space counts up to the top.
bool overlap(uintptr_t a, uint64_t an, uintptr_t b, uint64_t bn) {
  if (an == 0 || bn == 0) return false;
  return a < span_end(b, bn) && b < span_end(a, an);
}

// A capacity that reaches past the top of the address space counts up to the top.
size_t room_below_top(const void* p, size_t capacity) {
  const uintptr_t left = UINTPTR_MAX - reinterpret_cast<uintptr_t>(p);
  return capacity > left ? static_cast<size_t>(left) : capacity;
}

// A stream of `size` bytes at `p` that runs past the top of the address space
// is no buffer at all (its size is wrong); nothing may be read from it.
bool wraps(const void* p, uint64_t size) { return size > UINTPTR_MAX - reinterpret_cast<uintptr_t>(p); }

// The stream of decode_padded with its slack in front and behind: the bytes the
// decoder may read. The front is held at address 0, the end at the top.
bool padded_overlap(uintptr_t stream, uint64_t size, uintptr_t dst, uint64_t capacity) {
  const uintptr_t front = stream >= kFrontSlack ? stream - kFrontSlack : 0;
  const uintptr_t end = span_end(span_end(stream, size), kTailSlack);
  return overlap(front, end - front, dst, capacity);
}

bool sse3_present() {
  static const bool present = platform::cpu_has_sse3();
  return present;
}

// The check walk, with its error written out for the caller. A damaged stream
// is refused for its damage whatever the room; a sound one larger than
// max_output at the token that passes it.
tarvolisk_result check(const uint8_t* src, uint64_t src_size, uint64_t max_output, uint64_t* decoded,
                       size_t* error_offset) {
  stream::StreamCheck result = stream::check_stream(src, src_size);
  if (result.error == stream::StreamError::none && result.decoded_size > max_output)
    result = stream::check_stream(src, src_size, max_output);
  if (result.error != stream::StreamError::none) {
    if (error_offset != nullptr) *error_offset = result.offset;
    return from_stream_error(result.error);
  }
  *decoded = result.decoded_size;
  return TARVOLISK_OK;
}

// Raw bytes that need not be initialised; nullptr when refused.
std::unique_ptr<uint8_t[]> scratch(uint64_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
}

// Checked decoding in one pass into dst[0, capacity), decoded sizes above
// max_output refused. A stream refused for its size is walked once more, whole:
// damage further on is what the caller hears of, as from check().
tarvolisk_result decode_checked(const uint8_t* src, uint64_t src_size, uint8_t* dst, uint64_t capacity,
                                uint64_t max_output, size_t* decoded_size, size_t* error_offset) {
  stream::StreamCheck result = stream::decode_checked(dst, capacity, src, src_size, max_output);
  if (result.error == stream::StreamError::output_too_large) {
    const stream::StreamCheck whole = stream::check_stream(src, src_size);
    if (whole.error != stream::StreamError::none) result = whole;
  }
  if (result.error != stream::StreamError::none) {
    if (error_offset != nullptr) *error_offset = result.offset;
    return from_stream_error(result.error);
  }
  *decoded_size = result.decoded_size;
  return TARVOLISK_OK;
}

// --- compression -------------------------------------------------------------

// The room the program leaves after its input and reversed buffers.
constexpr uint64_t kInputMargin = stream::kBufferMargin;

// Where a compression writes its stream: the caller's buffer when it holds
// the bound, else a scratch block, copied out at the end if the stream fits.
struct StreamTarget {
  uint8_t* at = nullptr;
  std::unique_ptr<uint8_t[]> own;

  bool open(uint8_t* dst, uint64_t capacity, uint64_t len) {
    const uint64_t bound = encode_bound(len);
    at = dst;
    if (capacity >= bound) return true;
    own = scratch(bound);
    at = own.get();
    return at != nullptr;
  }
  tarvolisk_result close(uint8_t* dst, uint64_t capacity, uint64_t size, size_t* compressed_size) const {
    if (own) {
      if (size > capacity) return TARVOLISK_DESTINATION_TOO_SMALL;
      std::memcpy(dst, at, size);
    }
    *compressed_size = size;
    return TARVOLISK_OK;
  }
};

tarvolisk_result compress_input(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t dst_capacity,
                                 size_t* compressed_size) {
  // The input and its reversed copy, as the compress run holds them: with a
  // zeroed margin after the last byte.
  std::unique_ptr<uint8_t[]> input = scratch(len + kInputMargin);
  std::unique_ptr<uint8_t[]> reversed = scratch(len + kInputMargin);
  if (!input || !reversed) return TARVOLISK_OUT_OF_MEMORY;
  std::memcpy(input.get(), src, len);
  std::memset(input.get() + len, 0, kInputMargin);
  reverse_copy(reversed.get(), src, len);
  std::memset(reversed.get() + len, 0, kInputMargin);

  StreamTarget target;
  if (!target.open(dst, dst_capacity, len)) return TARVOLISK_OUT_OF_MEMORY;

  uint64_t csize = 0;
  {
    SilentReporter silent;
    const RunSettings built_in;  // the key sizes
    const std::unique_ptr<PreviousOccurrences> answers(new (std::nothrow) PreviousOccurrences);
    if (!answers || !answers->build(input.get(), len, built_in.keysizes, kKeySizeCount))
      return TARVOLISK_OUT_OF_MEMORY;
    MatchFinder finder(input.get(), reversed.get(), len, built_in.keysizes, *answers, silent);
    csize = encode(target.at, finder, silent);
  }
  return target.close(dst, dst_capacity, csize, compressed_size);
}

// A level other than the greedy one: no reversed copy, no copy of the input;
// the parse reads the caller's input as it is.
tarvolisk_result compress_at_level(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t dst_capacity,
                                   size_t* compressed_size, int level, double weight) {
  StreamTarget target;
  if (!target.open(dst, dst_capacity, len)) return TARVOLISK_OUT_OF_MEMORY;
  const parse::ParseResult encoded = parse::encode_at_level(src, len, target.at, level, weight);
  if (!encoded.ok) return TARVOLISK_OUT_OF_MEMORY;
  return target.close(dst, dst_capacity, encoded.size, compressed_size);
}

// TARVOLISK_DECODE_WEIGHT_FASTEST at an optimal level: the greedy pass's
// stream first, then the level's fastest-decoding stream no larger than it,
// or the greedy one itself where no weight's stream is that small.
tarvolisk_result compress_fastest(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t dst_capacity,
                                  size_t* compressed_size, int level) {
  const uint64_t bound = encode_bound(len);
  std::unique_ptr<uint8_t[]> greedy = scratch(bound);
  if (!greedy) return TARVOLISK_OUT_OF_MEMORY;
  size_t greedy_size = 0;
  const tarvolisk_result first = compress_input(src, len, greedy.get(), bound, &greedy_size);
  if (first != TARVOLISK_OK) return first;
  StreamTarget target;
  if (!target.open(dst, dst_capacity, len)) return TARVOLISK_OUT_OF_MEMORY;
  const parse::ParseResult encoded = parse::encode_within(src, len, target.at, level, greedy.get(), greedy_size);
  if (!encoded.ok) return TARVOLISK_OUT_OF_MEMORY;
  return target.close(dst, dst_capacity, encoded.size, compressed_size);
}

// The checks the compression and decoding calls make on their buffers and on
// the size they report through `result_size`: TARVOLISK_OK to go on. The
// capacity is cut to what lies below the top of the address space.
tarvolisk_result check_buffers(const void* src, size_t src_size, const void* dst, size_t& dst_capacity,
                               const size_t* result_size) {
  if (result_size == nullptr || (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0))
    return TARVOLISK_INVALID_ARGUMENT;
  dst_capacity = room_below_top(dst, dst_capacity);
  if (wraps(src, src_size) ||
      overlap(reinterpret_cast<uintptr_t>(src), src_size, reinterpret_cast<uintptr_t>(dst), dst_capacity))
    return TARVOLISK_INVALID_ARGUMENT;
  return TARVOLISK_OK;
}

}  // namespace
}  // namespace tarvolisk

using namespace tarvolisk;

extern "C" {

TARVOLISK_API const char* tarvolisk_version(void) { return TARVOLISK_VERSION_STRING; }

TARVOLISK_API const char* tarvolisk_result_text(tarvolisk_result result) {
  switch (result) {
    case TARVOLISK_OK: return "success";
    case TARVOLISK_TRUNCATED_TOKEN: return "a token is cut off by the end of the stream";
    case TARVOLISK_ZERO_OFFSET: return "a match has offset 0";
    case TARVOLISK_OFFSET_BEFORE_START: return "a match reaches before the start of the output";
    case TARVOLISK_OFFSET_BELOW_LENGTH: return "a match offset is smaller than the match length";
    case TARVOLISK_OUTPUT_TOO_LARGE: return "the decoded size exceeds the output capacity";
    case TARVOLISK_INVALID_ARGUMENT: return "invalid argument";
    case TARVOLISK_DESTINATION_TOO_SMALL: return "the compressed stream does not fit in the destination";
    case TARVOLISK_OUT_OF_MEMORY: return "working memory was refused";
    case TARVOLISK_INDEX_POOL_FULL: return "the B-tree pool is too small for this input";
    case TARVOLISK_INDEX_TOO_DEEP: return "a B-tree descent passed the depth guard";
    case TARVOLISK_UNSUPPORTED_CPU: return "the processor lacks SSE3";
    case TARVOLISK_INTERNAL_ERROR: return "internal error";
  }
  return "unknown result code";
}

TARVOLISK_API tarvolisk_result tarvolisk_decoded_size(const void* src, size_t src_size, size_t* decoded_size,
                                                      size_t* error_offset) {
  if (decoded_size == nullptr || (src == nullptr && src_size != 0) || wraps(src, src_size))
    return TARVOLISK_INVALID_ARGUMENT;
  try {
    uint64_t decoded = 0;
    const tarvolisk_result result =
        check(static_cast<const uint8_t*>(src), src_size, UINT64_MAX, &decoded, error_offset);
    if (result == TARVOLISK_OK) *decoded_size = decoded;
    return result;
  } catch (...) {
    return TARVOLISK_INTERNAL_ERROR;
  }
}

TARVOLISK_API tarvolisk_result tarvolisk_decode(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                                size_t* decoded_size, size_t* error_offset) {
  const tarvolisk_result checked = check_buffers(src, src_size, dst, dst_capacity, decoded_size);
  if (checked != TARVOLISK_OK) return checked;
  if (!sse3_present()) return TARVOLISK_UNSUPPORTED_CPU;
  return decode_checked(static_cast<const uint8_t*>(src), src_size, static_cast<uint8_t*>(dst), dst_capacity,
                        dst_capacity, decoded_size, error_offset);
}

TARVOLISK_API tarvolisk_result tarvolisk_decode_padded(const void* src, size_t src_size, void* dst,
                                                       size_t dst_capacity, size_t* decoded_size,
                                                       size_t* error_offset) {
  if (decoded_size == nullptr || (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0))
    return TARVOLISK_INVALID_ARGUMENT;
  dst_capacity = room_below_top(dst, dst_capacity);
  const uintptr_t stream_start = reinterpret_cast<uintptr_t>(src);
  if (src != nullptr && (wraps(src, src_size) || stream_start < kFrontSlack ||
                         padded_overlap(stream_start, src_size, reinterpret_cast<uintptr_t>(dst), dst_capacity)))
    return TARVOLISK_INVALID_ARGUMENT;
  if (!sse3_present()) return TARVOLISK_UNSUPPORTED_CPU;
  if (src_size == 0) {
    *decoded_size = 0;
    return TARVOLISK_OK;
  }
  // The room after the decoded size that the header promises the caller keeps.
  const uint64_t room = dst_capacity >= kOutputSlack ? dst_capacity - kOutputSlack : 0;
  return decode_checked(static_cast<const uint8_t*>(src), src_size, static_cast<uint8_t*>(dst), dst_capacity, room,
                        decoded_size, error_offset);
}

TARVOLISK_API size_t tarvolisk_compress_bound(size_t src_size) {
  const uint64_t extra = src_size / 7 + (src_size % 7 != 0 ? 1 : 0);
  if (src_size > UINT64_MAX - extra) return 0;
  return src_size + extra;
}

TARVOLISK_API tarvolisk_result tarvolisk_compress(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                                  size_t* compressed_size,
                                                  const tarvolisk_index_settings* settings) {
  static const tarvolisk_index_settings defaults = TARVOLISK_INDEX_SETTINGS_DEFAULT;
  const tarvolisk_index_settings& chosen = settings != nullptr ? *settings : defaults;
  if (compressed_size == nullptr) return TARVOLISK_INVALID_ARGUMENT;
  // The settings change nothing any more, but values the program would refuse are still refused.
  if (chosen.hashsize < 0 || chosen.hashsize > kMaxHashSize || chosen.treesize < 0) return TARVOLISK_INVALID_ARGUMENT;
  const tarvolisk_result checked = check_buffers(src, src_size, dst, dst_capacity, compressed_size);
  if (checked != TARVOLISK_OK) return checked;
  if (src_size == 0) {
    *compressed_size = 0;
    return TARVOLISK_OK;
  }
  if (tarvolisk_compress_bound(src_size) == 0 || src_size > UINT64_MAX - kInputMargin) return TARVOLISK_OUT_OF_MEMORY;
  try {
    return compress_input(static_cast<const uint8_t*>(src), src_size, static_cast<uint8_t*>(dst), dst_capacity,
                           compressed_size);
  } catch (const std::bad_alloc&) {
    return TARVOLISK_OUT_OF_MEMORY;
  } catch (...) {
    return TARVOLISK_INTERNAL_ERROR;
  }
}

TARVOLISK_API tarvolisk_result tarvolisk_compress_level(const void* src, size_t src_size, void* dst,
                                                        size_t dst_capacity, size_t* compressed_size, int level,
                                                        double decode_weight) {
  if (level == 0) level = TARVOLISK_LEVEL_DEFAULT;
  const bool fastest = decode_weight == parse::kFastestDecodingWeight;
  if (level < TARVOLISK_LEVEL_MIN || level > TARVOLISK_LEVEL_MAX || decode_weight != decode_weight ||
      (decode_weight > parse::kMaxWeight && !fastest))
    return TARVOLISK_INVALID_ARGUMENT;
  if (level == parse::kGreedyLevel) return tarvolisk_compress(src, src_size, dst, dst_capacity, compressed_size, nullptr);
  const tarvolisk_result checked = check_buffers(src, src_size, dst, dst_capacity, compressed_size);
  if (checked != TARVOLISK_OK) return checked;
  if (src_size == 0) {
    *compressed_size = 0;
    return TARVOLISK_OK;
  }
  if (tarvolisk_compress_bound(src_size) == 0) return TARVOLISK_OUT_OF_MEMORY;
  try {
    if (fastest && level > parse::kGreedyLevel)
      return compress_fastest(static_cast<const uint8_t*>(src), src_size, static_cast<uint8_t*>(dst), dst_capacity,
                              compressed_size, level);
    return compress_at_level(static_cast<const uint8_t*>(src), src_size, static_cast<uint8_t*>(dst), dst_capacity,
                             compressed_size, level, decode_weight < 0 ? -1.0 : decode_weight);
  } catch (const std::bad_alloc&) {
    return TARVOLISK_OUT_OF_MEMORY;
  } catch (...) {
    return TARVOLISK_INTERNAL_ERROR;
  }
}

}  // extern "C"
