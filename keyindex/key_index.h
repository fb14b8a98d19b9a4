// Interface of the key index build used by the compress run.
#pragma once

#include <cstdint>

namespace tarvolisk {

// Builds the key index over the whole input, printing and logging its figures.
// Returns when the index exists; ends the process itself on a failure.
void build_key_index(const uint8_t* input, uint64_t length);

}  // namespace tarvolisk
