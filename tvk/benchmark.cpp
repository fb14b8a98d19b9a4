/*
 * Measures how small and how fast tvk makes one input, with the data held in memory so that disk
 * speed stays out of the timings. bench_file loads the input, compresses it once into a memory
 * sink, then decodes the frame untimed against the original bytes. A mismatch ends the run before
 * a result line is printed; otherwise decoding is timed over repeated runs. When built with LZ4,
 * the same bytes go through it at two levels for comparison.
 */
#include "tvk/benchmark.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tvk/file_io.h"
#include "tvk/messages.h"

#ifdef TVK_WITH_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif

namespace tvk {
namespace {

// Appends pieces of up to 1 MiB until a read returns 0, so the size need not be known beforehand.
// After a failed read, `data` keeps what came before it.
bool read_whole_file(const std::string& file, std::vector<uint8_t>& data) {
  Input in;
  if (!open_input(file, in)) return false;
  FdSource src(in.fd, display_name(file));
  data.clear();
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    const long long n = src.read(chunk.data(), chunk.size());
    if (n < 0) {
      TVK_ERROR(msg::kPlain, src.error().c_str());
      return false;
    }
    if (n == 0) break;
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  return true;
}

// Both speeds count uncompressed bytes: 200,000,000 bytes packed to 50,000,000 in 0.5 s show ratio
// 4.000 and 400.00 MB/s. A time of zero or below, such as best_time's -1, prints as 0.0.
void bench_line(const char* name, size_t in, size_t out, double comp_s, double dec_s) {
  printf("  %-10s ratio %7.3f  compress %9.2f MB/s  decompress %9.1f MB/s\n", name, out ? double(in) / out : 0.0,
         comp_s > 0 ? in / comp_s / 1e6 : 0.0, dec_s > 0 ? in / dec_s / 1e6 : 0.0);
}

// The best of runs taking about a second in all (at least 3).
template <class F>
double best_time(F&& run) {
  double best = 1e30, total = 0;
  // Runs of 0.3 s total 0.9 s after three, so a fourth follows; the cap of 1000 bounds very short
  // runs.
  for (int i = 0; i < 3 || (total < 1.0 && i < 1000); ++i) {
    const auto t = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const double s = seconds_since(t);
    best = std::min(best, s);
    total += s;
  }
  return best;
}

}  // namespace

bool bench_file(const Context& cx, const std::string& file) {
  std::vector<uint8_t> data;
  if (!read_whole_file(file, data)) return false;
  const uint32_t block_size = block_size_for_input(cx, data.size());
  printf("%s: %s; tvk -%d with blocks of %s, %s\n", display_name(file).c_str(),
         count_of(data.size(), "byte", "bytes").c_str(), cx.opt.level, human_size(block_size).c_str(),
         count_of(cx.threads, "thread", "threads").c_str());
  if (data.empty()) {
    printf("  (empty: nothing to measure)\n");
    return true;
  }
  // Shows the heading before the long measurements start, even when output is buffered.
  fflush(stdout);
  CompressSettings s;
  s.block_size = block_size;
  s.threads = cx.threads;
  s.memory_budget = cx.budget;
  s.level = cx.opt.level;
  s.decode_weight = cx.opt.decode_weight;
  VectorSink frame;
  CompressStats cstats;
  std::string error;
  MemorySource source(data.data(), data.size());
  auto t = std::chrono::steady_clock::now();
  if (!compress_frame(source, data.size(), frame, s, cstats, error)) {
    TVK_ERROR(msg::kFileError, display_name(file).c_str(), error.c_str());
    return false;
  }
  const double comp = seconds_since(t);
  // The 32 extra bytes are not part of the frame: they are passed as the readable tail, so the
  // decoder may read past the frame's end within the vector.
  frame.bytes.resize(frame.bytes.size() + 32);
  const size_t frame_size = frame.bytes.size() - 32;
  DecodeSettings ds;
  ds.threads = cx.threads;
  ds.memory_budget = cx.budget;
  class CheckSink : public Sink {
   public:
    explicit CheckSink(const std::vector<uint8_t>& expected) : expected_(expected) {}
    bool write(const uint8_t* p, size_t n) override {
      if (pos_ + n > expected_.size() || std::memcmp(p, expected_.data() + pos_, n) != 0) return false;
      pos_ += n;
      return true;
    }
    std::string error() const override { return "the decoded content differs from the input"; }
    size_t pos_ = 0;

   private:
    const std::vector<uint8_t>& expected_;
  } check(data);
  DecodeStats dstats;
  // The sink rejects differing or surplus bytes; the position test catches output that ends early.
  if (!decode_frames(frame.bytes.data(), frame_size, 32, &check, ds, dstats, error) || check.pos_ != data.size()) {
    TVK_ERROR(msg::kRoundTripFailed, display_name(file).c_str(), error.c_str());
    return false;
  }
  // Without a sink nothing is written out, but blocks are still decoded and the content checksum
  // still computed, so its cost is in the figure.
  const double dec = best_time([&] { return decode_frames(frame.bytes.data(), frame_size, 32, nullptr, ds, dstats, error); });
  bench_line("tvk", data.size(), frame_size, comp, dec);
#ifdef TVK_WITH_LZ4
  // LZ4 takes sizes as int, so larger inputs get no LZ4 lines.
  if (data.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    const int n = static_cast<int>(data.size());
    std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(n)));
    std::vector<char> back(data.size() + 1);
    for (int level : {0, 12}) {
      int packed_size = 0;
      t = std::chrono::steady_clock::now();
      if (level == 0)
        packed_size = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), packed.data(), n, int(packed.size()));
      else
        packed_size = LZ4_compress_HC(reinterpret_cast<const char*>(data.data()), packed.data(), n, int(packed.size()), level);
      const double lc = seconds_since(t);
      if (packed_size <= 0 && n > 0) continue;
      const double ld = best_time([&] {
        return LZ4_decompress_safe(packed.data(), back.data(), packed_size, int(back.size())) == n;
      });
      bench_line(level == 0 ? "lz4" : "lz4 -12", data.size(), size_t(packed_size), lc, ld);
    }
    printf("  (lz4: one thread, one block of the whole input)\n");
  }
#endif
  return true;
}


}  // namespace tvk
