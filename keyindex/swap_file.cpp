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
                      Zeroing zeroing, bool uncached) {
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
    // Windows exist over a mapped file only.
    if (uncached) writer_.open(file_);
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
  // Every window's bytes are in the file first (the caller has seen to it).
  assert(in_flight_ < 0 && held_size_ == 0);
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

bool SwapFile::open_window(uint64_t offset, uint64_t size, uint64_t keep, uint64_t room) {
  assert(window_ == nullptr);
  // Only over a mapped file: elsewhere (a device) every access goes to the
  // file, whose reads show whether it keeps what is written.
  if (size == 0 || map_ == nullptr) return false;
  const bool uncached = writer_.is_open();
  const uint64_t head = uncached ? offset % kBlock : 0;
  const uint64_t block = offset - head;
  const uint64_t need = head + size;
  const uint64_t wanted = keep > size ? head + keep : need;
  int m = 0;
  if (in_flight_ >= 0) {
    m = 1 - in_flight_;
    const uint64_t taking = memory_[m].size >= need ? memory_[m].size : wanted;
    // The write under way is waited for when both memories would not fit in
    // the room, or when it reaches the block this window starts in.
    if (memory_[in_flight_].size + taking > room || block < in_flight_end_) {
      m = in_flight_;
      if (!await_write()) return false;
    }
  } else if (memory_[0].size < need && memory_[1].size >= need) {
    m = 1;
  }
  if (failed_) return false;
  WindowMemory& memory = memory_[m];
  if (memory.size < need) {
    platform::unmap_pages(memory.bytes, memory.size);
    memory = WindowMemory{};
    uint64_t taken = wanted;
    memory.bytes = static_cast<uint8_t*>(platform::map_pages(taken));
    if (memory.bytes == nullptr && taken > need) {
      taken = need;
      memory.bytes = static_cast<uint8_t*>(platform::map_pages(taken));
    }
    if (memory.bytes == nullptr) return false;
    memory.size = taken;
  }
  std::memset(memory.bytes, 0, memory.dirty);
  memory.dirty = 0;
  if (uncached) {
    // The bytes before the window in its first block are written with it:
    // the block held from the window before, or what the file holds there.
    if (held_size_ != 0 && held_from_ == block) {
      std::memcpy(memory.bytes, held_, head);
      held_size_ = 0;
    } else {
      if (!write_held_block()) return false;
      if (head != 0 && platform::read_at(file_, block, memory.bytes, head) != head) return false;
    }
    memory.dirty = head;
  }
  in_use_ = m;
  window_ = memory.bytes + head;
  window_from_ = offset;
  window_size_ = size;
  return true;
}

bool SwapFile::close_window(uint64_t end, uint64_t* failed_at) {
  if (window_ == nullptr) return true;
  assert(end >= window_from_ && end - window_from_ <= window_size_);
  WindowMemory& memory = memory_[in_use_];
  const uint64_t head = static_cast<uint64_t>(window_ - memory.bytes);
  const uint64_t block = window_from_ - head;
  const uint64_t from = window_from_;
  // Nothing after `end` was changed.
  memory.dirty = end - block;
  window_ = nullptr;
  window_from_ = 0;
  window_size_ = 0;
  if (!writer_.is_open()) {
    const uint64_t size = end - from;
    const uint64_t done = platform::write_at(file_, from, memory.bytes, size);
    if (done != size) *failed_at = from + done;
    return done == size;
  }
  // One uncached write at a time: the previous window's is waited for.
  if (!await_write()) {
    *failed_at = failed_at_;
    return false;
  }
  const uint64_t whole = (end - block) / kBlock * kBlock;
  held_from_ = block + whole;
  held_size_ = end - held_from_;
  std::memcpy(held_, memory.bytes + whole, held_size_);
  std::memset(held_ + held_size_, 0, kBlock - held_size_);
  if (whole != 0) {
    writer_.start(block, memory.bytes, whole);
    in_flight_ = in_use_;
    in_flight_end_ = block + whole;
    uncached_bytes_ += whole;
  }
  return true;
}

bool SwapFile::await_write() {
  if (in_flight_ >= 0) {
    uint64_t at = 0;
    if (!writer_.finish(&at) && !failed_) {
      failed_ = true;
      failed_at_ = at;
    }
    in_flight_ = -1;
    in_flight_end_ = 0;
  }
  return !failed_;
}

bool SwapFile::write_held_block() {
  if (held_size_ == 0 || failed_) return !failed_;
  const uint64_t done = platform::write_at(file_, held_from_, held_, held_size_);
  if (done != held_size_) {
    failed_ = true;
    failed_at_ = held_from_ + done;
  }
  held_size_ = 0;
  return !failed_;
}

bool SwapFile::finish_writes(uint64_t* failed_at) {
  if (await_write() && write_held_block()) return true;
  *failed_at = failed_at_;
  return false;
}

void SwapFile::release_window_memory() {
  assert(window_ == nullptr);
  // Not while the device may still be reading one of them.
  await_write();
  for (WindowMemory& memory : memory_) {
    platform::unmap_pages(memory.bytes, memory.size);
    memory = WindowMemory{};
  }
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
  // its bytes are given up, not written; the closed ones' are.
  window_ = nullptr;
  window_from_ = 0;
  window_size_ = 0;
  uint64_t failed_at = 0;
  (void)finish_writes(&failed_at);
  release_window_memory();
  writer_.close();
  unmap();
  platform::close_raw_file(file_);
  held_size_ = 0;
  failed_ = false;
  uncached_bytes_ = 0;
}

}  // namespace tarvolisk
