// The 32-bit whole-buffer hash printed for inputs and outputs and logged with
// every compress run: three FNV-1a-style lanes over 24-byte blocks.
#pragma once

#include <cstdint>

namespace tarvolisk {

uint32_t FNV1A_KestrelwynTRIAD(const void* data, uint64_t length);

}  // namespace tarvolisk
