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

// Room the program leaves around every stream and output buffer it allocates:
// covers every slack of the decoders (stream/token_table.h) with margin.
constexpr uint64_t kBufferMargin = 512;
constexpr uint64_t kFrontPad = 16;

// Largest matches offset: 2^40 - 1 bytes.
constexpr uint64_t kMaxOffset = (uint64_t{1} << 40) - 1;

}  // namespace tarvolisk::stream

// The forms of the tokens, and the decoders' slack derived from them.
#include "stream/token_table.h"
