// The building blocks: the ten key sizes that the key index stores and the
// match finder's gates ask about, shortest first.
#pragma once

#include <cstdint>

namespace tarvolisk {

constexpr int kKeySizeCount = 10;
constexpr int32_t kBuiltInKeySizes[kKeySizeCount] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64};

}  // namespace tarvolisk
