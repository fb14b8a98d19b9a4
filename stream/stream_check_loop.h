// The loop of the stream check, included by the two files that compile it:
// plain x86-64, and with BMI1 bit-field extraction (BEXTR).
//
// Three paths, each giving exactly what the field-by-field rules give:
//   1. The common path, while a token's 64-bit word and the words of the next
//      three lie in the stream and the output lies in [30, limit - 120]. A
//      256-entry table indexed by the first byte gives the token length, the
//      unit, the bit field of D in the word, and the bit field of the next
//      token's first byte in the same word (common tokens are at most 7 bytes
//      long, so none can be cut off there, and the walk from token to token is
//      the chain entry load -> one extraction -> entry load, as in the fast
//      decoder). All tests are one branch: D - U > produced - U (unsigned; with
//      produced >= 30 >= U this is D < U or D > produced, and D = 0 is D < U),
//      or the next byte is a marker after a repeatable token. A LiteralRun's
//      "D" is its own count (the high nibble) so it passes; the rare first
//      bytes (0x03, 0x73, 0x83, 0x93) read D = 1 against a unit of 2, so they
//      always take the branch. The output limit needs no test there: the path
//      stops 4 x 30 bytes below it. Four tokens per test of the bounds.
//   2. The rare path, for a token that took the branch in the same region:
//      Match18or28 (shape from a small table by its second byte), Match64, or
//      a repeatable token with markers, counted eight at a time; runs of 7
//      literals (data that does not compress) in a loop of their own. A token
//      that fails here goes to the exact rules, which name its error.
//   3. The exact rules, token by token with bounds on every read: the first
//      and last bytes of the stream, output near 0 or near the limit, and every
//      error.
// The tests hold all three against the first check (reference_check_stream)
// on valid, damaged, cut and random streams and on limits around the size.
//
// The walk is bound by its chain (the entry load and the extraction, and the
// word load after the length) and by one mispredicted branch per rare token;
// figures: docs/performance.md.
#pragma once

#include <cstring>

#include "stream/decode.h"
#include "stream/token_format.h"
#include "stream/token_table.h"

namespace tarvolisk::stream {

namespace {

// ---- The exact rules, one token at a time ----

// Takes the token at pos with its markers: moves pos and out past them, or
// returns false with the error in `error`.
bool exact_token(const uint8_t* stream, uint64_t length, uint64_t max_output, uint64_t& pos, uint64_t& out,
                 StreamCheck& error) {
  ExactToken t;
  const StreamError e = exact_token(stream, length, max_output, pos, out, t);
  if (e != StreamError::none) {
    error = {e, 0, pos};
    return false;
  }
  out += t.total;
  pos += t.bytes;
  return true;
}

// ---- The table of the common path ----

// The check's entries. D is checked against the unit: a LiteralRun's "D" is
// its own count, the high nibble of its first byte, so it always passes; the
// rare first bytes (0x03, 7 literals, Match64) read D = 1 against a unit of 2,
// so they always leave the common path. The walk takes the common path only
// with at least kLargestCommonUnit bytes of output behind it, so that one
// unsigned comparison tests both D >= U and D <= produced, and stops that far
// below the limit (per token of an unrolled step), so that no common token can
// cross it.
constexpr Entry check_entry_for(unsigned b) {
  const TokenShape t = shape_of(static_cast<uint8_t>(b), 0);
  Entry e{};
  e.repeatable = t.repeatable;
  e.literal = t.literal;
  unsigned start = 0, bits = 0, len = t.bytes, unit = t.unit;
  if (b == kMatch18or28Byte || b == kLongestLiteralRun || (b & 0xEF) == kRepeatMarker) {
    start = 0, bits = 1, len = 1, unit = 2;
  } else if (t.literal) {
    start = 4, bits = 4;
  } else {
    start = t.offset_start();
    bits = t.offset_bits();
  }
  e.next_byte = static_cast<uint16_t>(pack_field(8 * len, 8));
  e.offset_field = static_cast<uint16_t>(pack_field(start, bits));
  e.len = static_cast<uint8_t>(len);
  e.unit = static_cast<uint8_t>(unit);
  return e;
}

constexpr EntryTable<check_entry_for> kCheckEntries{};

static_assert([] {
  for (const Entry& e : kCheckEntries.e)
    if (e.unit > kLargestCommonUnit || e.len > 7) return false;
  return true;
}());

// One common token at pos: advances and returns true, or returns false (and
// leaves everything as it was) where the token needs the exact rules.
template <bool kBmi>
TARVOLISK_INLINE bool common_token(const uint8_t* stream, uint64_t& pos, uint64_t& out, unsigned& b) {
  const uint64_t x = load64(stream + pos);
  const Entry& e = kCheckEntries.e[b];
  const uint64_t d = bit_field<kBmi>(x, e.offset_field);
  unsigned next;
  if constexpr (kBmi) {
    next = static_cast<unsigned>(bit_field<true>(x, e.next_byte));
  } else {
    next = static_cast<unsigned>(x >> (e.next_byte & 63)) & 0xFF;
  }
  const uint64_t unit = e.unit;
  // D in [U, produced] as one comparison (produced >= U here), and no marker after it.
  const bool marker = (next == kRepeatMarker) & (e.repeatable != 0);
  if (__builtin_expect((d - unit > out - unit) | marker, 0)) return false;
  out += unit;
  pos += e.len;
  b = next;
  return true;
}

// The shapes of the repeatable tokens for the short rare path, by first byte,
// and for Match18or28 at 256 + the low three bits of its second byte.
struct RepeatableShape {
  uint16_t offset_field;  // bit field of D in the word: start | (bits << 8); 0: not repeatable
  uint8_t len;
  uint8_t unit;
};

constexpr RepeatableShape repeatable_shape(unsigned i) {
  const TokenShape t = i < 256 ? shape_of(static_cast<uint8_t>(i), 0) : shape_of(kMatch18or28Byte, static_cast<uint8_t>(i));
  if (!t.repeatable || (i == kMatch18or28Byte)) return {0, 0, 0};
  const unsigned start = 8 * t.offset_at + t.offset_shift;
  const unsigned bits = 8 * (t.offset_at + t.offset_bytes) - start;
  return {static_cast<uint16_t>(start | (bits << 8)), static_cast<uint8_t>(t.bytes), static_cast<uint8_t>(t.unit)};
}

struct RepeatableTable {
  RepeatableShape e[256 + 8];
  constexpr RepeatableTable() : e{} {
    for (unsigned i = 0; i < 256 + 8; ++i) e[i] = repeatable_shape(i);
  }
};

constexpr RepeatableTable kRepeatables{};

// A token that left the common path, where the word after it lies in the
// stream and the output is at least kLargestCommonUnit: Match18or28, Match64,
// or a repeatable common token followed by markers (or failing a test).
// Advances and returns true where the token passes; false, with nothing
// changed, where the exact rules must take it (to accept it or to name its
// error).
template <bool kBmi>
TARVOLISK_INLINE bool rare_token(const uint8_t* stream, uint64_t length, uint64_t max_output, uint64_t& pos,
                                 uint64_t& out, unsigned b) {
  const uint64_t x = load64(stream + pos);
  const unsigned index = b == kMatch18or28Byte ? 256 + ((static_cast<unsigned>(x) >> 8) & 7) : b;
  const RepeatableShape t = kRepeatables.e[index];
  if (t.offset_field == 0) return false;  // a LiteralRun or a token that takes no markers
  const uint64_t d = bit_field<kBmi>(x, t.offset_field);
  // Markers: the run of 0x83 bytes after the token, eight at a time.
  uint64_t end = pos + t.len;
  for (;;) {
    const uint64_t z = load64(stream + end) ^ 0x8383838383838383u;
    if (z != 0) {
      end += static_cast<unsigned>(__builtin_ctzll(z)) >> 3;
      break;
    }
    end += 8;
    if (length - end < 8) {
      while (end < length && stream[end] == kRepeatMarker) ++end;
      break;
    }
  }
  const uint64_t total = uint64_t{t.unit} * (1 + (end - pos - t.len));
  if (d < total || d > out || total > max_output - out) return false;
  out += total;
  pos = end;
  return true;
}

// Common tokens taken per test of the bounds.
constexpr unsigned kUnroll = 4;

template <bool kBmi>
TARVOLISK_INLINE StreamCheck check_loop(const uint8_t* stream, uint64_t length, uint64_t max_output) {
  StreamCheck error;
  uint64_t pos = 0;
  uint64_t out = 0;
  // The common path runs while the words of kUnroll tokens lie in the stream
  // and the output lies in [kLargestCommonUnit, max_output - kUnroll * kLargestCommonUnit].
  constexpr uint64_t kWords = 7 * (kUnroll - 1) + 8;
  constexpr uint64_t kHeadroom = kUnroll * kLargestCommonUnit;
  const bool any_common = length >= kWords && max_output >= kLargestCommonUnit + kHeadroom;
  const uint64_t last_pos = any_common ? length - kWords : 0;
  const uint64_t out_span = any_common ? max_output - kHeadroom - kLargestCommonUnit : 0;
  while (pos < length) {
    if (any_common && pos <= last_pos && out - kLargestCommonUnit <= out_span) {
      unsigned b = stream[pos];
      while (pos <= last_pos && out - kLargestCommonUnit <= out_span) {
        static_assert(kUnroll == 4);
        if (!common_token<kBmi>(stream, pos, out, b)) break;
        if (!common_token<kBmi>(stream, pos, out, b)) break;
        if (!common_token<kBmi>(stream, pos, out, b)) break;
        if (!common_token<kBmi>(stream, pos, out, b)) break;
      }
      if (pos >= length) break;
      if (pos <= last_pos && out - kLargestCommonUnit <= out_span && b != kLongestLiteralRun) {
        if (rare_token<kBmi>(stream, length, max_output, pos, out, b)) continue;
        if (!exact_token(stream, length, max_output, pos, out, error)) return error;
        continue;
      }
      if (b == kLongestLiteralRun && length - pos >= 8) {
        // Runs of 7 literals, back to back in data that does not compress.
        do {
          if (max_output - out < 7) {
            error = {StreamError::output_too_large, 0, pos};
            return error;
          }
          pos += 8;
          out += 7;
        } while (length - pos >= 8 && stream[pos] == kLongestLiteralRun);
        continue;
      }
    }
    if (!exact_token(stream, length, max_output, pos, out, error)) return error;
  }
  error.decoded_size = out;
  return error;
}

}  // namespace
}  // namespace tarvolisk::stream
