// The plain forms that the tuned loops are tested and measured against; for
// tests and benchmarks only (tarvolisk_test_oracles).
#pragma once

#include <cstdint>

#include "stream/decode.h"

namespace tarvolisk::stream {

// The reference decoder: one branch per token kind, the copies in the pieces
// of the format's copy table. Trusts the stream; its buffers need
// kOutputSlack, kStreamTailSlack and kStreamFrontSlack bytes. decode_trusted()
// and decode_checked() give its output bytes and return value for every
// stream that check_stream() accepts.
uint64_t decode_reference(uint8_t* output, const uint8_t* stream, uint64_t length);

// The first stream check, one token at a time by plain field reads:
// check_stream() must give exactly its results (error, decoded size, offset)
// for every input.
StreamCheck reference_check_stream(const uint8_t* stream, uint64_t length, uint64_t max_output = UINT64_MAX);

}  // namespace tarvolisk::stream
