/*
 * tarvolisk.h: decoding and in-memory compression of Tarvolisk streams.
 *
 * A Tarvolisk stream is what the Tarvolisk program writes to a ".Tarvolisk"
 * file: byte-aligned tokens, no header, no trailer. Its decoded size is not
 * stored; tarvolisk_decoded_size() finds it by walking the tokens.
 *
 * Every function here returns a result code and does nothing else to the
 * process: none prints, exits, reads or writes files, changes the working
 * directory or touches the program's results logs. Streams from outside are
 * checked as they are decoded, in one pass: a damaged or hostile stream is
 * refused with the reason and the stream offset of the offending token, the
 * same as tarvolisk_decoded_size() gives. No call reads or writes outside the
 * buffers it is given, but on refusal the contents of the output buffer are
 * unspecified (the part of the stream before the fault may have been decoded
 * into it). A caller whose buffer must stay as it is unless the stream is
 * sound walks the stream first with tarvolisk_decoded_size(), which writes
 * nothing.
 *
 * Sizes are byte counts. A pointer may be NULL only when its size is 0.
 * Every function is re-entrant: no call keeps state between calls or shares
 * any with another call, and none takes a lock. Calls on different threads
 * (decoding, and compression too: each tarvolisk_compress call builds its own
 * previous-occurrence source) run at the same time and give
 * exactly what the same calls give one after the other. Only the buffers a
 * caller hands to two calls at once are shared, and then only when the
 * caller shares them.
 *
 * The decoder needs SSE3 (it uses BMI1 and AVX too where the processor has
 * them); on a processor without SSE3 the decoding functions return
 * TARVOLISK_UNSUPPORTED_CPU.
 */
#ifndef TARVOLISK_H
#define TARVOLISK_H

#include <stddef.h>
#include <stdint.h>

/* On Windows, programs that link the static library define TARVOLISK_STATIC
 * (the CMake target Tarvolisk::tarvolisk_static does it for them). */
#if defined(_WIN32) && !defined(TARVOLISK_STATIC)
#  if defined(TARVOLISK_BUILDING)
#    define TARVOLISK_API __declspec(dllexport)
#  else
#    define TARVOLISK_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) && defined(TARVOLISK_BUILDING)
#  define TARVOLISK_API __attribute__((visibility("default")))
#else
#  define TARVOLISK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TARVOLISK_VERSION_MAJOR 0
#define TARVOLISK_VERSION_MINOR 2
#define TARVOLISK_VERSION_PATCH 0
#define TARVOLISK_VERSION_STRING "0.2.0"

/*
 * Slack of the padded path (tarvolisk_decode_padded), which callers keep
 * around their buffers:
 *   - TARVOLISK_OUTPUT_SLACK writable bytes after the decoded size (their
 *     contents afterwards are unspecified);
 *   - TARVOLISK_STREAM_TAIL_SLACK readable bytes after the stream's last byte
 *     and TARVOLISK_STREAM_FRONT_SLACK readable bytes before its first byte
 *     (any values; they are read, never used, never written).
 */
#define TARVOLISK_OUTPUT_SLACK 31
#define TARVOLISK_STREAM_TAIL_SLACK 31
#define TARVOLISK_STREAM_FRONT_SLACK 5

/*
 * A stream of L bytes decodes to at most TARVOLISK_MAX_EXPANSION x L bytes (no
 * stream byte stands for more), so a caller can refuse a larger claimed size
 * before it makes room for it.
 */
#define TARVOLISK_MAX_EXPANSION 64

typedef enum tarvolisk_result {
  TARVOLISK_OK = 0,
  /* The stream is refused (the offset of the offending token is reported): */
  TARVOLISK_TRUNCATED_TOKEN = 1,     /* a token is cut off by the end of the stream */
  TARVOLISK_ZERO_OFFSET = 2,         /* a match has offset 0 */
  TARVOLISK_OFFSET_BEFORE_START = 3, /* a match reaches before the start of the output */
  TARVOLISK_OFFSET_BELOW_LENGTH = 4, /* a match offset is smaller than the match length */
  /* The decoded size (plus the slack, for tarvolisk_decode_padded) exceeds the capacity: */
  TARVOLISK_OUTPUT_TOO_LARGE = 5,
  TARVOLISK_INVALID_ARGUMENT = 6,    /* NULL pointer with a size, overlapping buffers, bad settings */
  TARVOLISK_DESTINATION_TOO_SMALL = 7, /* tarvolisk_compress: the stream does not fit */
  TARVOLISK_OUT_OF_MEMORY = 8,       /* working memory was refused */
  TARVOLISK_INDEX_POOL_FULL = 9,     /* no longer returned (no B-tree pool is built) */
  TARVOLISK_INDEX_TOO_DEEP = 10,     /* no longer returned (no B-tree is built) */
  TARVOLISK_UNSUPPORTED_CPU = 11,    /* the processor lacks SSE3 */
  TARVOLISK_INTERNAL_ERROR = 12      /* any other failure inside the library */
} tarvolisk_result;

/* The library's version, "MAJOR.MINOR.PATCH" (static text). */
TARVOLISK_API const char* tarvolisk_version(void);

/* A short English description of a result code (static text; never NULL). */
TARVOLISK_API const char* tarvolisk_result_text(tarvolisk_result result);

/*
 * The exact decoded size of the stream src[0 .. src_size), and the check of
 * the whole stream without decoding it: the same streams are refused here, with
 * the same codes and offsets, as by the decoding calls (with no capacity).
 * Walks the tokens once without copying; reads only those bytes.
 * TARVOLISK_OK: *decoded_size is set. A refused stream: one of the stream
 * codes 1..4, and *error_offset (if error_offset is not NULL) is the offset
 * of the offending token in the stream. decoded_size must not be NULL.
 */
TARVOLISK_API tarvolisk_result tarvolisk_decoded_size(const void* src, size_t src_size,
                                                      size_t* decoded_size, size_t* error_offset);

/*
 * Checked decoding between buffers of any kind: reads only src[0 .. src_size),
 * writes only dst[0 .. dst_capacity). The buffers must not overlap.
 * The stream is checked as it is decoded, in one pass, and refused exactly as
 * tarvolisk_decoded_size refuses it; a sound stream whose decoded size exceeds
 * dst_capacity gives TARVOLISK_OUTPUT_TOO_LARGE (after a walk over the rest of
 * the stream: damage further on is reported as damage). On refusal the
 * contents of dst are unspecified. On TARVOLISK_OK, *decoded_size (must not be
 * NULL) is the number of bytes produced at dst; bytes of dst after them may
 * have been overwritten.
 * Cost: one pass, no scratch memory, no copy of the stream or the output; the
 * last few dozen tokens near the ends of the buffers are taken one at a time
 * with exact copies. Close to the trusted decoder's speed (the figures are in
 * the project's docs/performance.md).
 */
TARVOLISK_API tarvolisk_result tarvolisk_decode(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                                size_t* decoded_size, size_t* error_offset);

/*
 * Checked decoding as tarvolisk_decode, for callers that keep the slack
 * around their buffers (the Tarvolisk program's own buffers do): the same
 * single pass, no scratch memory.
 * The caller guarantees TARVOLISK_STREAM_FRONT_SLACK readable bytes before
 * src and TARVOLISK_STREAM_TAIL_SLACK readable bytes after src + src_size.
 * The decoded size plus TARVOLISK_OUTPUT_SLACK must fit in dst_capacity, or
 * the stream is refused with TARVOLISK_OUTPUT_TOO_LARGE (size the buffer with
 * tarvolisk_decoded_size first). The buffers, slack included, must not
 * overlap. Results, *error_offset and the contents of dst on refusal as for
 * tarvolisk_decode.
 */
TARVOLISK_API tarvolisk_result tarvolisk_decode_padded(const void* src, size_t src_size, void* dst,
                                                       size_t dst_capacity, size_t* decoded_size,
                                                       size_t* error_offset);

/*
 * The largest stream tarvolisk_compress can make of src_size bytes:
 * src_size + ceil(src_size / 7) (every literal run holds at most 7 bytes).
 * 0 when that does not fit in a size_t.
 */
TARVOLISK_API size_t tarvolisk_compress_bound(size_t src_size);

/*
 * Settings of a compression, kept for source compatibility: none of them
 * changes anything any more (the stream never depended on them). The match
 * search always takes the previous occurrence of each key from a sort of the
 * input (see the memory figures below); no B-tree is built. hashsize and
 * treesize are still checked as the program checks them (values outside the
 * ranges below give TARVOLISK_INVALID_ARGUMENT); btree and multipass, and
 * the values of the other two within range, change nothing.
 */
typedef struct tarvolisk_index_settings {
  int32_t hashsize;  /* 0..32 (program default 24); checked, otherwise unused */
  int32_t treesize;  /* >= 0 (program default 5120); checked, otherwise unused */
  int32_t multipass; /* unused */
  int32_t btree;     /* unused */
} tarvolisk_index_settings;

/* The program's built-in key-index settings. */
#define TARVOLISK_INDEX_SETTINGS_DEFAULT {24, 5120, 0, 0}

/*
 * Compresses src[0 .. src_size) into dst[0 .. dst_capacity), giving the same
 * stream as the Tarvolisk program. settings NULL means
 * TARVOLISK_INDEX_SETTINGS_DEFAULT. The buffers must not overlap.
 * TARVOLISK_OK: *compressed_size (must not be NULL) is the stream length and
 * only dst[0 .. *compressed_size) has been written. When dst_capacity is
 * below tarvolisk_compress_bound(src_size), the stream is made in a scratch
 * block and copied if it fits (else TARVOLISK_DESTINATION_TOO_SMALL).
 * Failures: TARVOLISK_INVALID_ARGUMENT (hashsize outside 0..32, negative
 * treesize) and TARVOLISK_OUT_OF_MEMORY (TARVOLISK_INDEX_POOL_FULL and
 * TARVOLISK_INDEX_TOO_DEEP are no longer returned); all working memory is
 * released before the call returns, whatever the result.
 *
 * Memory for the time of the call, in bytes per input byte (n = src_size),
 * besides src and dst themselves, below 4 GiB of input:
 *   - always: 2 (the input and its reversed copy), 12 of match chains, and
 *     8/7 for a scratch stream when dst_capacity is below the bound;
 *   - at most 13 for the previous occurrences (4 per position and 9 per
 *     class of equal keys, at most one class per position; fewer on inputs
 *     with repeats), and while they are built, before the chains are taken,
 *     at most 18 (the sort's 4 and 1 of prefix lengths on top). All
 *     included, src and dst too, the peak stays below 32 (about 30.3 at
 *     most); it grows linearly with the input and does not depend on the
 *     settings.
 * From 4 GiB of input on, positions are 64-bit: 24 of chains and at most 25
 * held (34 while building): about 54 per input byte all included.
 * Cost: a suffix sort and a class tree over the input, then the greedy pass.
 * Measured times and peaks: the project's docs/performance.md.
 */
TARVOLISK_API tarvolisk_result tarvolisk_compress(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                                  size_t* compressed_size,
                                                  const tarvolisk_index_settings* settings);

/*
 * Compression levels (tarvolisk_compress_level). All give streams of the same
 * format, decoded by the same calls; a level's stream depends only on the
 * input, the level and the decode weight (never on the thread, the processor
 * or the memory). Memory in bytes per input byte besides src and dst, below
 * 4 GiB of input:
 *   1..4  the fast parse: one hash table of 256 KiB (level 1) to
 *         1 MiB (level 4), nothing per input byte; tens of times faster than
 *         level 5, larger streams that decode slower;
 *   5     the default: the greedy pass over the match ladder, the stream of
 *         tarvolisk_compress and of the Tarvolisk program, byte for byte;
 *   6..9  the optimal parse: the stream with the least price, stream bytes +
 *         decode_weight x decode time (in units of the time of one common
 *         token, as fitted on the checked decoder), over the exact nearest
 *         occurrences of 7 (level 6) to 16 (levels 8 and 9) length classes;
 *         at most 44 per input byte (26 for the parse, and 18 for the
 *         previous occurrences while they are built: 13 after); slower than
 *         level 5. At the level's own weight, smaller streams than level 5
 *         that decode faster; a higher weight trades size for decoding speed.
 * Measured sizes and speeds: the project's docs/performance.md.
 * decode_weight: >= 0 and at most 64, or TARVOLISK_DECODE_WEIGHT_DEFAULT (any
 * negative value) for the level's own (0.5); 0 gives the smallest stream.
 * TARVOLISK_DECODE_WEIGHT_FASTEST (no weight, a value above 64) searches:
 * the fastest-decoding stream of the level found at fixed weights from 0 to
 * 64 (six parses) that is no larger than level 5's stream of the same input
 * (level 5's stream itself where none is); it compresses at about a sixth of
 * the level's speed, with at most 2 bytes per input byte above the level's
 * bound given above (level 5's stream, held beside the parses).
 * Levels 1 to 5 take no weight (it is checked, then ignored). No weight makes
 * a stream larger than tarvolisk_compress_bound, and at one level a lower
 * weight never gives a larger stream.
 */
#define TARVOLISK_LEVEL_MIN 1
#define TARVOLISK_LEVEL_DEFAULT 5
#define TARVOLISK_LEVEL_MAX 9
#define TARVOLISK_DECODE_WEIGHT_DEFAULT (-1.0)
#define TARVOLISK_DECODE_WEIGHT_SMALLEST 0.0
#define TARVOLISK_DECODE_WEIGHT_FASTEST 100.0

/*
 * Compresses src[0 .. src_size) into dst[0 .. dst_capacity) at a level
 * (TARVOLISK_LEVEL_MIN .. TARVOLISK_LEVEL_MAX; 0 means
 * TARVOLISK_LEVEL_DEFAULT) with a decode weight (see above). Level 5 is
 * tarvolisk_compress with its default settings. Buffers, results, the scratch
 * stream when dst_capacity is below the bound, and the release of all
 * working memory as for tarvolisk_compress; TARVOLISK_INVALID_ARGUMENT also
 * for a level outside 0..9 and a weight above 64 or not a number.
 */
TARVOLISK_API tarvolisk_result tarvolisk_compress_level(const void* src, size_t src_size, void* dst,
                                                        size_t dst_capacity, size_t* compressed_size, int level,
                                                        double decode_weight);

#ifdef __cplusplus
}
#endif

#endif /* TARVOLISK_H */
