// LZSSE2 comparison codec: our own implementation of the LZSSE2 stream format,
// used to put the LZSSE2 figures beside ours.
//
// Compatible
//  - Streams are bare LZSSE2 blocks (no header, length or checksum; stored when
//    the stream length equals the input length). The encoder is the level-17
//    optimal parse of LZSSE2 (binary-tree match finder with the "32 back"
//    candidate, same cost model and tie rules, same emission): its output is
//    byte for byte what the original encoder writes into a zero-filled buffer,
//    at every level 0..17.
//  - The four calls keep the original names, arguments and return values: a
//    null state on failure; 0 from the compressor on failure and also for an
//    empty input (it is "stored" with length 0); a stored copy (result == input
//    length) below 32 bytes or when compressing would not pay.
//  - The decoder is the SSE4.1 design: per control block two nibble vectors and
//    their carries, then per nibble a branch-free offset update, one 16-byte load
//    and one 16-byte store with the literal bytes XORed in. (In the bulk of a
//    stream the 2 stream bytes of each nibble are gathered per block with byte
//    shuffles instead of being read nibble by nibble.)
//
// Stricter
//  - The decoder never reads outside [input, input + inputLength) nor writes
//    outside [output, output + outputLength), whatever the stream holds. It
//    rejects a compressed stream (length != output length) with an output length
//    below 20 or a stream length below 36, any offset that is 0 or reaches before
//    the output start, a control block that ends past the last 16 bytes, and any
//    stream whose controls do not end exactly at the raw 16-byte tail. On failure
//    LZSSE2_Decompress returns a value below outputLength, never outputLength
//    (with an output length of 0 it returns 0 either way: a non-empty stream for
//    an empty output fails, and only lzsse2_decompress_checked tells so).
//    A damaged stream can still copy bytes it has not produced yet (a match of
//    more than D bytes with D < 16, which the decoder does not look for): such
//    output shows what the output buffer held there, never bytes from outside it.
//  - The bounds cost nothing per nibble in the bulk of a stream: whole blocks are
//    run unchecked while 512 output bytes and 80 stream bytes of margin remain
//    (a block outputs at most 481 bytes, stores at most 482 past its start and
//    reads at most 80 stream bytes), with only an offset test per nibble (an
//    ordered test in the first 64 KiB, a test for 0 after); the last blocks run
//    with the end test after every nibble.
//  - Because of that end test it also decodes the valid streams that the
//    original's fast loop rejects (a stream whose last nibble is nibble 30 of a
//    block run by that loop: the original also executes the unused nibble 31).
//    The encoder writes such streams exactly as the original does.
//  - The compressor never leaves a byte of the stream undefined: the unused
//    nibbles of the last control block are zero, so the output does not depend
//    on what the output buffer held. It refuses levels above 17 (returns 0), and
//    LZSSE2_FreeOptimalParseState accepts a null state.
//
// Different
//  - Input size: positions are 32-bit below 2 GiB and 64-bit from there on (the
//    original is limited to inputs below 2 GiB); costs are 64-bit throughout.
//  - Time: the parse is the same, but the compressor skips comparisons whose
//    outcome is known beforehand, so long runs and short periods no longer take
//    time quadratic in their length, and a tree walk down through an earlier
//    run of one byte goes straight to the last candidate it would visit there
//    (figures: docs/performance.md).
//  - Memory: a state for up to `bufferSize` bytes takes 4.25 MiB of tables plus
//    16 bytes per input byte below 2 GiB (the original: 24 bytes per byte), and
//    8.25 MiB plus 24 bytes per byte from 2 GiB on.
//  - The decoder needs SSE4.1, which is outside the x86-64 baseline: its source
//    alone is compiled for it. The program checks lzsse2_cpu_supported() at
//    start-up; on a processor without SSE4.1 LZSSE2_Decompress falls back to a
//    portable decoder with the same results (much slower).
//  - The output length given to the decoder is the original length, exactly as
//    in the original: a larger "capacity" makes a compressed stream fail.
#pragma once

#include <cstddef>

struct LZSSE2_OptimalParseState;

// State for inputs of up to bufferSize bytes; nullptr when it cannot be had.
LZSSE2_OptimalParseState* LZSSE2_MakeOptimalParseState(size_t bufferSize);
void LZSSE2_FreeOptimalParseState(LZSSE2_OptimalParseState* state);

// Compresses at `level` (0..17); returns the stream length, 0 on failure (and for
// an empty input). Fails when outputLength < inputLength or inputLength exceeds
// the state's size. Never writes beyond output[inputLength - 1].
size_t LZSSE2_CompressOptimalParse(LZSSE2_OptimalParseState* state, const void* input, size_t inputLength,
                                   void* output, size_t outputLength, unsigned int level);

// Decodes a stream of inputLength bytes into exactly outputLength bytes (the
// original length); returns outputLength on success, less on failure.
size_t LZSSE2_Decompress(const void* input, size_t inputLength, void* output, size_t outputLength);

namespace tarvolisk {

// True when the processor has SSE4.1, which the fast decoder needs.
bool lzsse2_cpu_supported();

enum class Lzsse2Status {
  ok,
  bad_lengths,    // compressed stream with output length < 20 or stream length < 36
  bad_offset,     // an offset of 0 or one that reaches before the output start
  bad_structure,  // a control block past the tail, or controls not ending at the tail
};

// Text for a status, for messages.
const char* lzsse2_status_text(Lzsse2Status status);

struct Lzsse2DecodeResult {
  Lzsse2Status status;
  size_t produced;  // outputLength on success, else the output position reached
};

// LZSSE2_Decompress with the reason of a failure.
Lzsse2DecodeResult lzsse2_decompress_checked(const void* input, size_t inputLength, void* output,
                                             size_t outputLength);

}  // namespace tarvolisk
