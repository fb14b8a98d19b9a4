// The greedy encoding pass.
#pragma once

#include <cstdint>

#include "util/run_status.h"

namespace tarvolisk {

class MatchFinder;
class Reporter;

// Largest stream an input of len bytes can give: len + ceil(len / 7).
constexpr uint64_t encode_bound(uint64_t len) { return len + (len + 6) / 7; }

struct [[nodiscard]] EncodeResult {
  RunStatus status;   // a failure of the match finder or of the ratio graph
  uint64_t size = 0;  // the stream length
};

// Encodes the whole input of the match finder (which must be fresh: no
// position asked for yet) into dst, which must hold encode_bound(length).
// Progress lines, the closing counters and the ratio graph go to `reporter`;
// a reporter that is not active makes the pass silent (no graph).
EncodeResult encode(uint8_t* dst, MatchFinder& finder, Reporter& reporter);

}  // namespace tarvolisk
