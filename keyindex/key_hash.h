// The key hash: maps one key of the input to a slot of its key size's hash pool.
// The index build and the suites' reference sweep both call it and must get
// identical slots for identical bytes, so every step below is exact to the bit.
#pragma once

#include <cstdint>

#include "keyindex/index_settings.h"

namespace tarvolisk {

// Multiplier of the key hash (and of the whole-buffer hash).
constexpr uint32_t kKeyHashMultiplier = 709607;  // 0xAD3E7
// Starting value, the 32-bit FNV-1a offset basis.
constexpr uint32_t kKeyHashBasis = 0x811C9DC5u;

// Mask 2^bits - 1 for a hash pool of `bits` bits: 0 for 0 bits (or fewer), all
// 32 bits for 32 (or more) without an overflowing shift.
constexpr uint32_t hash_mask(int32_t bits) {
  if (bits <= 0) return 0;
  if (bits >= 32) return 0xFFFFFFFFu;
  return (uint32_t{1} << bits) - 1;
}

// Hash of the `length` bytes at `key` (any alignment; a negative length counts
// as 0), masked to settings.hashsize bits:
// 8-byte blocks of two little-endian words w0, w1 give h = (h ^ (rotl5(w0) ^ w1)) * M;
// the tail takes one word, then one 16-bit value, then one sign-extended byte;
// finally h ^= h >> 16 and the mask is applied.
uint32_t key_hash(const uint8_t* key, int32_t length, const RunSettings& settings);

// The same with an explicit number of hash bits.
uint32_t key_hash_bits(const uint8_t* key, int32_t length, int32_t bits);

}  // namespace tarvolisk
