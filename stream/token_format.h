// The token stream: byte-aligned tokens, no header, no trailer. A token's first
// byte (its low nibble, and for 0x3 its high nibble too) gives its kind and, with
// at most two more bits, its length. Four kinds may be followed by repeat markers.
#pragma once

#include <cstdint>

namespace tarvolisk::stream {

// The repeat marker: one more copy of the preceding repeatable token's unit.
constexpr uint8_t kRepeatMarker = 0x83;

// First byte of a Match64 as the encoder writes it (0x83 is read as one too).
constexpr uint8_t kMatch64Byte = 0x93;
// First byte of every Match18or28.
constexpr uint8_t kMatch18or28Byte = 0x03;

// Low nibbles.
constexpr uint8_t kNibbleHighDecides = 0x3;  // LiteralRun, Match18or28, Match64, EvenMatch
constexpr uint8_t kNibbleStride = 0xC;       // StrideMatch

// Largest number of literals in one LiteralRun.
constexpr int kMaxLiteralRun = 7;

// Slack the decoder needs around its buffers (bytes): written past the decoded
// length, readable past the stream's end, readable before a token's first byte.
constexpr uint64_t kOutputSlack = 26;
constexpr uint64_t kStreamTailSlack = 7;
constexpr uint64_t kStreamFrontSlack = 5;

// Slack of decode_fast(): its copies are 32 bytes wide whatever the unit (a
// LiteralRun of one byte moves 32 stream bytes to the output), so it writes up
// to 31 bytes past the decoded length and reads up to 31 bytes past the stream.
constexpr uint64_t kFastOutputSlack = 31;
constexpr uint64_t kFastStreamTailSlack = 31;
constexpr uint64_t kFastStreamFrontSlack = 5;

// Room the program leaves around every stream and output buffer it allocates:
// covers every slack above with margin.
constexpr uint64_t kBufferMargin = 512;
constexpr uint64_t kFrontPad = 16;

// Largest matches offset: 2^40 - 1 bytes.
constexpr uint64_t kMaxOffset = (uint64_t{1} << 40) - 1;

static_assert(kOutputSlack <= kBufferMargin && kFastOutputSlack <= kBufferMargin &&
                  kStreamTailSlack <= kBufferMargin && kFastStreamTailSlack <= kBufferMargin,
              "the program's buffers must cover both decoders' slack");
static_assert(kStreamFrontSlack <= kFrontPad && kFastStreamFrontSlack <= kFrontPad,
              "the front pad must cover both decoders' reads before a token");

}  // namespace tarvolisk::stream
