/*
 * Serves bytes from memory, copied or lent from one shared position, and words the error for a
 * shrunken input.
 */
#include "tvk/byte_io.h"

#include <algorithm>
#include <cstring>

#include "tvk/messages.h"

namespace tvk {

long long MemorySource::read(uint8_t* buffer, size_t size) {
  const size_t n = std::min(size, size_ - pos_);
  if (n) std::memcpy(buffer, data_ + pos_, n);
  pos_ += n;
  return static_cast<long long>(n);
}

const uint8_t* MemorySource::lend(size_t size, size_t& readable_after) {
  readable_after = 0;
  if (size > size_ - pos_) return nullptr;
  const uint8_t* p = data_ + pos_;
  pos_ += size;
  // With 100 bytes and a tail of 32, lending the first 60 leaves 72 readable.
  readable_after = size_ - pos_ + tail_;
  return p;
}

std::string shrank_text(uint64_t got, uint64_t expected) {
  return text_of(msg::kInputShrank, got, count_of(expected, "byte", "bytes").c_str());
}

}  // namespace tvk
