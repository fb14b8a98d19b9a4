// FindMatch: the index sweep up to the current position, then the ladder.
#include <cstdio>
#include <cstring>

#include "driver/run_settings.h"
#include "keyindex/key_tree.h"
#include "matchfinder/ladder.h"
#include "matchfinder/match_chains.h"
#include "matchfinder/match_finder.h"
#include "matchfinder/previous_occurrences.h"
#include "platform/platform.h"
#include "util/number_format.h"

namespace tarvolisk {

SearchMode match_search_mode = SearchMode::automatic;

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

Chains chains;

// The sweep's answers without the key index, when set.
PreviousOccurrences* lean_answers = nullptr;

// A stretch [lo, hi) of the input known to hold one byte value only: the
// last one a chain walk measured, as the same long runs come up again and
// again. It holds for the input of one index build only.
struct Run {
  uint64_t generation = 0;
  const uint8_t* lo = nullptr;
  const uint8_t* hi = nullptr;
  uint8_t value = 0;
};
Run known_run;

void free_chains() {
  for (void*& l : chains.links) {
    platform::free_zeroed(l);
    l = nullptr;
  }
  chains.active = false;
}

// Sets the chains up for this input, once per input.
void prepare_chains(const uint8_t* source, uint64_t size) {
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
      if (!run_reporting.quiet)
        std::printf("Tarvolisk: No memory for the match chains (%s MB); searching the windows instead.\n",
                    format_plain((bytes * kChains) >> 20, t));
      return;
    }
  }
  chains.active = true;
}

constexpr long kPrefetchFar = 32;
constexpr long kPrefetchNear = 16;

// Links position `at` into the chains from its sweep results.
void link_position(uint64_t at, const uint8_t* source, const uint8_t* const previous[kKeySizeCount]) {
  if (!chains.active) return;
  for (int c = 0; c < kChains; ++c) {
    const uint8_t* q = previous[kChainGate[c]];
    chains.set(c, at, q ? static_cast<uint64_t>(q - source) + 1 : 0);
  }
}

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

SweptBlock swept;

bool sweeps_in_blocks() {
  const bool index_in_memory =
      key_index.roots.entries != nullptr && key_index.pool.treetype == kTreeTypeInternal;
  return (lean_answers != nullptr || index_in_memory) && match_search_mode != SearchMode::scan;
}

// One position's answers from the previous-occurrence source.
void sweep_lean(const uint8_t* p, const uint8_t* source, const uint8_t* previous[kKeySizeCount]) {
  uint64_t answers[kKeySizeCount];
  lean_answers->sweep(static_cast<uint64_t>(p - source), answers);
  for (int k = 0; k < kKeySizeCount; ++k) previous[k] = answers[k] != 0 ? source + (answers[k] - 1) : nullptr;
}

// Makes sure every position up to cur is swept and leaves cur's results.
void sweep_blocks_through(const uint8_t* cur, const uint8_t* source, const uint8_t* end,
                          const uint8_t* previous[kKeySizeCount]) {
  const uint8_t* from = run_state.indexcursor;
  const bool current = swept.generation == key_index.generation && swept.answers == lean_answers &&
                       swept.source == source && swept.begin != nullptr && from >= swept.begin &&
                       from <= swept.begin + swept.count;
  if (!current) {
    swept.generation = key_index.generation;
    swept.answers = lean_answers;
    swept.source = source;
    swept.begin = from;
    swept.count = 0;
  }
  while (swept.begin + swept.count <= cur) {
    const uint8_t* first = swept.begin + swept.count;
    const uint64_t left = static_cast<uint64_t>(end - first);
    const uint64_t count = left < kBlock ? left : kBlock;
    if (lean_answers != nullptr) {
      const uint8_t* row[kKeySizeCount];
      const uint64_t at = static_cast<uint64_t>(first - source);
      for (uint64_t j = 0; j < count; ++j) {
        // A position's deepest node 24 positions ahead, its parent 12 ahead.
        if (j + 24 < count) lean_answers->prefetch(at + j + 24);
        if (j + 12 < count) lean_answers->prefetch(at + j + 12, 1);
        sweep_lean(first + j, source, row);
        for (int k = 0; k < kKeySizeCount; ++k) swept.previous[k][j] = row[k];
      }
    } else {
      for (int k = 0; k < kKeySizeCount; ++k) sweep_block(k, first, count, end, swept.previous[k]);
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
}

// One position's search context.
struct Position {
  const uint8_t* window_start;
  const uint8_t* cur;
  const uint8_t* source;
  const uint8_t* reversed;
  uint64_t sourcesize;
  uint64_t index;  // cur - source
};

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

// First position of the run of `value` that holds position p.
uint64_t run_start(const Position& at, uint64_t p, uint8_t value) {
  const uint8_t* q = at.source + p;
  if (known_run.generation == key_index.generation && known_run.value == value && known_run.lo <= q &&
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
  known_run = Run{key_index.generation, s, q + 1, value};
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
uint64_t walk_chain(const Position& at, int chain, int gate_bytes, uint64_t window, int32_t length) {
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

uint64_t search_window(const Position& at, GateKey gate, uint64_t window, int32_t length) {
  const int chain = chain_of(gate);
  if (chain >= 0 && chains.active) return walk_chain(at, chain, run_settings.keysizes[gate], window, length);
  return scan_window(at, window, length);
}

}  // namespace

void release_match_chains() {
  free_chains();
  chains = Chains{};
  known_run = Run{};
  swept.begin = nullptr;
  swept.count = 0;
}

void use_previous_occurrences(PreviousOccurrences* answers) {
  // Nothing swept or measured before holds for the answers of another source.
  lean_answers = answers;
  swept.begin = nullptr;
  swept.count = 0;
  known_run = Run{};
}

MatchResult FindMatch(const uint8_t* window_start, const uint8_t* cur, const uint8_t* source, const uint8_t* reversed,
                      uint64_t sourcesize) {
  prepare_chains(source, sourcesize);
  MatchResult result;
  const uint8_t* end = source + sourcesize;
  const uint8_t* previous[kKeySizeCount] = {};
  if (sweeps_in_blocks()) {
    sweep_blocks_through(cur, source, end, previous);
  } else {
    for (const uint8_t* p = run_state.indexcursor; p <= cur; ++p) {
      if (lean_answers != nullptr) {
        sweep_lean(p, source, previous);
        link_position(static_cast<uint64_t>(p - source), source, previous);
        continue;
      }
      // Every position is swept in order, so the lookups ahead can be started now:
      // root entries 32 positions ahead, root nodes 16 ahead.
      if (end - p > kPrefetchFar) {
        prefetch_sweep(p + kPrefetchFar, end, false);
        prefetch_sweep(p + kPrefetchNear, end, true);
      }
      sweep_position(p, end, previous);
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

}  // namespace tarvolisk
