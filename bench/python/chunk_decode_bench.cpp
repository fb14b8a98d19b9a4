// The library's own decoding speed on chunks, for the Python binding's
// benchmark (bench/python/decompress_bench.py) to set beside its own figures:
// each file's first --slice bytes are cut into --chunk byte chunks, each chunk
// made a .tvk frame (tvk's default settings) and a bare stream
// (tarvolisk_compress's defaults), and then decoded on one thread, chunk after
// chunk, best of several rounds:
//   frame   read_frames + decode_frames_into (checksums included), the work of tarvolisk.decompress
//   block   tarvolisk_decode into a buffer of exactly the chunk's size, the work of tarvolisk.decompress_block
//
//   chunk_decode_bench [--chunk=BYTES] [--slice=BYTES] [--rounds=N] FILE...
//
// One line per file: "<file> chunks <n> bytes <content> frame_bytes <b> frame_mbps <r> block_mbps <r>"
// (MB/s = 10^6 bytes of output per second).
#include <tarvolisk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tvk/compress.h"
#include "tvk/decode.h"
#include "tvk/frame_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Chunk {
  Bytes content, frame, stream;
};

void make(Chunk& c) {
  tvk::MemorySource source(c.content.data(), c.content.size());
  tvk::VectorSink sink;
  tvk::CompressSettings settings;
  tvk::CompressStats stats;
  std::string error;
  if (!tvk::compress_frame(source, c.content.size(), sink, settings, stats, error)) {
    std::fprintf(stderr, "chunk_decode_bench: %s\n", error.c_str());
    std::exit(1);
  }
  c.frame = std::move(sink.bytes);
  c.stream.resize(tarvolisk_compress_bound(c.content.size()));
  size_t n = 0;
  if (tarvolisk_compress(c.content.data(), c.content.size(), c.stream.data(), c.stream.size(), &n, nullptr) !=
      TARVOLISK_OK) {
    std::fprintf(stderr, "chunk_decode_bench: tarvolisk_compress failed\n");
    std::exit(1);
  }
  c.stream.resize(n);
}

template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "chunk_decode_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  size_t chunk = 1 << 20, slice = size_t(16) << 20;
  int rounds = 10;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--chunk=", 0) == 0) chunk = std::strtoull(a.c_str() + 8, nullptr, 10);
    else if (a.rfind("--slice=", 0) == 0) slice = std::strtoull(a.c_str() + 8, nullptr, 10);
    else if (a.rfind("--rounds=", 0) == 0) rounds = std::atoi(a.c_str() + 9);
    else files.push_back(a);
  }
  if (files.empty() || chunk == 0 || rounds < 1) fail("usage: chunk_decode_bench [--chunk=BYTES] [--slice=BYTES] [--rounds=N] FILE...");
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read " + file);
    Bytes data;
    data.resize(slice);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(slice));
    data.resize(static_cast<size_t>(in.gcount()));
    std::vector<Chunk> chunks((data.size() + chunk - 1) / chunk);
    for (size_t i = 0; i < chunks.size(); ++i)
      chunks[i].content.assign(data.begin() + i * chunk, data.begin() + std::min(data.size(), (i + 1) * chunk));
    {
      std::vector<std::thread> makers;
      const unsigned n = std::max(1u, std::thread::hardware_concurrency() / 2);
      for (unsigned t = 0; t < n; ++t)
        makers.emplace_back([&, t] {
          for (size_t i = t; i < chunks.size(); i += n) make(chunks[i]);
        });
      for (auto& t : makers) t.join();
    }
    size_t frame_bytes = 0;
    for (const Chunk& c : chunks) frame_bytes += c.frame.size();
    Bytes out(chunk);
    const double frame_s = best_seconds(rounds, [&] {
      for (const Chunk& c : chunks) {
        std::vector<tvk::FrameInfo> frames;
        tvk::FrameError fe;
        std::string error;
        if (!tvk::read_frames(c.frame.data(), c.frame.size(), frames, fe, false) ||
            !tvk::decode_frames_into(c.frame.data(), c.frame.size(), frames, out.data(), c.content.size(), 1, error))
          fail("a frame did not decode: " + fe.message + error);
      }
    });
    const double block_s = best_seconds(rounds, [&] {
      for (const Chunk& c : chunks) {
        size_t produced = 0, offset = 0;
        if (tarvolisk_decode(c.stream.data(), c.stream.size(), out.data(), c.content.size(), &produced, &offset) !=
                TARVOLISK_OK ||
            produced != c.content.size())
          fail("a stream did not decode");
      }
    });
    std::printf("%s chunks %zu bytes %zu frame_bytes %zu frame_mbps %.0f block_mbps %.0f\n", file.c_str(),
                chunks.size(), data.size(), frame_bytes, data.size() / frame_s / 1e6, data.size() / block_s / 1e6);
  }
  return 0;
}
