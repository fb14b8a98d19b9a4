// Compression into .tvk frames, on every core: blocks are read in order,
// compressed in parallel within a memory budget and written in order, so the
// memory taken depends on the block size and threads, never on the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <tarvolisk.h>

#include "tvk/byte_io.h"
#include "tvk/frame_format.h"

namespace tvk {

constexpr uint32_t kDefaultBlockSize = 1u << 20;

struct CompressSettings {
  uint32_t block_size = kDefaultBlockSize;
  int level = TARVOLISK_LEVEL_DEFAULT;  // the library's level, 1 .. 9 (tarvolisk_compress_level)
  double decode_weight = TARVOLISK_DECODE_WEIGHT_DEFAULT;  // its decode weight (< 0: the level's own)
  unsigned threads = 1;              // compressions at once (at least 1)
  uint64_t memory_budget = 0;        // bytes; 0: no limit but the thread count
};

// Working memory of one block's compression (the library's match search and
// chains, the block, its stream and its record), as the budget counts it.
uint64_t compress_memory_per_block(uint32_t block_size, int level = TARVOLISK_LEVEL_DEFAULT,
                                   double decode_weight = TARVOLISK_DECODE_WEIGHT_DEFAULT);
// The largest block size (a power of two, 64 KiB .. default) whose one
// compression at `level` and `decode_weight` fits in `budget` (0 = the
// default block size).
uint32_t block_size_for_budget(uint64_t budget, int level = TARVOLISK_LEVEL_DEFAULT,
                               double decode_weight = TARVOLISK_DECODE_WEIGHT_DEFAULT);
// How many blocks may be compressed at once within the budget.
unsigned compress_concurrency(const CompressSettings& settings);

struct CompressStats {
  uint64_t content_bytes = 0;
  uint64_t frame_bytes = 0;
  uint64_t blocks = 0;
  uint64_t stored_blocks = 0;
  unsigned threads = 0;  // the threads that compressed (the calling one alone: 1)
};

// Reads `in` to its end and writes one frame of it to `out`. When
// `content_size` is given, it is written in the header, and input of any
// other size is refused. false: `error` says why (the frame is incomplete).
bool compress_frame(Source& in, std::optional<uint64_t> content_size, Sink& out, const CompressSettings& settings,
                    CompressStats& stats, std::string& error, const ProgressFn& progress = {});

}  // namespace tvk
