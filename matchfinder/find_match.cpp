// FindMatch: the index sweep up to the current position, then the ladder.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "keyindex/key_tree.h"
#include "matchfinder/ladder.h"
#include "matchfinder/match_chains.h"
#include "matchfinder/match_finder.h"
#include "matchfinder/previous_occurrences.h"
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
  const uint8_t* source = nullptr;
  uint64_t size = 0;
  bool wide = false;
  bool active = false;
  bool refused = false;  // memory was refused for this input: scan instead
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
// again. It holds for the input of one index build only.
struct Run {
  uint64_t generation = 0;
  const uint8_t* lo = nullptr;
  const uint8_t* hi = nullptr;
  uint8_t value = 0;
};

constexpr long kPrefetchFar = 32;
constexpr long kPrefetchNear = 16;

// In memory, the sweep runs ahead of the current position in blocks of
// kBlock positions, one key size after another. The results for a position
// do not depend on how far ahead the sweep has gone (they are what the keys'
// lastseen held before that position), so they are kept here until the
// position comes up. Through a swap file the sweep stays position by
// position, touching only the positions searched so far.
constexpr uint64_t kBlock = 8192;

struct SweptBlock {
  uint64_t generation = 0;
  const PreviousOccurrences* answers = nullptr;  // or the key index
  const uint8_t* source = nullptr;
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
  KeyIndex& index;
  Reporter& reporter;
  const SearchMode match_search_mode;
  const uint8_t* const source;
  const uint8_t* const reversed;
  const uint64_t sourcesize;
  RunState run_state;
  Chains chains;
  Run known_run;
  SweptBlock swept;  // 640 KiB
  // The sweep's answers without the key index, when taken from them.
  std::unique_ptr<PreviousOccurrences> answers;

  Impl(KeyIndex& index_, Reporter& reporter_, SearchMode mode, const uint8_t* source_, const uint8_t* reversed_,
       uint64_t sourcesize_)
      : index(index_), reporter(reporter_), match_search_mode(mode), source(source_), reversed(reversed_),
        sourcesize(sourcesize_) {}
  ~Impl() { free_chains(); }

  void free_chains();
  void prepare_chains(const uint8_t* source, uint64_t size);
  void link_position(uint64_t at, const uint8_t* source, const uint8_t* const previous[kKeySizeCount]);
  bool sweeps_in_blocks() const;
  void sweep_answers(const uint8_t* p, const uint8_t* previous[kKeySizeCount]);
  RunStatus sweep_blocks_through(const uint8_t* cur, const uint8_t* source, const uint8_t* end,
                                 const uint8_t* previous[kKeySizeCount]);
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

// Sets the chains up for this input, once per input.
void MatchFinder::Impl::prepare_chains(const uint8_t* source, uint64_t size) {
  if (chains.source == source && chains.size == size && (chains.active || chains.refused)) return;
  free_chains();
  known_run = Run{};
  chains.source = source;
  chains.size = size;
  chains.refused = false;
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
void MatchFinder::Impl::link_position(uint64_t at, const uint8_t* source,
                                      const uint8_t* const previous[kKeySizeCount]) {
  if (!chains.active) return;
  for (int c = 0; c < kChains; ++c) {
    const uint8_t* q = previous[kChainGate[c]];
    chains.set(c, at, q ? static_cast<uint64_t>(q - source) + 1 : 0);
  }
}

bool MatchFinder::Impl::sweeps_in_blocks() const {
  const bool index_in_memory = index.roots.entries != nullptr && index.pool.treetype == kTreeTypeInternal;
  return (answers != nullptr || index_in_memory) && match_search_mode != SearchMode::scan;
}

// One position's answers from the previous-occurrence source.
void MatchFinder::Impl::sweep_answers(const uint8_t* p, const uint8_t* previous[kKeySizeCount]) {
  uint64_t found[kKeySizeCount];
  answers->sweep(static_cast<uint64_t>(p - source), found);
  for (int k = 0; k < kKeySizeCount; ++k) previous[k] = found[k] != 0 ? source + (found[k] - 1) : nullptr;
}

// Makes sure every position up to cur is swept and leaves cur's results.
RunStatus MatchFinder::Impl::sweep_blocks_through(const uint8_t* cur, const uint8_t* source, const uint8_t* end,
                                                  const uint8_t* previous[kKeySizeCount]) {
  const uint8_t* from = run_state.indexcursor;
  const bool current = swept.generation == index.generation && swept.answers == answers.get() &&
                       swept.source == source && swept.begin != nullptr && from >= swept.begin &&
                       from <= swept.begin + swept.count;
  if (!current) {
    swept.generation = index.generation;
    swept.answers = answers.get();
    swept.source = source;
    swept.begin = from;
    swept.count = 0;
  }
  while (swept.begin + swept.count <= cur) {
    const uint8_t* first = swept.begin + swept.count;
    const uint64_t left = static_cast<uint64_t>(end - first);
    const uint64_t count = left < kBlock ? left : kBlock;
    if (answers != nullptr) {
      const uint8_t* row[kKeySizeCount];
      const uint64_t at = static_cast<uint64_t>(first - source);
      for (uint64_t j = 0; j < count; ++j) {
        // A position's deepest node 24 positions ahead, its parent 12 ahead.
        if (j + 24 < count) answers->prefetch(at + j + 24);
        if (j + 12 < count) answers->prefetch(at + j + 12, 1);
        sweep_answers(first + j, row);
        for (int k = 0; k < kKeySizeCount; ++k) swept.previous[k][j] = row[k];
      }
    } else {
      for (int k = 0; k < kKeySizeCount; ++k)
        TARVOLISK_TRY(sweep_block(index, k, first, count, end, swept.previous[k]));
    }
    swept.begin = first;
    swept.count = count;
    if (chains.active) {
      const uint8_t* row[kKeySizeCount];
      for (uint64_t j = 0; j < count; ++j) {
        for (int k = 0; k < kKeySizeCount; ++k) row[k] = swept.previous[k][j];
        link_position(static_cast<uint64_t>(first - source) + j, source, row);
      }
    }
  }
  const uint64_t j = static_cast<uint64_t>(cur - swept.begin);
  for (int k = 0; k < kKeySizeCount; ++k) previous[k] = swept.previous[k][j];
  return run_ok();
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
  if (known_run.generation == index.generation && known_run.value == value && known_run.lo <= q &&
      q < known_run.hi)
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
  known_run = Run{index.generation, s, q + 1, value};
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
  if (chain >= 0 && chains.active) return walk_chain(at, chain, index.keysizes[gate], window, length);
  return scan_window(at, window, length);
}

MatchResult MatchFinder::Impl::find(const uint8_t* window_start, const uint8_t* cur) {
  prepare_chains(source, sourcesize);
  MatchResult result;
  const uint8_t* end = source + sourcesize;
  const uint8_t* previous[kKeySizeCount] = {};
  if (sweeps_in_blocks()) {
    result.status = sweep_blocks_through(cur, source, end, previous);
    if (!result.status.ok()) return result;
  } else {
    for (const uint8_t* p = run_state.indexcursor; p <= cur; ++p) {
      if (answers != nullptr) {
        sweep_answers(p, previous);
        link_position(static_cast<uint64_t>(p - source), source, previous);
        continue;
      }
      // Every position is swept in order, so the lookups ahead can be started now:
      // root entries 32 positions ahead, root nodes 16 ahead.
      if (end - p > kPrefetchFar) {
        prefetch_sweep(index, p + kPrefetchFar, end, false);
        prefetch_sweep(index, p + kPrefetchNear, end, true);
      }
      result.status = sweep_position(index, p, end, previous);
      if (!result.status.ok()) return result;
      link_position(static_cast<uint64_t>(p - source), source, previous);
    }
  }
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

MatchFinder::MatchFinder(KeyIndex& index, const uint8_t* source, const uint8_t* reversed, uint64_t sourcesize,
                         Reporter& reporter, SearchMode mode)
    : impl_(std::make_unique<Impl>(index, reporter, mode, source, reversed, sourcesize)) {
  impl_->run_state.indexcursor = source;
  impl_->run_state.starttime = platform::wall_seconds();
}

MatchFinder::~MatchFinder() = default;

MatchResult MatchFinder::FindMatch(const uint8_t* window_start, const uint8_t* cur) {
  return impl_->find(window_start, cur);
}

bool MatchFinder::use_previous_occurrences() {
  Impl& f = *impl_;
  if (f.answers != nullptr) return true;
  if (f.run_state.indexcursor != f.source) return false;  // positions were swept already
  std::unique_ptr<PreviousOccurrences> made(new (std::nothrow) PreviousOccurrences);
  if (!made || !made->build(f.source, f.sourcesize, f.index.keysizes, kKeySizeCount)) return false;
  // Nothing swept or measured before holds for the answers of another source.
  f.answers = std::move(made);
  f.swept.begin = nullptr;
  f.swept.count = 0;
  f.known_run = Run{};
  return true;
}

const PreviousOccurrences* MatchFinder::previous_occurrences() const { return impl_->answers.get(); }

const RunState& MatchFinder::state() const { return impl_->run_state; }
const uint8_t* MatchFinder::source() const { return impl_->source; }
const uint8_t* MatchFinder::reversed() const { return impl_->reversed; }
uint64_t MatchFinder::sourcesize() const { return impl_->sourcesize; }

}  // namespace tarvolisk
