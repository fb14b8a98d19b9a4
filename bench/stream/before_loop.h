// The decoders of earlier revisions, built beside the current one for
// before/after figures in one process: configure with
// -DTARVOLISK_BENCH_BEFORE=<git revision>[;<git revision>] and
// bench/stream/CMakeLists.txt takes those revisions' stream/ sources out of git
// and compiles them with the namespace tarvolisk renamed to tarvolisk_before0
// and tarvolisk_before1, each with before_adapter.cpp, which gives both
// generations of the entry points these shapes (level: a FastLevel as int;
// the checked call gives 0 for a refused stream).
#pragma once

#include <cstdint>

#define TARVOLISK_BEFORE_DECLARE(ns)                                                                        \
  namespace ns::stream {                                                                                   \
  uint64_t bench_trusted_at(int level, uint8_t* output, const uint8_t* stream, uint64_t length);           \
  uint64_t bench_checked_at(int level, uint8_t* output, uint64_t capacity, const uint8_t* stream,          \
                            uint64_t length);                                                              \
  }

#ifdef TARVOLISK_BENCH_BEFORE0
TARVOLISK_BEFORE_DECLARE(tarvolisk_before0)
#endif
#ifdef TARVOLISK_BENCH_BEFORE1
TARVOLISK_BEFORE_DECLARE(tarvolisk_before1)
#endif
