// Decoding of .tvk frames as they are read, on every core: blocks are read in
// order, each checked against its checksum and decoded by one of the threads,
// and written in order, with a few blocks per thread in flight; the memory
// taken depends on the block size and threads, never on the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tvk/byte_io.h"
#include "tvk/frame_format.h"

namespace tvk {

struct DecodeSettings {
  unsigned threads = 1;
  // Bytes of blocks in flight (their records and decoded bytes); at least
  // one block is always in flight. 0: no limit but the thread count.
  uint64_t memory_budget = 0;
  // Everything checked (every checksum, the content checksums included)
  // before the first byte is written: the input is read twice, and must
  // rewind (Source::rewind).
  bool check_first = false;
};

struct DecodeStats {
  uint64_t frames = 0;
  uint64_t skippable_frames = 0;
  uint64_t blocks = 0;
  uint64_t content_bytes = 0;
  uint64_t compressed_bytes = 0;  // read from the input
  unsigned threads = 0;           // the threads that decoded (the calling one alone: 1)
};

// Memory one block in flight takes, as the budget counts it.
uint64_t decode_memory_per_block(uint32_t block_size);
// How many blocks may be in flight at once.
size_t decode_blocks_in_flight(unsigned threads, uint32_t block_size, uint64_t budget);

// Decodes every frame of `in` to `out` (nullptr: checks only), to the end of
// the input. No byte of a block is written before the block's checksum has
// agreed and it has decoded to its stated size; what was written stays
// written when a later block or a content checksum fails (then `error` names
// the frame and block, and false). Unless check_first: then nothing is
// written on any failure.
bool decode_stream(Source& in, Sink* out, const DecodeSettings& settings, DecodeStats& stats, std::string& error,
                   const ProgressFn& progress = {});

// The same from memory: data[0 .. size), with `tail_readable` bytes after it
// that may be read (never used).
bool decode_frames(const uint8_t* data, size_t size, size_t tail_readable, Sink* out, const DecodeSettings& settings,
                   DecodeStats& stats, std::string& error, const ProgressFn& progress = {});

// Decodes every frame of data[0 .. size) that read_frames has read straight
// into dst[0 .. the sum of their content sizes), which must fit in
// `capacity`: no buffer of its own and no copy, each block decoded to exactly
// its size in its place, on `threads` threads. A block checksum the reader
// left unchecked is checked before its block is decoded, and each frame's
// content checksum after its blocks (taken in block order by the thread that
// completes a run). On failure the contents of dst are unspecified.
bool decode_frames_into(const uint8_t* data, size_t size, const std::vector<FrameInfo>& frames, uint8_t* dst,
                        size_t capacity, unsigned threads, std::string& error);

}  // namespace tvk
