// FindMatch: the index sweep up to the current position, then the ladder.
#include "driver/run_settings.h"
#include "keyindex/key_tree.h"
#include "matchfinder/ladder.h"
#include "matchfinder/match_finder.h"

namespace tarvolisk {

namespace {

// One position's search context.
struct Position {
  const uint8_t* window_start;
  const uint8_t* cur;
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
uint64_t search_window(const Position& at, uint64_t window, int32_t length) {
  const uint64_t h = lower_bound_offset(at, window);
  const uint8_t* haystack = at.reversed + (at.sourcesize - at.index);
  const uint8_t* needle = at.reversed + (at.sourcesize - at.index - static_cast<uint64_t>(length));
  const uint8_t* found = FindSubstring(haystack, needle, h, static_cast<uint64_t>(length));
  if (!found) return 0;
  return static_cast<uint64_t>(found - haystack) + static_cast<uint64_t>(length);
}

}  // namespace

MatchResult FindMatch(const uint8_t* window_start, const uint8_t* cur, const uint8_t* source, const uint8_t* reversed,
                      uint64_t sourcesize) {
  MatchResult result;
  const uint8_t* end = source + sourcesize;
  const uint8_t* previous[kKeySizeCount] = {};
  for (const uint8_t* p = run_state.indexcursor; p <= cur; ++p) sweep_position(p, end, previous);
  run_state.indexcursor = cur + 1;

  const Position at{window_start, cur, reversed, sourcesize, static_cast<uint64_t>(cur - source)};

  // The 128-byte pre-search guards the four longest attempts and gives row 10 its answer.
  uint64_t presearch = 0;
  if (previous[K64]) presearch = search_window(at, kW1TB, kPresearchLength);

  for (const LadderRow& row : kLadder) {
    const uint8_t* gate = previous[row.gate];
    if (!gate) continue;
    uint64_t distance = 0;
    switch (row.form) {
      case RowForm::presearch:
        if (presearch == 0) continue;
        distance = row.length == kPresearchLength ? presearch : search_window(at, row.window, row.length);
        break;
      case RowForm::search:
        distance = search_window(at, row.window, row.length);
        break;
      case RowForm::direct: {
        const uint64_t back = static_cast<uint64_t>(cur - gate);
        if (back > lower_bound_offset(at, row.window)) continue;  // outside the window, as is every older one
        distance = back >= static_cast<uint64_t>(row.length) ? back : search_window(at, row.window, row.length);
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
