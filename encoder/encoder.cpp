// The greedy pass: at each position the match finder's answer is taken as it is,
// or the byte joins the open literal run.
#include "encoder/encoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoder/progress.h"
#include "matchfinder/match_finder.h"
#include "stream/token_format.h"
#include "stream/token_table.h"
#include "util/reporter.h"

namespace tarvolisk {

namespace {

// The last positions are never searched: every needle and key of a searched
// position must lie inside the input.
constexpr uint64_t kUnsearchedTail = 705;
constexpr uint64_t kWindowReach = (uint64_t{1} << 40) - 1;
constexpr uint64_t kProgressStep = 65536;

void count_match(const MatchResult& m, int32_t size, EncoderCounters& c) {
  if (size == 1 && m.length == 4) {
    c.tiny_matches += 1;
    return;
  }
  if (m.length == 16) c.matches16 += 1;
  else if (m.length == 24) c.matches24 += 1;
  else if (m.length == 48) c.matches48 += 1;
  else if (m.length >= 128) c.matches128plus += 1;
  if (size == 6) c.six_byte_matches += 1;
}

}  // namespace

uint64_t encode(uint8_t* dst, MatchFinder& finder, Reporter& reporter) {
  const uint8_t* const src = finder.source();
  const uint64_t len = finder.sourcesize();
  // A silent reporter: no progress lines, no ratio graph, no counters.
  const bool report = reporter.active();
  Progress progress;
  progress.reporter = &reporter;
  progress.starttime = finder.state().starttime;

  EncoderCounters counters;
  uint64_t pos = 0;
  uint64_t out_len = 0;
  int run_len = 0;
  uint8_t* run_header = nullptr;
  const uint8_t* window_start = src;

  while (pos < len) {
    MatchResult m;
    if (pos + kUnsearchedTail < len) m = finder.FindMatch(window_start, src + pos);
    if (m.length > 0) {
      int32_t size = m.sizecode;
      int prefix = -1;
      if (size > kSizecodePrefix93) {
        size -= kSizecodePrefix93;
        prefix = stream::kMatch64Byte;
      }
      if (size > kSizecodePrefix03) {
        size -= kSizecodePrefix03;
        prefix = stream::kMatch18or28Byte;
      }
      count_match(m, size, counters);

      if (run_len > 0) {
        *run_header = stream::literal_run_header(static_cast<unsigned>(run_len));
        run_len = 0;
      }
      uint8_t token[8];
      for (int i = 0; i < 8; ++i) token[i] = static_cast<uint8_t>(m.token >> (8 * i));
      uint8_t* out = dst + out_len;
      if (prefix >= 0) {
        *out++ = static_cast<uint8_t>(prefix);
        std::memcpy(out, token, static_cast<size_t>(size - 1));
        out += size - 1;
      } else {
        std::memcpy(out, token, static_cast<size_t>(size));
        out += size;
      }
      std::memset(out, stream::kRepeatMarker, static_cast<size_t>(m.repeats));
      out_len += static_cast<uint64_t>(size) + static_cast<uint64_t>(m.repeats);
      const uint64_t before = pos;
      pos += static_cast<uint64_t>(m.length);
      if ((pos & (kProgressStep - 1)) < (before & (kProgressStep - 1)))
        if (report) progress_step(progress, pos, out_len, len, counters);
    } else {
      if (run_len == 0) {
        run_header = dst + out_len;
        out_len += 1;
      } else if (run_len == stream::kMaxLiteralRun) {
        counters.full_runs += 1;
        *run_header = stream::literal_run_header(stream::kMaxLiteralRun);
        run_header = dst + out_len;
        out_len += 1;
        run_len = 0;
      }
      dst[out_len++] = src[pos++];
      run_len += 1;
      if (report && (pos & (kProgressStep - 1)) == 0) progress_step(progress, pos, out_len, len, counters);
    }
    if (pos >= kWindowReach) window_start = src + pos - kWindowReach;
  }
  if (run_len > 0) *run_header = stream::literal_run_header(static_cast<unsigned>(run_len));

  if (!report) return out_len;
  progress_final(progress, pos, out_len, len, counters);
  reporter.print("NumberOfFullLiterals (lower-the-better): %d\n", counters.full_runs);
  reporter.print("Pelto_HEURISTIC_APPLIED_thrice_back-to-back: %d\n", 0);
  reporter.print("NumberOf(Tiny)Matches[Micro]Window (%d)[%dB]: %d\n", 4, 16, counters.tiny_matches);
  reporter.print("NumberOfMatches[Tolvar]Window [128GB window]: %d\n", counters.six_byte_matches);
  // The line goes in whole; one that cannot be written whole is left out. The
  // graph is a by-product: the run goes on without it.
  if (!reporter.record_ratio_graph(progress.line))
    reporter.print("Tarvolisk: Can't write '%s' file; this run's line is left out.\n", kRatioGraphName);
  return out_len;
}

}  // namespace tarvolisk
