// The match ladder: 66 attempts tried in this order for every position, each a
// total length T in a window W written in one token form. The order alone is the
// preference; the first attempt that finds a match gives the token.
#pragma once

#include <cstdint>

namespace tarvolisk {

// Key-size indices of the gates (positions in the key index's keysizes).
enum GateKey : uint8_t { K4 = 0, K6, K8, K10, K12, K14, K16, K18, K36, K64 };

// How an attempt finds its distance.
enum class RowForm : uint8_t {
  search,     // search the window for the T bytes at the current position
  direct,     // take the distance from the gate key's latest occurrence (search if it overlaps)
  presearch,  // search, only when the 128-byte pre-search found an occurrence
};

struct LadderRow {
  GateKey gate;       // previous occurrence of this key is required
  uint64_t window;    // W in bytes; the largest distance is W - 1
  int32_t length;     // T = unit x (1 + repeats)
  int32_t unit;       // U, the bytes one token (or marker) produces
  int32_t repeats;    // R, repeat markers after the token
  RowForm form;
  uint8_t shift;      // token = (D << shift) | low
  uint8_t low;
  int32_t sizecode;   // 1..4; 3336..3339 with the 0x03 prefix; 10005 with 0x93
};

constexpr int kLadderRows = 66;
extern const LadderRow kLadder[kLadderRows];

// Window sizes.
constexpr uint64_t kW16B = 16;
constexpr uint64_t kW512B = 512;
constexpr uint64_t kW4KB = 4096;
constexpr uint64_t kW8KB = 8192;
constexpr uint64_t kW128KB = 131072;
constexpr uint64_t kW1MB = 1048576;
constexpr uint64_t kW2MB = 2097152;
constexpr uint64_t kW16MB = 16777216;
constexpr uint64_t kW256MB = 268435456;
constexpr uint64_t kW512MB = 536870912;
constexpr uint64_t kW128GB = uint64_t{1} << 37;
constexpr uint64_t kW1TB = uint64_t{1} << 40;

// The pre-search: 128 bytes in the 1 TB window, when the 64-byte key occurred before.
constexpr int32_t kPresearchLength = 128;

}  // namespace tarvolisk
