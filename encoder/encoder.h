// The greedy encoding pass.
#pragma once

#include <cstdint>

namespace tarvolisk {

// Largest stream an input of len bytes can give: len + ceil(len / 7).
constexpr uint64_t encode_bound(uint64_t len) { return len + (len + 6) / 7; }

// Encodes the whole input; returns the stream length. dst must hold encode_bound(len).
uint64_t encode(uint8_t* dst, const uint8_t* src, const uint8_t* reversed, uint64_t len);

}  // namespace tarvolisk
