// The swap file of external mode as the key index uses it: a file of a fixed
// size, read and written at byte offsets. Creation gives it a header and a
// node area of zeros; every later access is one copy of exactly the bytes
// asked for.
//
// Where the system lets the whole file be mapped into memory, reads and writes
// are copies to and from the mapping: no system call for a node whose page is
// in the file cache, and the file holds every change at once for any other
// reader of it. Elsewhere (a device, a file system that cannot map, an address
// space too small) each access is one positioned read or write on an
// unbuffered descriptor. Either way nothing is buffered inside the process, so
// there is nothing to flush, and the file stays on disk after close().
//
// With the file in the cache the mapping makes external mode about as fast
// as internal mode; positioned reads and writes are many times slower
// (figures: docs/performance.md).
//
// A fault in the mapping that the file cannot serve (a page that cannot be
// read back, a full disk under a sparse file, a file cut short by another
// process) calls the fault handler given to open(), with whether a write was
// being made and the offset of the access; it must not return.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "platform/file_safety.h"
#include "platform/raw_file.h"

namespace tarvolisk {

class SwapFile {
 public:
  using FaultHandler = void (*)(bool writing, uint64_t offset);

  // How creation makes the node area's zeros: reserved on the disk where the
  // file system can (else sparse, else written), sparse (else written), or
  // written out.
  enum class Zeroing { reserve, sparse, write };

  // Creates the file, or empties it once it holds the file's advisory lock
  // (kept until close()); busy when another run holds that lock, and the
  // file is then left as it is.
  platform::SwapOpen open(const char* name, FaultHandler on_fault);

  // Makes the open, empty file `size` bytes long: the `header_size` bytes of
  // `header`, then zeros. False when a write failed (or the disk was found
  // full), with its offset in *failed_at. With `uncached`, windows are
  // written past the file cache where the system can (see open_window()).
  bool create(uint64_t size, const uint8_t* header, uint64_t header_size, uint64_t* failed_at,
              Zeroing zeroing = Zeroing::reserve, bool uncached = true);

  // Exactly `size` bytes at `offset`; false when the file could not give or
  // take them all (a read past its end, a failed write).
  bool read(uint64_t offset, uint8_t* bytes, uint64_t size) {
    if (uint8_t* held = in_window(offset, size)) {
      std::memcpy(bytes, held, size);
      return true;
    }
    if (map_ != nullptr && offset <= mapped_ && size <= mapped_ - offset) {
      access_offset_ = offset;
      access_writes_ = false;
      std::memcpy(bytes, map_ + offset, size);
      return true;
    }
    return read_unmapped(offset, bytes, size);
  }
  bool write(uint64_t offset, const uint8_t* bytes, uint64_t size) {
    if (uint8_t* held = in_window(offset, size)) {
      std::memcpy(held, bytes, size);
      return true;
    }
    if (map_ != nullptr && offset <= mapped_ && size <= mapped_ - offset) {
      access_offset_ = offset;
      access_writes_ = true;
      // Bytes the file holds already are not stored again: a page that was
      // written back stays clean, and the system need not write it twice.
      if (std::memcmp(map_ + offset, bytes, size) != 0) std::memcpy(map_ + offset, bytes, size);
      return true;
    }
    return write_unmapped(offset, bytes, size);
  }

  // Makes the `size` bytes at `offset` zero again; false as write() is.
  bool zero(uint64_t offset, uint64_t size);

  // The bytes at `offset` are not needed again soon: their changes start on
  // their way to the disk, and their pages may leave the process's memory
  // (they stay in the file; a later access brings them back).
  void let_go(uint64_t offset, uint64_t size);

  // Where the `size` bytes at `offset` lie in the mapping, for reading or
  // (`writing`) changing them in place; nullptr when they are not mapped.
  uint8_t* at(uint64_t offset, uint64_t size, bool writing) {
    if (uint8_t* held = in_window(offset, size)) return held;
    if (map_ == nullptr || offset > mapped_ || size > mapped_ - offset) return nullptr;
    access_offset_ = offset;
    access_writes_ = writing;
    return map_ + offset;
  }

  // A window: the `size` bytes from `offset` are held in memory of the
  // process's own until close_window(), and every access of the file lands
  // in them (none may fall outside while it is open). The file's bytes there
  // must be zero when it opens, as they are in memory. One window at a time,
  // over a mapped file only; false (and no window) when the file is not
  // mapped, the memory is refused, or a write of an earlier window failed.
  //
  // The memory is kept for later windows (made zero again, which costs far
  // less than fresh pages from the system) until release_window_memory();
  // `keep` bytes are taken at once when more are needed than it has, so that
  // later, larger windows fit too.
  //
  // A stretch of nodes built in a window reaches the file in one large
  // write: through the mapping each of its pages would be read in (zeros
  // from the disk's reserved blocks) before its first change. Where the file
  // takes uncached writes (see create()), that write goes past the file
  // cache and runs while the next window is built, in a second memory; both
  // memories together stay within `room` bytes, else the next window waits
  // for the write and takes its memory again.
  bool open_window(uint64_t offset, uint64_t size, uint64_t keep, uint64_t room);
  // Ends the window: its bytes up to `end` (its start <= end <= its end)
  // are written into the file, or (uncached) their write is started; the
  // bytes after `end` are left as the file has them (zeros). False when a
  // write failed, this window's or an earlier one's, with the offset where
  // the file stopped taking bytes in *failed_at; the window is closed either
  // way.
  bool close_window(uint64_t end, uint64_t* failed_at);
  // Waits until every window's bytes are in the file; false (with the offset
  // as above) when a write failed. Nothing else may reach the bytes of a
  // closed window (or the block it shares with the next) before this.
  bool finish_writes(uint64_t* failed_at);
  // Gives the windows' memory back to the system (none may be open), once
  // the write under way has ended.
  void release_window_memory();
  // Whether windows are written past the file cache, and their bytes that
  // went so since create().
  bool writes_uncached() const { return writer_.is_open(); }
  uint64_t uncached_bytes() const { return uncached_bytes_; }

  // Gives up the mapping: every later access is a positioned read or write.
  void unmap();

  // Unmaps and closes the file, which keeps its contents.
  void close();

  bool is_open() const { return file_.is_open(); }
  bool mapped() const { return map_ != nullptr; }
  // Where offset 0 would lie in memory (the window's or the mapping's), or
  // 0 when neither; for hints such as prefetches only, which may name any
  // address.
  uintptr_t hint_base() const {
    if (window_ != nullptr) return reinterpret_cast<uintptr_t>(window_) - window_from_;
    return reinterpret_cast<uintptr_t>(map_);
  }

 private:
  bool read_unmapped(uint64_t offset, uint8_t* bytes, uint64_t size);
  bool write_unmapped(uint64_t offset, const uint8_t* bytes, uint64_t size);
  static void on_mapping_fault(uint64_t offset);
  // Waits for the uncached write under way; false when it, or one before,
  // failed (then failed_at_ holds where the file stopped).
  bool await_write();
  // Writes the held last block of the latest window (through the cache).
  bool write_held_block();

  // The window's bytes for an access of `size` bytes at `offset`; nullptr
  // when no window is open.
  uint8_t* in_window(uint64_t offset, uint64_t size) {
    if (window_ == nullptr) return nullptr;
    const bool inside = offset >= window_from_ && offset - window_from_ <= window_size_ &&
                        size <= window_size_ - (offset - window_from_);
    assert(inside && "an access outside the swap file's window");
    return inside ? window_ + (offset - window_from_) : nullptr;
  }

  static constexpr uint64_t kBlock = platform::UncachedWriter::kBlock;

  platform::RawFile file_;
  uint8_t* map_ = nullptr;
  uint64_t mapped_ = 0;  // bytes mapped from offset 0; 0 when not mapped
  uint8_t* window_ = nullptr;  // the open window's first byte, or nullptr
  uint64_t window_from_ = 0;   // its first offset
  uint64_t window_size_ = 0;
  // The memories of windows (two with uncached writes: one being built, one
  // being written), each zero past its first `dirty` bytes. With uncached
  // writes a window starts in its memory where its offset starts in its
  // block, after the bytes of the file before it in that block.
  struct WindowMemory {
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    uint64_t dirty = 0;
  };
  WindowMemory memory_[2];
  int in_use_ = 0;      // the open window's memory
  int in_flight_ = -1;  // the memory being written uncached, or -1
  uint64_t in_flight_end_ = 0;  // the end of that write
  platform::UncachedWriter writer_;
  // Uncached writes cover whole blocks: the block a window ends in is held
  // here, for the next window to start with it, or to be written through the
  // cache when no window follows on.
  uint8_t held_[kBlock] = {};
  uint64_t held_from_ = 0;
  uint64_t held_size_ = 0;  // 0: nothing held
  bool failed_ = false;     // an uncached write (or a held block's) failed
  uint64_t failed_at_ = 0;
  uint64_t uncached_bytes_ = 0;

  // The access under way, for the fault handler (one swap file at a time).
  static inline FaultHandler on_fault_ = nullptr;
  static inline uint64_t access_offset_ = 0;
  static inline bool access_writes_ = false;
};

}  // namespace tarvolisk
