// Where the codec's bytes come from and go to: sources read in order, sinks
// written in order. Both report failures with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvk {

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `size` bytes: how many (0 at the end), or -1 on failure (see error()).
  virtual long long read(uint8_t* buffer, size_t size) = 0;
  virtual std::string error() const = 0;
  // A source whose bytes are in memory already lends them instead of
  // copying: the next `size` bytes (consumed), or nullptr when it holds fewer.
  // `readable_after` is set to the bytes after them that may be read (never
  // used). Bytes lent one after the other are consecutive in memory.
  virtual bool lends() const { return false; }
  virtual const uint8_t* lend(size_t size, size_t& readable_after) {
    (void)size;
    readable_after = 0;
    return nullptr;
  }
  // Back to where reading began; false when the source cannot (a pipe).
  virtual bool rewind() { return false; }
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const uint8_t* data, size_t size) = 0;
  // After the last write: whatever the sink held back (the size of a sparse file).
  virtual bool finish() { return true; }
  virtual std::string error() const = 0;
};

// Bytes in memory; `tail_readable` bytes after data + size may be read (never used).
class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size, size_t tail_readable = 0)
      : data_(data), size_(size), tail_(tail_readable) {}
  long long read(uint8_t* buffer, size_t size) override;
  std::string error() const override { return {}; }
  bool lends() const override { return true; }
  const uint8_t* lend(size_t size, size_t& readable_after) override;
  bool rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t tail_;
  size_t pos_ = 0;
};

class VectorSink : public Sink {
 public:
  bool write(const uint8_t* data, size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  std::string error() const override { return {}; }
  std::vector<uint8_t> bytes;
};

// Called from the calling thread with the number of content bytes done so far.
using ProgressFn = std::function<void(uint64_t done)>;

// The words of a regular input found shorter than it was when opened.
std::string shrank_text(uint64_t got, uint64_t expected);

}  // namespace tvk
