#include "keyindex/swap_file.h"

#include "platform/platform.h"

namespace tarvolisk {

namespace {
const uint8_t kZeros[1 << 16] = {};
}  // namespace

// Mapping or positioned reads and writes (figures: docs/performance.md,
// "External mode"): positioned writes into the reserved node area go through
// the file system's whole write path every time, millions of them per MB of
// input; copies into the mapping cost a page fault per page at first and
// nothing after. The mapping is kept; positioned reads and writes serve what
// cannot be mapped.

platform::SwapOpen SwapFile::open(const char* name, FaultHandler on_fault) {
  close();
  intptr_t handle = -1;
  const platform::SwapOpen opened = platform::open_swap_file(name, handle);
  file_.handle = handle;
  on_fault_ = on_fault;
  return opened;
}

bool SwapFile::create(uint64_t size, const uint8_t* header, uint64_t header_size, uint64_t* failed_at,
                      Zeroing zeroing) {
  using platform::ZeroExtend;
  ZeroExtend extended = ZeroExtend::unsupported;
  if (zeroing != Zeroing::write) extended = platform::extend_with_zeros(file_, size, zeroing == Zeroing::reserve);
  if (extended != ZeroExtend::reserved && extended != ZeroExtend::sparse) {
    // Every zero written out; a full disk shows at the write it stops.
    for (uint64_t at = 0; at < size;) {
      const uint64_t chunk = size - at < sizeof kZeros ? size - at : sizeof kZeros;
      const uint64_t done = platform::write_at(file_, at, kZeros, chunk);
      if (done != chunk) {
        *failed_at = at + done;
        return false;
      }
      at += chunk;
    }
  }
  if (platform::write_at(file_, 0, header, header_size) != header_size) {
    *failed_at = 0;
    return false;
  }
  map_ = platform::map_file(file_, size);
  if (map_ != nullptr) {
    mapped_ = size;
    platform::watch_mapping_faults(map_, mapped_, on_mapping_fault);
  }
  return true;
}

bool SwapFile::read_unmapped(uint64_t offset, uint8_t* bytes, uint64_t size) {
  return platform::read_at(file_, offset, bytes, size) == size;
}

bool SwapFile::write_unmapped(uint64_t offset, const uint8_t* bytes, uint64_t size) {
  return platform::write_at(file_, offset, bytes, size) == size;
}

bool SwapFile::zero(uint64_t offset, uint64_t size) {
  while (size != 0) {
    const uint64_t chunk = size < sizeof kZeros ? size : sizeof kZeros;
    if (!write(offset, kZeros, chunk)) return false;
    offset += chunk;
    size -= chunk;
  }
  return true;
}

void SwapFile::let_go(uint64_t offset, uint64_t size) {
  // Unmapped first, so that the changes the mapping held are the file's when
  // its writeback starts.
  if (map_ != nullptr && offset <= mapped_ && size <= mapped_ - offset) platform::release_mapped(map_, offset, size);
  platform::start_writeback(file_, offset, size);
}

bool SwapFile::open_window(uint64_t offset, uint64_t size, uint64_t keep) {
  assert(window_ == nullptr);
  // Only over a mapped file: elsewhere (a device) every access goes to the
  // file, whose reads show whether it keeps what is written.
  if (size == 0 || map_ == nullptr) return false;
  if (window_memory_size_ < size) {
    release_window_memory();
    uint64_t taken = keep > size ? keep : size;
    window_memory_ = static_cast<uint8_t*>(platform::map_pages(taken));
    if (window_memory_ == nullptr && taken > size) {
      taken = size;
      window_memory_ = static_cast<uint8_t*>(platform::map_pages(taken));
    }
    if (window_memory_ == nullptr) return false;
    window_memory_size_ = taken;
  }
  window_ = window_memory_;
  window_from_ = offset;
  window_size_ = size;
  return true;
}

bool SwapFile::close_window(uint64_t end, uint64_t* failed_at) {
  if (window_ == nullptr) return true;
  assert(end >= window_from_ && end - window_from_ <= window_size_);
  const uint64_t size = end - window_from_;
  const uint64_t done = platform::write_at(file_, window_from_, window_, size);
  if (done != size) *failed_at = window_from_ + done;
  // Nothing after `end` was changed.
  std::memset(window_, 0, size);
  window_ = nullptr;
  window_from_ = 0;
  window_size_ = 0;
  return done == size;
}

void SwapFile::release_window_memory() {
  assert(window_ == nullptr);
  platform::unmap_pages(window_memory_, window_memory_size_);
  window_memory_ = nullptr;
  window_memory_size_ = 0;
}

void SwapFile::on_mapping_fault(uint64_t) {
  if (on_fault_ != nullptr) on_fault_(access_writes_, access_offset_);
}

void SwapFile::unmap() {
  if (map_ == nullptr) return;
  platform::watch_mapping_faults(nullptr, 0, nullptr);
  platform::unmap_file(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
}

void SwapFile::close() {
  // A window still open belongs to a build that ended without closing it:
  // its bytes are given up, not written.
  window_ = nullptr;
  window_from_ = 0;
  window_size_ = 0;
  release_window_memory();
  unmap();
  platform::close_raw_file(file_);
}

}  // namespace tarvolisk
