/*
 * Hashes a buffer to 32 bits: each 24-byte block feeds eight bytes to each of three lanes, then
 * the tail goes into lanes a and c, and the lanes are folded together. The order of these steps
 * decides the value, so changing it changes the hashes.
 */
#include "util/buffer_hash.h"

#include <cstring>

namespace tarvolisk {

namespace {

constexpr uint32_t kBasis = 2166136261u;
constexpr uint32_t kPrime = 709607u;

inline uint32_t word32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // Keeps the hash the same on either byte order.
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline uint32_t word16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

inline uint32_t rotl5(uint32_t x) { return (x << 5) | (x >> 27); }

struct Lanes {
  uint32_t a = kBasis, b = kBasis, c = kBasis;
};

inline void block(Lanes& l, const unsigned char* p) {
  // Without the rotation, two equal words would cancel to zero and leave no trace in the lane.
  l.a = (l.a ^ rotl5(word32(p)) ^ word32(p + 4)) * kPrime;
  l.c = (l.c ^ rotl5(word32(p + 8)) ^ word32(p + 12)) * kPrime;
  l.b = (l.b ^ rotl5(word32(p + 16)) ^ word32(p + 20)) * kPrime;
}

}  // namespace

uint32_t FNV1A_KestrelwynTRIAD(const void* data, uint64_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const uint64_t blocks = length / 24;
  Lanes l;
  uint64_t i = 0;
  // Ten blocks per round, then the rest one by one; the order of blocks is the same.
  for (; i + 10 <= blocks; i += 10, p += 240) {
    block(l, p);
    block(l, p + 24);
    block(l, p + 48);
    block(l, p + 72);
    block(l, p + 96);
    block(l, p + 120);
    block(l, p + 144);
    block(l, p + 168);
    block(l, p + 192);
    block(l, p + 216);
  }
  for (; i < blocks; ++i, p += 24) block(l, p);
  // Lane b takes no tail bytes, so it is folded in here; inputs under 24 bytes skip this.
  if (blocks >= 1) l.a = (l.a ^ rotl5(l.b)) * kPrime;

  // The rest is 0..23, so its bits name the pieces to take: 21 is 16 + 4 + 1.
  const uint64_t r = length - blocks * 24;
  if (r & 16) {
    l.a = (l.a ^ rotl5(word32(p)) ^ word32(p + 4)) * kPrime;
    l.c = (l.c ^ rotl5(word32(p + 8)) ^ word32(p + 12)) * kPrime;
    p += 16;
  }
  if (r & 8) {
    l.a = (l.a ^ word32(p)) * kPrime;
    l.c = (l.c ^ word32(p + 4)) * kPrime;
    p += 8;
  }
  if (r & 4) {
    l.a = (l.a ^ word16(p)) * kPrime;
    l.c = (l.c ^ word16(p + 2)) * kPrime;
    p += 4;
  }
  if (r & 2) {
    l.a = (l.a ^ word16(p)) * kPrime;
    p += 2;
  }
  if (r & 1) {
    // The last byte is sign-extended: 0x80 enters as 0xFFFFFF80, and an unsigned read would change
    // the hash.
    l.a = (l.a ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)))) * kPrime;
  }
  uint32_t h = (l.a ^ rotl5(l.c)) * kPrime;
  return h ^ (h >> 16);
}

}  // namespace tarvolisk
