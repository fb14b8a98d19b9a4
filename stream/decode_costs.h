// The decoders' cost of each event, in units of the cost of one common token,
// fitted by least squares on 60 streams of controlled mixes of forms. Made by
// bench/stream/decode_cost_bench.cpp; refit (release build, one processor) with
//   taskset -c 2 build/bench/stream/decode_cost_bench --emit-header > stream/decode_costs.h
// The figures, in ns, are in docs/performance.md.
#pragma once

namespace tarvolisk::stream {

struct DecodeCosts {
  double common;           // a LiteralRun of 1 to 6, ShortMatch, EvenMatch, StrideMatch, Match24
  double literal_run7;     // a run of 7 literals whose neighbours are not such runs
  double literal_run7_next;  // a run of 7 literals next to another
  double long_form;        // a Match18or28 or a Match64
  double marker_group;     // one or more markers after a common token (the first)
  double further_marker;   // each further marker, and each marker after a long form
};

// decode_trusted(), at the highest instruction level of the processor
inline constexpr DecodeCosts kTrustedDecodeCosts{1.00, 0.97, 0.94, 6.72, 1.02, 0.98};
// decode_checked(), at the highest instruction level of the processor
inline constexpr DecodeCosts kCheckedDecodeCosts{1.00, 0.95, 0.90, 6.33, 1.01, 0.93};

}  // namespace tarvolisk::stream
