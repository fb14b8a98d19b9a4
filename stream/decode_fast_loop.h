// The decoder's loops, included by the three files that compile them for their
// instruction levels: SSE3 alone; with BMI1 bit-field extraction; with BMI1
// and AVX (one 32-byte move per copy). Everything here has internal linkage,
// so each file keeps its own code.
//
// trusted_loop() believes the stream (decode_trusted). checked_loop() refuses
// what the stream check refuses and reads and writes only the buffers it is
// given (decode_checked): its fast loop runs while both buffers have the room
// of the margins below, takes every token that it can finish inside them and
// stops before any other, which careful_step() then takes by the exact rules.
// Both loops take every form on the fast path with fixed-width copies:
//   - A 256-entry table by first byte gives each token's length, unit and the
//     bit fields of D (in the 8 bytes at the token) and of the next first byte
//     (in the 8 bytes after the token's first byte, so that a run of 7
//     literals has it too): the chain from one token to the next is entry ->
//     one extraction -> entry.
//   - A repeat marker is a token of that path too: it takes the D and unit of
//     the group that the token before it opened. Which of these a token is
//     (a marker or not, literals or a match) is data in any order, so the
//     choices are conditional moves, not branches.
//   - Match18or28 and Match64 leave the path by one branch; their markers are
//     counted eight at a time and copied back to back.
// Why each trick is there, and the figures: docs/performance.md.
#pragma once

#include <immintrin.h>
#include <pmmintrin.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "stream/decode.h"
#include "stream/sanitizer.h"
#include "stream/token_format.h"
#include "stream/token_table.h"
#include "stream/vector_load.h"

// The loops' invariants, checked in debug and sanitizer builds.
#if !defined(NDEBUG) || TARVOLISK_ASAN
#define TARVOLISK_LOOP_ASSERT(c) ((c) ? (void)0 : std::abort())
#else
#define TARVOLISK_LOOP_ASSERT(c) ((void)0)
#endif

namespace tarvolisk::stream {

namespace {

// ---- Copies ----

// The width of every copy but a Match64's.
constexpr unsigned kCopyWidth = 32;

// 32 bytes as one operand of the assembly below.
struct Bytes32 {
  uint8_t b[32];
};

// The 32 bytes are read before any is written; only the unit's first U bytes
// matter, and those come from bytes before q (D >= U), which the copy does not
// write. With AVX the move is written in assembly outside the sanitizer
// builds (which must see the access): a 256-bit value in C++ makes g++
// realign the loops' stack frames, which costs them the frame pointer's
// register (and the checked loop a value of its group, kept on the stack).
TARVOLISK_INLINE void copy32(uint8_t* dst, const uint8_t* src) {
#if defined(__AVX__) && !TARVOLISK_ASAN
  __asm__("vlddqu %[s], %%ymm0\n\tvmovdqu %%ymm0, %[d]"
          : [d] "=m"(*reinterpret_cast<Bytes32*>(dst))
          : [s] "m"(*reinterpret_cast<const Bytes32*>(src))
          : "xmm0");
#elif defined(__AVX__)
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
#else
  const __m128i a = load16(src);
  const __m128i b = load16(src + 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
#endif
}

// ---- The decoder's entries ----

// What a first byte says, laid out so that each choice of the common path is
// one instruction on the entry: a test of `flags` (a marker, a literal run)
// and an AND with `group`. A repeat marker (0x83) is a token of its own: its
// entry has unit 0 and kMarker, and the loops take the unit and D of the
// group it continues, or, where no group is open, send it to the long forms
// as the first byte of a Match64. unit 0 without kMarker marks the two forms
// whose entry cannot say everything: 0x03 (a Match18or28, whose length and
// unit are in its second byte) and 0x93 (a Match64, whose copy is 64 bytes
// wide); their markers are taken with them. A LiteralRun's "offset" is its
// count (the high nibble), so that the checked loop's test of D passes it.
struct DecoderEntry {
  uint16_t next_byte;     // bit field of the next first byte in the word after this first byte
  uint16_t offset_field;  // bit field of D in the token's word
  uint8_t len;            // token bytes
  uint8_t unit;           // bytes produced (a LiteralRun's count); 0: see above
  uint8_t flags;          // kLiteral, kMarker
  uint8_t group;          // 0xFF where a following 0x83 is a marker (the unit the group keeps), else 0
};
static_assert(sizeof(DecoderEntry) == 8);
constexpr uint8_t kLiteral = 1;
constexpr uint8_t kMarker = 2;

constexpr DecoderEntry decoder_entry_for(unsigned b) {
  const TokenShape t = kForms.by_first[b];
  DecoderEntry e{};
  e.len = static_cast<uint8_t>(t.bytes);
  e.flags = t.literal ? kLiteral : 0;
  if (b == kRepeatMarker) {
    e.offset_field = static_cast<uint16_t>(pack_field(0, 8));
    e.len = 1;
    e.flags = kMarker;
    e.group = 0xFF;
  } else if (t.kind == TokenKind::match18or28 || t.kind == TokenKind::match64) {
    e.offset_field = static_cast<uint16_t>(pack_field(0, 8));
    e.len = 1;
  } else {
    e.offset_field =
        static_cast<uint16_t>(t.literal ? pack_field(4, 4) : pack_field(t.offset_start(), t.offset_bits()));
    e.unit = static_cast<uint8_t>(t.unit);
    e.group = t.repeatable ? 0xFF : 0;
  }
  // The next first byte, in the word that begins after this token's first byte.
  e.next_byte = static_cast<uint16_t>(pack_field(8 * (e.len - 1), 8));
  return e;
}

struct DecoderEntries {
  DecoderEntry e[256];
  constexpr DecoderEntries() : e{} {
    for (unsigned b = 0; b < 256; ++b) e[b] = decoder_entry_for(b);
  }
};
constexpr DecoderEntries kDecoderEntries{};

static_assert([] {
  for (const DecoderEntry& e : kDecoderEntries.e)
    if (e.unit > kLargestCommonUnit || e.len > kLongestToken) return false;
  return kDecoderEntries.e[kLongestLiteralRun].unit == kMaxLiteralRun && kDecoderEntries.e[kRepeatMarker].unit == 0 &&
         kDecoderEntries.e[kMatch64Byte].unit == 0 && kDecoderEntries.e[kMatch18or28Byte].unit == 0;
}());

// The group a common repeatable token opens: its D and unit, for the markers
// that follow it (unit 0: none is open, and a 0x83 opens a Match64).
struct Group {
  uint64_t d = 0;
  uint64_t unit = 0;
};

// The common path's view of one token: D and U, a marker's from its group;
// unit 0 for a long form (or a 0x83 where no group is open).
struct Taken {
  uint64_t d;
  uint64_t unit;
};

// c != 0 ? a : b, by a conditional move: which way a token goes here is data,
// which a branch would guess wrong at every turn, and the compiler makes
// branches of the plain forms.
TARVOLISK_INLINE uint64_t pick(uint64_t c, uint64_t a, uint64_t b) {
  __asm__("test %[c], %[c]\n\tcmovnz %[a], %[b]" : [b] "+r"(b) : [a] "rm"(a), [c] "r"(c) : "cc");
  return b;
}

// The marker's choices, made by one test of the entry: the trusted loop's,
// and the checked loop's with the group's bound. The entry's unit and flags
// are read by the table and the first byte inside the assembly: given the
// entry's address instead, g++ keeps that address in a register of its own,
// and the loops are short of registers and of instruction slots.
template <bool kBmi>
TARVOLISK_INLINE Taken common_view(uint64_t b, uint64_t x, const Group& g) {
  uint64_t d = bit_field<kBmi>(x, kDecoderEntries.e[b].offset_field);
  uint64_t unit;
  __asm__("movzbl %c[uo](%[t],%[b],8), %k[u]\n\ttestb %[mk], %c[fo](%[t],%[b],8)\n\t"
          "cmovnz %[gd], %[d]\n\tcmovnz %[gu], %[u]"
          : [d] "+r"(d), [u] "=&r"(unit)
          : [t] "r"(kDecoderEntries.e), [b] "r"(b), [uo] "i"(offsetof(DecoderEntry, unit)),
            [fo] "i"(offsetof(DecoderEntry, flags)), "m"(kDecoderEntries), [mk] "i"(kMarker), [gd] "r"(g.d),
            [gu] "r"(g.unit)
          : "cc");
  return {d, unit};
}

// The checked loop's group: what the trusted loop keeps, and `last`, the
// highest address a copy of the group may read from: a marker is inside the
// format while its source q - D is at most the group token's output position
// less the unit, that is while the token and its markers so far make at most D
// (T <= D).
struct CheckedGroup {
  uint64_t d = 0;
  uint64_t unit = 0;  // 0: no group is open
  uintptr_t last = 0;
};

// For a token at q, `last` is q - U, so that a copy from q - D passes just for
// D >= U; a LiteralRun's "D" is its count, so it passes.
template <bool kBmi>
TARVOLISK_INLINE Taken checked_view(uint64_t b, uint64_t x, const CheckedGroup& g, const uint8_t* q,
                                    uintptr_t& last) {
  uint64_t d = bit_field<kBmi>(x, kDecoderEntries.e[b].offset_field);
  uint64_t unit;
  __asm__("movzbl %c[uo](%[t],%[b],8), %k[u]\n\tmov %[q], %[l]\n\tsub %[u], %[l]\n\t"
          "testb %[mk], %c[fo](%[t],%[b],8)\n\tcmovnz %[gd], %[d]\n\tcmovnz %[gu], %[u]\n\tcmovnz %[gl], %[l]"
          : [d] "+r"(d), [u] "=&r"(unit), [l] "=&r"(last)
          : [t] "r"(kDecoderEntries.e), [b] "r"(b), [uo] "i"(offsetof(DecoderEntry, unit)),
            [fo] "i"(offsetof(DecoderEntry, flags)), "m"(kDecoderEntries), [q] "r"(q), [mk] "i"(kMarker),
            [gd] "r"(g.d), [gu] "r"(g.unit), [gl] "r"(g.last)
          : "cc");
  return {d, unit};
}

// The copy source less one: the token's first byte (the literals follow it),
// or q - D - 1. The copy reads from one byte on, so that neither choice
// takes an instruction of its own.
TARVOLISK_INLINE const uint8_t* copy_source_before(uint64_t b, const uint8_t* p, const uint8_t* q, uint64_t d) {
  uintptr_t source;
  __asm__("lea -1(%[q]), %[s]\n\tsub %[d], %[s]\n\ttestb %[lit], %c[fo](%[t],%[b],8)\n\tcmovnz %[l], %[s]"
          : [s] "=&r"(source)
          : [q] "r"(q), [d] "r"(d), [t] "r"(kDecoderEntries.e), [b] "r"(b), [fo] "i"(offsetof(DecoderEntry, flags)),
            "m"(kDecoderEntries), [lit] "i"(kLiteral), [l] "r"(reinterpret_cast<uintptr_t>(p))
          : "cc");
  return reinterpret_cast<const uint8_t*>(source);
}

// After a token of the common path: the group it opens or continues.
TARVOLISK_INLINE Group next_group(const DecoderEntry& e, const Taken& t) { return {t.d, t.unit & e.group}; }

// ---- The margins of the checked fast loop, one per bound ----

// Stream, after the token: the literals' copy reads kCopyWidth bytes from
// after the first byte; the two words (at the token and after its first
// byte) and the first word of a marker count lie inside that.
constexpr uint64_t kStreamRoom = 1 + kCopyWidth;
static_assert(kLongestToken + 8 <= kStreamRoom && 1 + 8 <= kStreamRoom);
// Output, after q: a common token's copy. The long forms and marker groups,
// whose copies reach further, test their own end against the limit.
constexpr uint64_t kOutputRoom = kCopyWidth;
// Output, before q: with at least a run of 7 literals produced, the test of a
// copy's source (checked_loop()) passes every LiteralRun, whose "D" is its count.
constexpr uint64_t kOutputBehind = kMaxLiteralRun;

// ---- The forms off the common path ----

// The markers from m on (at most up to end): their count, and the byte after
// them in `next` (0 at the end of the stream).
TARVOLISK_INLINE uint64_t count_markers(const uint8_t* m, const uint8_t* end, unsigned& next) {
  const uint8_t* const first = m;
  for (;;) {
    if (end - m < 8) {
      while (m < end && *m == kRepeatMarker) ++m;
      next = m < end ? *m : 0;
      return static_cast<uint64_t>(m - first);
    }
    const uint64_t w = load64(m);
    const uint64_t z = w ^ 0x8383838383838383u;
    if (z != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(z)) >> 3;
      next = static_cast<unsigned>(w >> (8 * k)) & 0xFF;
      return static_cast<uint64_t>(m - first) + k;
    }
    m += 8;
  }
}

// The long forms by (second byte & 7) for a Match18or28, and at 8 the
// Match64: the token's length, the unit, and D's bit field in the token's
// first 8 bytes. A Match64's copies are 64 bytes wide, the others' 32.
struct LongForm {
  uint8_t len, unit, d_start, d_bits;
};
struct LongForms {
  LongForm f[9];
  constexpr LongForms() : f{} {
    for (unsigned i = 0; i < 9; ++i) {
      const TokenShape t = i < 8 ? kForms.match18or28[i] : kForms.by_first[kMatch64Byte];
      f[i] = {static_cast<uint8_t>(t.bytes), static_cast<uint8_t>(t.unit), static_cast<uint8_t>(t.offset_start()),
              static_cast<uint8_t>(t.offset_bits())};
    }
  }
};
inline constexpr LongForms kLongForms{};
static_assert(kLongForms.f[8].unit == 2 * kCopyWidth && kLongForms.f[8].d_bits == 40);

// A token whose first byte's entry has unit 0 (a Match18or28 or a Match64,
// 0x83 standing for one where no group is open) with its markers: 1 + markers
// copies from q - D, each U bytes on; x: the 8 bytes at p. Which form it is
// takes no branch (they come in any order), and the next first byte is one
// load after the token's length, which comes from x itself: the loop waits
// for nothing else (only markers take a branch and the count). The checked
// loop (limit: the end of the output it may write) takes it only if all of it
// is inside the format and the margins, and else gives taken = false with
// nothing taken.
struct LongTaken {
  const uint8_t* p;  // after the token and its markers
  uint8_t* q;
  unsigned next;  // the byte after them (at the end of the stream, one the loop does not take)
  bool taken;
};

// A Match18or28's length by its width code w (the second byte's bits 0-1):
// 6 - w; a Match64's: 6.
constexpr unsigned kMatch64Bytes = 6;
static_assert([] {
  for (unsigned s = 0; s < 8; ++s)
    if (kLongForms.f[s].len != 6 - (s & 3)) return false;
  return kLongForms.f[8].len == kMatch64Bytes;
}());

template <bool kChecked>
TARVOLISK_INLINE LongTaken take_long(const uint8_t* p, const uint8_t* end, uint8_t* q,
                                     [[maybe_unused]] const uint8_t* output, [[maybe_unused]] const uint8_t* limit,
                                     unsigned b, uint64_t x) {
  const bool match18or28 = b == kMatch18or28Byte;
  const uint64_t len = pick(match18or28, 6 - ((x >> 8) & 3), kMatch64Bytes);
  // The word after the token: at the end of a trusted stream it lies in the
  // slack after it, and its byte is not taken (the loop ends there).
  const uint64_t after = load64(p + len);
  unsigned next = static_cast<unsigned>(after) & 0xFF;
  uint64_t markers = 0;
  if (__builtin_expect(next == kRepeatMarker, 0)) markers = count_markers(p + len, end, next);
  const LongForm f = kLongForms.f[pick(match18or28, (x >> 8) & 7, 8)];
  const uint64_t d = (x >> f.d_start) & (~uint64_t{0} >> (64 - f.d_bits));
  const bool wide = f.unit > kCopyWidth;
  if constexpr (kChecked) {
    const uint64_t total = uint64_t{f.unit} * (1 + markers);
    const uint64_t produced = static_cast<uint64_t>(q - output);
    const uint64_t room = static_cast<uint64_t>(limit - q);
    if (d < total || d > produced || total - f.unit + pick(wide, 2 * kCopyWidth, kCopyWidth) > room)
      return {p, q, next, false};
  }
  p += len + markers;
  // The second half of a Match64's copy; a Match18or28 moves its 32 bytes
  // twice (D >= U: the same bytes, from before q).
  const uint64_t half = pick(wide, kCopyWidth, 0);
  uint64_t copies = markers + 1;
  do {
    copy32(q, q - d);
    copy32(q + half, q - d + half);
    q += f.unit;
  } while (--copies != 0);
  return {p, q, next, true};
}

// The checked loop's, out of line, so that the loop keeps its registers for
// the common path.
__attribute__((noinline)) LongTaken take_long_checked(const uint8_t* p, const uint8_t* end, uint8_t* q,
                                                      const uint8_t* output, const uint8_t* limit, unsigned b,
                                                      uint64_t x) {
  return take_long<true>(p, end, q, output, limit, b, x);
}

// ---- The trusted loop ----

template <bool kBmi>
TARVOLISK_INLINE uint64_t trusted_loop(uint8_t* output, const uint8_t* stream, uint64_t length) {
  const uint8_t* p = stream;
  const uint8_t* const end = stream + length;
  uint8_t* q = output;
  uint64_t b = length != 0 ? *p : 0;
  Group group;
  while (p < end) {
    TARVOLISK_LOOP_ASSERT(b == *p);
    const DecoderEntry& e = kDecoderEntries.e[b];
    const uint64_t x = load64(p);
    uint64_t next = bit_field<kBmi>(load64(p + 1), e.next_byte);
    const Taken t = common_view<kBmi>(b, x, group);
    if (__builtin_expect(t.unit != 0, 1)) {
      copy32(q, copy_source_before(b, p, q, t.d) + 1);
      q += t.unit;
      p += e.len;
      group = next_group(e, t);
    } else {
      const LongTaken l = take_long<false>(p, end, q, output, nullptr, b, x);
      p = l.p;
      q = l.q;
      next = l.next;
      group = Group{};
    }
    b = next;
  }
  return static_cast<uint64_t>(q - output);
}

// ---- The checked loop ----

// Where the checked fast loop last began: a token boundary, and the output
// position there. A group that the loop opened began at or after it.
struct Resume {
  uint64_t pos = 0;
  uint64_t out = 0;
};

// The refusal of the group whose marker is at `marker`: the exact rules walk
// the tokens from `from` (a boundary at or before the group's token), and the
// token whose markers reach the marker is the one refused.
__attribute__((noinline)) StreamError refuse_group(const uint8_t* stream, uint64_t length, uint64_t max_output,
                                                   Resume from, uint64_t marker, uint64_t& at) {
  for (;;) {
    ExactToken t;
    const StreamError error = exact_token(stream, length, max_output, from.pos, from.out, t);
    if (error != StreamError::none || from.pos + t.bytes > marker) {
      TARVOLISK_LOOP_ASSERT(error != StreamError::none);
      at = from.pos;
      return error;
    }
    from.pos += t.bytes;
    from.out += t.total;
  }
}

// One step by the exact rules, copied exactly (only [q, q + T) is written;
// D >= T, so source and destination do not overlap): a marker of the open
// group, or else the token at p with all its markers. StreamError::none, or
// the error the stream is refused for, with the offset of the token it
// belongs to in `at`. Kept out of line: it runs only near the ends of the
// buffers and on refusals.
__attribute__((noinline)) StreamError careful_step(const uint8_t* stream, uint64_t length, uint64_t max_output,
                                                   const uint8_t*& p, uint8_t* output, uint8_t*& q,
                                                   CheckedGroup& group, Resume from, uint64_t& at) {
  const uint64_t pos = static_cast<uint64_t>(p - stream);
  const uint64_t out = static_cast<uint64_t>(q - output);
  if (group.unit != 0 && *p == kRepeatMarker) {
    if (reinterpret_cast<uintptr_t>(q - group.d) > group.last || group.unit > max_output - out)
      return refuse_group(stream, length, max_output, from, pos, at);
    std::memmove(q, q - group.d, group.unit);
    q += group.unit;
    p += 1;
    return StreamError::none;
  }
  group.unit = 0;  // the token takes its own markers
  at = pos;
  ExactToken t;
  const StreamError error = exact_token(stream, length, max_output, pos, out, t);
  if (error != StreamError::none) return error;
  std::memmove(q, t.literal ? p + 1 : q - t.d, t.total);
  q += t.total;
  p += t.bytes;
  return StreamError::none;
}

// As check_stream(stream, length, max_output), and the stream decoded into
// output[0, max_output) when it is accepted.
template <bool kBmi>
TARVOLISK_INLINE StreamCheck checked_loop(uint8_t* output, const uint8_t* stream, uint64_t length,
                                          uint64_t max_output) {
  const uint8_t* p = stream;
  const uint8_t* const end = stream + length;
  uint8_t* q = output;
  // The end of what the loop may write; a limit beyond the address space (a
  // caller's "no limit") ends where the address space does.
  const uint64_t most = static_cast<uint64_t>(PTRDIFF_MAX) - reinterpret_cast<uintptr_t>(output);
  const uint64_t span = max_output < most ? max_output : most;
  const uint8_t* const limit = output + span;
  // The fast loop runs while p <= p_stop and q in [q_start, q_stop].
  const bool any_fast = length >= kStreamRoom && span >= kOutputBehind + kOutputRoom;
  const uint8_t* const p_stop = any_fast ? end - kStreamRoom : stream;
  uint8_t* const q_start = any_fast ? output + kOutputBehind : output;
  uint8_t* const q_stop = any_fast ? output + span - kOutputRoom : output;
  CheckedGroup group;
  Resume resume;
  while (p < end) {
    if (any_fast && q >= q_start && p <= p_stop && q <= q_stop) {
      // (No group is open here: a group that the loop left open, the careful
      // steps finish, and the loop never comes back for them.)
      TARVOLISK_LOOP_ASSERT(group.unit == 0);
      resume = {static_cast<uint64_t>(p - stream), static_cast<uint64_t>(q - output)};
      // The fast loop's own copies of the state, which stay in registers
      // (careful_step() takes the others by reference).
      const uint8_t* fp = p;
      uint8_t* fq = q;
      CheckedGroup g = group;
      uint64_t b = *fp;
      while (fp <= p_stop && fq <= q_stop) {
        TARVOLISK_LOOP_ASSERT(b == *fp && fq >= q_start);
        const DecoderEntry& e = kDecoderEntries.e[b];
        const uint64_t x = load64(fp);
        uint64_t next = bit_field<kBmi>(load64(fp + 1), e.next_byte);
        uintptr_t last;
        const Taken t = checked_view<kBmi>(b, x, g, fq, last);
        if (__builtin_expect(t.unit != 0, 1)) {
          // D <= the output position (the source is inside the output) and
          // T <= D (the source is at most `last`).
          const uintptr_t source = reinterpret_cast<uintptr_t>(fq) - t.d;
          if (__builtin_expect((source < reinterpret_cast<uintptr_t>(output)) | (source > last), 0)) break;
          copy32(fq, copy_source_before(b, fp, fq, t.d) + 1);
          fq += t.unit;
          fp += e.len;
          const Group opened = next_group(e, t);
          g = {opened.d, opened.unit, last};
        } else {
          const LongTaken l = take_long_checked(fp, end, fq, output, limit, b, x);
          if (!l.taken) break;
          fp = l.p;
          fq = l.q;
          next = l.next;
          g.unit = 0;
        }
        TARVOLISK_LOOP_ASSERT(fp <= end && fq <= limit);
        b = next;
      }
      p = fp;
      q = fq;
      group = g;
      if (p >= end) break;
    }
    uint64_t at = 0;
    const StreamError error = careful_step(stream, length, max_output, p, output, q, group, resume, at);
    if (error != StreamError::none) return {error, 0, at};
  }
  TARVOLISK_LOOP_ASSERT(p == end);
  return {StreamError::none, static_cast<uint64_t>(q - output), 0};
}

}  // namespace
}  // namespace tarvolisk::stream
