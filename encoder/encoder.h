// The greedy encoding pass.
#pragma once

#include <cstdint>

namespace tarvolisk {

class MatchFinder;
class Reporter;

// Largest stream an input of len bytes can give: len + ceil(len / 7).
constexpr uint64_t encode_bound(uint64_t len) { return len + (len + 6) / 7; }

// Encodes the whole input of the match finder (which must be fresh: no
// position asked for yet) into dst, which must hold encode_bound(length), and
// returns the stream's length. Progress lines, the closing counters and the
// line of the ratio graph go to `reporter`; a reporter that is not active
// makes the pass silent.
[[nodiscard]] uint64_t encode(uint8_t* dst, MatchFinder& finder, Reporter& reporter);

}  // namespace tarvolisk
