// FindMatch: the sweep of the previous occurrences up to the current position,
// then the ladder.
#include <cstdio>
#include <cstring>
#include <memory>

#include "matchfinder/ladder.h"
#include "matchfinder/match_chains.h"
#include "matchfinder/match_finder.h"
#include "matchfinder/previous_source.h"
#include "platform/platform.h"
#include "util/number_format.h"
#include "util/reporter.h"

namespace tarvolisk {

namespace {

// The gates that have chains, in key-size indices, and their chain numbers.
constexpr int kChains = 3;
constexpr GateKey kChainGate[kChains] = {K18, K36, K64};
constexpr int chain_of(GateKey g) { return g == K18 ? 0 : g == K36 ? 1 : g == K64 ? 2 : -1; }

// Links stored as position + 1 (0 = none), 32-bit while the input allows.
struct Chains {
  bool wide = false;
  bool active = false;
  bool refused = false;  // memory was refused (or scans were asked for): scan instead
  void* links[kChains] = {};

  uint64_t get(int c, uint64_t p) const {
    return wide ? static_cast<const uint64_t*>(links[c])[p] : static_cast<const uint32_t*>(links[c])[p];
  }
  void set(int c, uint64_t p, uint64_t v) {
    if (wide) static_cast<uint64_t*>(links[c])[p] = v;
    else static_cast<uint32_t*>(links[c])[p] = static_cast<uint32_t>(v);
  }
};

// A stretch [lo, hi) of the input known to hold one byte value only: the
// last one a chain walk measured, as the same long runs come up again and
// again.
struct Run {
  const uint8_t* lo = nullptr;
  const uint8_t* hi = nullptr;
  uint8_t value = 0;
};

// The sweep runs ahead of the current position in blocks of kBlock
// positions. The results for a position do not depend on how far ahead the
// sweep has gone (they are the nearest occurrences before that position), so
// they are kept here until the position comes up.
constexpr uint64_t kBlock = 8192;

struct SweptBlock {
  const uint8_t* begin = nullptr;  // first position of the block
  uint64_t count = 0;              // positions swept from begin on
  const uint8_t* previous[kKeySizeCount][kBlock];
};

// One position's search context.
struct Position {
  const uint8_t* window_start;
  const uint8_t* cur;
  const uint8_t* source;
  const uint8_t* reversed;
  uint64_t sourcesize;
  uint64_t index;  // cur - source
};

}  // namespace

struct MatchFinder::Impl {
  PreviousOccurrenceSource& answers;
  Reporter& reporter;
  const SearchMode match_search_mode;
  const uint8_t* const source;
  const uint8_t* const reversed;
  const uint64_t sourcesize;
  int32_t keysizes[kKeySizeCount];
  RunState run_state;
  Chains chains;
  Run known_run;
  SweptBlock swept;  // 640 KiB

  Impl(PreviousOccurrenceSource& answers_, Reporter& reporter_, SearchMode mode, const uint8_t* source_,
       const uint8_t* reversed_, uint64_t sourcesize_, const int32_t keysizes_[kKeySizeCount])
      : answers(answers_), reporter(reporter_), match_search_mode(mode), source(source_), reversed(reversed_),
        sourcesize(sourcesize_) {
    std::memcpy(keysizes, keysizes_, sizeof keysizes);
  }
  ~Impl() { free_chains(); }

  void free_chains();
  void prepare_chains();
  void link_position(uint64_t at, const uint8_t* const previous[kKeySizeCount]);
  void sweep_through(const uint8_t* cur, const uint8_t* previous[kKeySizeCount]);
  uint64_t run_start(const Position& at, uint64_t p, uint8_t value);
  uint64_t walk_chain(const Position& at, int chain, int gate_bytes, uint64_t window, int32_t length);
  uint64_t search_window(const Position& at, GateKey gate, uint64_t window, int32_t length);
  MatchResult find(const uint8_t* window_start, const uint8_t* cur);
};

void MatchFinder::Impl::free_chains() {
  for (void*& l : chains.links) {
    platform::free_zeroed(l);
    l = nullptr;
  }
  chains.active = false;
}

// Sets the chains up for this input, once.
void MatchFinder::Impl::prepare_chains() {
  if (chains.active || chains.refused) return;
  const uint64_t size = sourcesize;
  if (match_search_mode == SearchMode::scan) {
    chains.refused = true;
    return;
  }
  chains.wide = size >= UINT32_MAX;
  const uint64_t bytes = (size + 1) * (chains.wide ? 8 : 4);
  for (void*& l : chains.links) {
    l = platform::alloc_zeroed(bytes);
    if (!l) {
      free_chains();
      chains.refused = true;
      NumberText t;
      if (reporter.active())
        reporter.print("Tarvolisk: No memory for the match chains (%s MB); searching the windows instead.\n",
                       format_plain((bytes * kChains) >> 20, t));
      return;
    }
  }
  chains.active = true;
}

// Links position `at` into the chains from its sweep results.
void MatchFinder::Impl::link_position(uint64_t at, const uint8_t* const previous[kKeySizeCount]) {
  if (!chains.active) return;
  for (int c = 0; c < kChains; ++c) {
    const uint8_t* q = previous[kChainGate[c]];
    chains.set(c, at, q ? static_cast<uint64_t>(q - source) + 1 : 0);
  }
}

// Makes sure every position up to cur is swept and leaves cur's results.
void MatchFinder::Impl::sweep_through(const uint8_t* cur, const uint8_t* previous[kKeySizeCount]) {
  if (swept.begin == nullptr) swept.begin = source;
  while (swept.begin + swept.count <= cur) {
    const uint8_t* first = swept.begin + swept.count;
    const uint64_t left = sourcesize - static_cast<uint64_t>(first - source);
    const uint64_t count = left < kBlock ? left : kBlock;
    const uint64_t at = static_cast<uint64_t>(first - source);
    uint64_t found[kKeySizeCount];
    const uint8_t* row[kKeySizeCount];
    for (uint64_t j = 0; j < count; ++j) {
      // A position's deepest data 24 positions ahead, the next step up 12 ahead.
      if (j + 24 < count) answers.prefetch(at + j + 24);
      if (j + 12 < count) answers.prefetch(at + j + 12, 1);
      answers.sweep(at + j, found);
      for (int k = 0; k < kKeySizeCount; ++k) {
        row[k] = found[k] != 0 ? source + (found[k] - 1) : nullptr;
        swept.previous[k][j] = row[k];
      }
      link_position(at + j, row);
    }
    swept.begin = first;
    swept.count = count;
  }
  const uint64_t j = static_cast<uint64_t>(cur - swept.begin);
  for (int k = 0; k < kKeySizeCount; ++k) previous[k] = swept.previous[k][j];
}

namespace {

uint64_t lower_bound_offset(const Position& at, uint64_t window) {
  // lo(W) = max(window start, cur - (W - 1)), as a distance back from cur.
  const uint64_t to_start = static_cast<uint64_t>(at.cur - at.window_start);
  return to_start < window - 1 ? to_start : window - 1;
}

// The nearest distance D >= T at which the T bytes at cur occur inside the window,
// or 0: a search of the reversed copy from the byte before cur backwards.
uint64_t scan_window(const Position& at, uint64_t window, int32_t length) {
  const uint64_t h = lower_bound_offset(at, window);
  const uint8_t* haystack = at.reversed + (at.sourcesize - at.index);
  const uint8_t* needle = at.reversed + (at.sourcesize - at.index - static_cast<uint64_t>(length));
  const uint8_t* found = FindSubstring(haystack, needle, h, static_cast<uint64_t>(length));
  if (!found) return 0;
  return static_cast<uint64_t>(found - haystack) + static_cast<uint64_t>(length);
}

}  // namespace

// First position of the run of `value` that holds position p.
uint64_t MatchFinder::Impl::run_start(const Position& at, uint64_t p, uint8_t value) {
  const uint8_t* q = at.source + p;
  if (known_run.hi != nullptr && known_run.value == value && known_run.lo <= q && q < known_run.hi)
    return static_cast<uint64_t>(known_run.lo - at.source);
  const uint64_t pattern = 0x0101010101010101ull * value;
  const uint8_t* s = q;
  while (s - at.source >= 8) {
    uint64_t word;
    std::memcpy(&word, s - 8, sizeof word);
    if (word != pattern) break;
    s -= 8;
  }
  while (s > at.source && s[-1] == value) --s;
  known_run = Run{s, q + 1, value};
  return static_cast<uint64_t>(s - at.source);
}

// The same answer from the gate key's chain: candidates nearest first, each
// already holding the gate's bytes, confirmed over the rest of the T bytes.
//
// Long runs of one byte value (zero padding, say) would make such a walk visit
// every position of every earlier run. When the T bytes at cur begin with
// `lead` copies of a value v (gate <= lead < T) followed by another byte, a
// candidate p inside an earlier run of v from rs to e (exclusive) can only
// match if the run ends exactly lead bytes after it. So after p fails, of all
// the candidates from rs up to p only e - lead is left to compare; the walk
// then goes on before rs.
uint64_t MatchFinder::Impl::walk_chain(const Position& at, int chain, int gate_bytes, uint64_t window,
                                       int32_t length) {
  const uint64_t t = static_cast<uint64_t>(length);
  const uint64_t reach = lower_bound_offset(at, window);
  if (reach < t) return 0;
  const uint64_t lowest = at.index - reach;  // lowest start position inside the window
  const size_t gate = static_cast<size_t>(gate_bytes);
  const uint8_t* here = at.cur + gate;
  const size_t rest = static_cast<size_t>(t) - gate;
  const uint8_t value = at.cur[0];
  size_t lead = 1;
  while (lead < t && at.cur[lead] == value) ++lead;
  const bool runs = lead < t && lead >= gate;
  uint64_t link = chains.get(chain, at.index);
  while (link != 0) {
    uint64_t p = link - 1;
    if (p < lowest) return 0;
    if (at.index - p >= t) {
      if (std::memcmp(at.source + p + gate, here, rest) == 0) return at.index - p;
      if (runs) {
        // p holds the gate key, so its first gate bytes are v; where does its run end?
        const uint8_t* q = at.source + p;
        size_t e = gate;
        while (e <= lead && q[e] == value) ++e;
        const uint64_t rs = run_start(at, p, value);
        if (e <= lead && p + e >= lead + rs) {
          const uint64_t only = p + e - lead;  // the run ends at p + e: the one candidate left
          if (only >= lowest && std::memcmp(at.source + only + gate, here, rest) == 0) return at.index - only;
        }
        p = rs;
      }
    }
    link = chains.get(chain, p);
  }
  return 0;
}

uint64_t MatchFinder::Impl::search_window(const Position& at, GateKey gate, uint64_t window, int32_t length) {
  const int chain = chain_of(gate);
  if (chain >= 0 && chains.active) return walk_chain(at, chain, keysizes[gate], window, length);
  return scan_window(at, window, length);
}

MatchResult MatchFinder::Impl::find(const uint8_t* window_start, const uint8_t* cur) {
  prepare_chains();
  MatchResult result;
  const uint8_t* previous[kKeySizeCount] = {};
  sweep_through(cur, previous);
  run_state.indexcursor = cur + 1;

  const Position at{window_start, cur, source, reversed, sourcesize, static_cast<uint64_t>(cur - source)};

  // The 128-byte pre-search guards the four longest attempts and gives row 10 its answer.
  uint64_t presearch = 0;
  if (previous[K64]) presearch = search_window(at, K64, kW1TB, kPresearchLength);

  for (const LadderRow& row : kLadder) {
    const uint8_t* gate = previous[row.gate];
    if (!gate) continue;
    uint64_t distance = 0;
    switch (row.form) {
      case RowForm::presearch:
        if (presearch == 0) continue;
        distance = row.length == kPresearchLength ? presearch : search_window(at, row.gate, row.window, row.length);
        break;
      case RowForm::search:
        distance = search_window(at, row.gate, row.window, row.length);
        break;
      case RowForm::direct: {
        const uint64_t back = static_cast<uint64_t>(cur - gate);
        if (back > lower_bound_offset(at, row.window)) continue;  // outside the window, as is every older one
        distance =
            back >= static_cast<uint64_t>(row.length) ? back : search_window(at, row.gate, row.window, row.length);
        break;
      }
    }
    if (distance == 0) continue;
    result.length = row.length;
    result.token = (distance << row.shift) | row.low;
    result.sizecode = row.sizecode;
    result.repeats = row.repeats;
    return result;
  }
  return result;
}

MatchFinder::MatchFinder(const uint8_t* source, const uint8_t* reversed, uint64_t sourcesize,
                         const int32_t keysizes[kKeySizeCount], PreviousOccurrenceSource& answers,
                         Reporter& reporter, SearchMode mode)
    : impl_(std::make_unique<Impl>(answers, reporter, mode, source, reversed, sourcesize, keysizes)) {
  impl_->run_state.indexcursor = source;
  impl_->run_state.starttime = platform::wall_seconds();
}

MatchFinder::~MatchFinder() = default;

MatchResult MatchFinder::FindMatch(const uint8_t* window_start, const uint8_t* cur) {
  return impl_->find(window_start, cur);
}

const RunState& MatchFinder::state() const { return impl_->run_state; }
const uint8_t* MatchFinder::source() const { return impl_->source; }
const uint8_t* MatchFinder::reversed() const { return impl_->reversed; }
uint64_t MatchFinder::sourcesize() const { return impl_->sourcesize; }

void reverse_copy(uint8_t* reversed, const uint8_t* input, uint64_t len) {
  // Two bytes per step from the front of the copy, the back of the input.
  uint64_t k = 0;
  for (; k + 1 < len; k += 2) {
    reversed[k] = input[len - 1 - k];
    reversed[k + 1] = input[len - 2 - k];
  }
  if (k < len) reversed[k] = input[len - 1 - k];
}

}  // namespace tarvolisk
