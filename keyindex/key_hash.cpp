/*
 * Mixes a key into one 32-bit state, eight bytes at a time and then the tail, and cuts the result
 * to a slot number. key_hash only supplies the width from the settings; key_hash_bits does the
 * work.
 */
#include "keyindex/key_hash.h"

#include <cstring>


namespace tarvolisk {

namespace {

inline uint32_t load_word(const uint8_t* p) {
  // Little-endian 32-bit load at any alignment.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint32_t rotl5(uint32_t v) { return (v << 5) | (v >> 27); }

}  // namespace

uint32_t key_hash_bits(const uint8_t* key, int32_t length, int32_t bits) {
  uint32_t h = kKeyHashBasis;
  const uint8_t* p = key;
  uint32_t rest = length > 0 ? static_cast<uint32_t>(length) : 0;
  if (rest >= 8) {
    for (uint32_t blocks = rest / 8; blocks != 0; --blocks, p += 8) {
      h = (h ^ (rotl5(load_word(p)) ^ load_word(p + 4))) * kKeyHashMultiplier;
    }
    rest %= 8;
  }
  if (rest & 4) {
    h = (h ^ load_word(p)) * kKeyHashMultiplier;
    p += 4;
  }
  if (rest & 2) {
    h = (h ^ (uint32_t{p[0]} | (uint32_t{p[1]} << 8))) * kKeyHashMultiplier;
    p += 2;
  }
  if (rest & 1) {
    // Sign extension matters to the slot: byte 0x80 enters as 0xFFFFFF80.
    h = (h ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[0])))) *
        kKeyHashMultiplier;
  }
  // Multiplication carries only upward, so without this fold a narrow mask would drop what the
  // high bits gathered.
  h ^= h >> 16;
  return h & hash_mask(bits);
}

uint32_t key_hash(const uint8_t* key, int32_t length, const RunSettings& settings) {
  return key_hash_bits(key, length, settings.hashsize);
}

}  // namespace tarvolisk
