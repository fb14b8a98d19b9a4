// Files read and written at byte offsets, and mapped into memory: the swap
// file's way to the operating system. Part of the platform layer (see
// platform.h); everything here works on Windows and on POSIX systems.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvolisk::platform {

// A file read and written at byte offsets, without the C library's buffering:
// a handle on Windows, a descriptor elsewhere. Not open when `handle` is -1.
struct RawFile {
  intptr_t handle = -1;
  bool is_open() const { return handle != -1; }
};

// Creates the file, or truncates it to nothing, open for reading and writing;
// the name is UTF-8 text. Not open on failure.
RawFile create_raw_file(const std::string& name);
void close_raw_file(RawFile& file);

// Whether the file is a plain file of a file system (not a device or a pipe).
bool is_plain_file(RawFile file);

// How an empty file was given its length in zero bytes without writing them.
enum class ZeroExtend {
  reserved,     // its blocks are reserved on the disk: writing into it cannot find the disk full
  sparse,       // it has the length; its blocks come when they are first written
  no_space,     // the disk has no room for it
  unsupported,  // neither works here (a device, a file system without either): write the zeros
};
// Makes the empty `file` `size` bytes long, every byte zero. With `reserve`
// the blocks are reserved where the file system can do that (and a sparse
// file is the second choice); without it the file is made sparse.
ZeroExtend extend_with_zeros(RawFile file, uint64_t size, bool reserve);

// Reads or writes `size` bytes at `offset` in as few calls as the system
// allows; returns the bytes moved (fewer at the end of the file or on failure).
uint64_t read_at(RawFile file, uint64_t offset, void* bytes, uint64_t size);
uint64_t write_at(RawFile file, uint64_t offset, const void* bytes, uint64_t size);

// Maps the first `size` bytes of the file for reading and writing, shared with
// the file (what is stored there is what the file holds, for every reader of
// it). nullptr when the file cannot be mapped.
uint8_t* map_file(RawFile file, uint64_t size);
void unmap_file(uint8_t* base, uint64_t size);

// Starts writing the changed bytes of [offset, offset + size) (written through
// a mapping too) to the disk, without waiting for it; nothing where the system
// has no such request.
void start_writeback(RawFile file, uint64_t offset, uint64_t size);

// Lets the system take the whole pages of [offset, offset + size) of a mapping
// made by map_file out of the process's memory: their bytes stay in the file,
// changes included, and a later access maps them again. Nothing where the
// system has no such request.
void release_mapped(uint8_t* base, uint64_t offset, uint64_t size);

// While set, an access to the mapped bytes [base, base + size) that the file
// cannot serve (a page that cannot be read, a full disk under a sparse file, a
// file cut short by another process) calls `on_fault` with the offset of the
// byte in the mapping, instead of the process ending by a signal or an
// exception. `on_fault` must not return. One range at a time; a size of 0
// clears it.
void watch_mapping_faults(uint8_t* base, uint64_t size, void (*on_fault)(uint64_t offset));

// Writes into a file past the system's file cache, in the background: the
// bytes go from the caller's memory to the device, no page of the cache is
// filled with them, and the caller goes on while the device takes them. One
// write is under way at a time. Offsets, lengths and the memory written from
// are multiples of kBlock. Where the system cannot write a file so (Windows
// here, file systems without uncached writes) open() is false; where the file
// system refuses an uncached write after all, the bytes go through the cache.
class UncachedWriter {
 public:
  static constexpr uint64_t kBlock = 4096;

  UncachedWriter();
  ~UncachedWriter();  // waits for the write under way
  UncachedWriter(UncachedWriter&&) noexcept;
  UncachedWriter& operator=(UncachedWriter&&) noexcept;

  // A second way into the open `file` (the same file, whatever its name
  // names meanwhile).
  bool open(RawFile file);
  bool is_open() const;
  // Starts writing the `size` bytes at `bytes` at `offset` (none under way);
  // they must stay as they are until finish().
  void start(uint64_t offset, const void* bytes, uint64_t size);
  bool busy() const;
  // Waits for the write under way (none: true at once); false when the file
  // took fewer bytes, with the offset where it stopped in *failed_at.
  bool finish(uint64_t* failed_at);
  // Waits, then closes the second way in.
  void close();

 private:
  struct Background;
  std::unique_ptr<Background> background_;
};

}  // namespace tarvolisk::platform
