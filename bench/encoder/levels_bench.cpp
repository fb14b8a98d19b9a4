// The compression levels side by side, in one run: for each corpus file cut
// into blocks (1 MiB), every block compressed by a level and decoded again
// with the checked tarvolisk_decode, against the default level (5) and LZ4
// (its default and -12) of the same blocks.
//   levels_bench [CORPUS_DIR] [--slice=BYTES] [--block=BYTES] [--files=a,b]
//                [--configs=1,5,9,9w2,...] [--rounds=N] [--write-streams=DIR]
// CORPUS_DIR defaults to TARVOLISK_CORPUS_DIR; files larger than the slice
// (32 MiB) are cut to it. A config is a level, with "wW" for a decode weight
// ("wfastest": TARVOLISK_DECODE_WEIGHT_FASTEST).
// Figures: stream bytes, size against level 5, compression MB/s on one core,
// checked decoding MB/s (the median of N passes over all blocks, default 15,
// the configs of a file taking turns) and its ratio to level 5, and the peak working memory of one block's compression per
// block byte (the resident set's rise while it runs, on Linux). With
// --write-streams, each Tarvolisk config's streams of a file, one after
// another, go to DIR/FILE.CONFIG.tvs.
#include <lz4.h>
#include <lz4hc.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus_slices.h"
#include "tarvolisk.h"

namespace {

using tarvolisk::bench::split;

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

struct Config {
  char name[32] = "";
  int level = 5;        // 0: LZ4 default, -12: LZ4 HC 12
  double weight = -1.0;
};

struct Row {
  uint64_t input = 0, bytes = 0;
  double compress_s = 0, decode_s = 0;
  double memory = 0;  // bytes per block byte, the largest of the blocks measured
  bool ok = true;
};

// Peak resident set since the last reset, and the reset (Linux; 0 elsewhere).
uint64_t status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) kb = std::strtoull(line + n, nullptr, 10);
  std::fclose(f);
  return kb;
}
void reset_peak() {
#ifdef __GLIBC__
  // Freed blocks back to the system first, or a compression that reuses them
  // would show no rise.
  malloc_trim(0);
#endif
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

bool compress_block(const Config& c, const uint8_t* src, size_t n, Bytes& out) {
  if (c.level <= 0) {
    out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
    const int r = c.level == 0 ? LZ4_compress_default(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(out.data()),
                                                      static_cast<int>(n), static_cast<int>(out.size()))
                               : LZ4_compress_HC(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(out.data()),
                                                 static_cast<int>(n), static_cast<int>(out.size()), -c.level);
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return r > 0;
  }
  out.resize(tarvolisk_compress_bound(n));
  size_t size = 0;
  const tarvolisk_result r = tarvolisk_compress_level(src, n, out.data(), out.size(), &size, c.level, c.weight);
  out.resize(size);
  return r == TARVOLISK_OK;
}

bool decode_block(const Config& c, const Bytes& stream, uint8_t* dst, size_t capacity, size_t& produced) {
  if (c.level <= 0) {
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(stream.data()), reinterpret_cast<char*>(dst),
                                      static_cast<int>(stream.size()), static_cast<int>(capacity));
    produced = r > 0 ? static_cast<size_t>(r) : 0;
    return r >= 0;
  }
  size_t error = 0;
  return tarvolisk_decode(stream.data(), stream.size(), dst, capacity, &produced, &error) == TARVOLISK_OK;
}

// One config's compression of every block: the streams, sizes, time and memory.
struct Compressed {
  Row row;
  std::vector<Bytes> streams;
};

Compressed compress_all(const Config& c, const Bytes& input, size_t block) {
  Compressed r;
  r.row.input = input.size();
  for (size_t at = 0; at < input.size(); at += block) {
    const size_t n = std::min(block, input.size() - at);
    Bytes s;
    reset_peak();
    const uint64_t before = status_kb("VmRSS:");
    const auto t0 = Clock::now();
    if (!compress_block(c, input.data() + at, n, s)) r.row.ok = false;
    r.row.compress_s += std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t peak = status_kb("VmHWM:");
    if (peak > before) r.row.memory = std::max(r.row.memory, 1024.0 * static_cast<double>(peak - before) / n);
    r.row.bytes += s.size();
    r.streams.push_back(std::move(s));
  }
  return r;
}

// Seconds of one pass that decodes every block of c; the first pass also
// checks every block's bytes.
double decode_pass(const Config& c, Compressed& x, const Bytes& input, size_t block, Bytes& out, bool check) {
  size_t at = 0;
  const auto t0 = Clock::now();
  for (const Bytes& s : x.streams) {
    size_t produced = 0;
    if (!decode_block(c, s, out.data(), out.size(), produced)) x.row.ok = false;
    if (check) {
      const size_t n = std::min(block, input.size() - at);
      if (produced != n || std::memcmp(out.data(), input.data() + at, n) != 0) x.row.ok = false;
    }
    at += block;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The blocks' streams one after another, as FILE.CONFIG.tvs in dir: one
// stream of the whole slice (offsets count back from where a token stands,
// and every block's stream begins and ends with literals), which
// decode_cost_bench --stream takes.
bool write_streams(const std::string& dir, const std::string& file, const std::string& config, const Compressed& x) {
  std::ofstream out(dir + "/" + file + "." + config + ".tvs", std::ios::binary);
  for (const Bytes& s : x.streams) out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  return static_cast<bool>(out);
}

Config parse_config(const std::string& s) {
  Config c;
  std::snprintf(c.name, sizeof c.name, "%s", s.c_str());
  if (s == "lz4") c.level = 0;
  else if (s == "lz4-12") c.level = -12;
  else {
    c.level = std::atoi(s.c_str());
    const size_t w = s.find('w');
    if (w != std::string::npos) {
      const bool fastest = s.compare(w + 1, std::string::npos, "fastest") == 0;
      c.weight = fastest ? TARVOLISK_DECODE_WEIGHT_FASTEST : std::atof(s.c_str() + w + 1);
      std::snprintf(c.name, sizeof c.name, "-%d w%s", c.level, s.c_str() + w + 1);
    } else {
      std::snprintf(c.name, sizeof c.name, "-%d", c.level);
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  tarvolisk::bench::CorpusOptions corpus;
  std::string configs = "5,1,9,9w2,9wfastest,lz4,lz4-12";
  int rounds = 15;
  std::string streams_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (corpus.take(a)) continue;
    if (a.rfind("--configs=", 0) == 0) configs = a.substr(10);
    else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--write-streams=", 0) == 0) streams_dir = a.substr(16);
    else corpus.dir = a;
  }
  if (corpus.dir.empty() || corpus.block == 0) {
    std::fprintf(stderr, "usage: levels_bench CORPUS_DIR [--slice=BYTES] [--block=BYTES] [--files=a,b] [--configs=5,9,9w2] [--rounds=N] [--write-streams=DIR]\n");
    return 2;
  }
  std::printf("blocks of %zu bytes, files cut to %llu bytes; decoding: tarvolisk_decode (checked), LZ4_decompress_safe\n",
              corpus.block, static_cast<unsigned long long>(corpus.slice));
  std::printf("%-18s %-12s %12s %8s %9s %9s %9s %7s %6s\n", "file", "level", "bytes", "ratio", "vs -5", "MB/s in",
              "MB/s out", "vs -5", "mem/B");
  bool all_ok = true;
  for (const std::string& name : split(corpus.files)) {
    const Bytes input = corpus.read(name);
    if (input.empty()) continue;
    // Every config compresses every block; then the configs take turns at
    // decoding passes, so that a change of the machine's load falls on all
    // of them alike (the median pass of each).
    std::vector<Config> list;
    std::vector<Compressed> done;
    for (const std::string& cs : split(configs)) {
      list.push_back(parse_config(cs));
      done.push_back(compress_all(list.back(), input, corpus.block));
      if (!streams_dir.empty() && list.back().level > 0 && !write_streams(streams_dir, name, cs, done.back())) {
        std::fprintf(stderr, "cannot write the streams to %s\n", streams_dir.c_str());
        return 2;
      }
    }
    Bytes out(corpus.block + 64);
    std::vector<std::vector<double>> passes(list.size());
    for (int pass = 0; pass < rounds; ++pass)
      for (size_t i = 0; i < list.size(); ++i) passes[i].push_back(decode_pass(list[i], done[i], input, corpus.block, out, pass == 0));
    Row base;
    bool have_base = false;
    for (size_t i = 0; i < list.size(); ++i) {
      const Config& c = list[i];
      Row& r = done[i].row;
      std::sort(passes[i].begin(), passes[i].end());
      r.decode_s = passes[i][passes[i].size() / 2];
      all_ok = all_ok && r.ok;
      if (c.level == 5 && !have_base) {
        base = r;
        have_base = true;
      }
      const double mb = static_cast<double>(r.input) / (1 << 20);
      char vs_size[16] = "", vs_speed[16] = "";
      if (have_base) {
        std::snprintf(vs_size, sizeof vs_size, "%+.1f%%", 100.0 * (static_cast<double>(r.bytes) / base.bytes - 1));
        std::snprintf(vs_speed, sizeof vs_speed, "%.2fx", base.decode_s / r.decode_s);
      }
      std::printf("%-18s %-12s %12llu %8.3f %9s %9.1f %9.0f %7s %6.1f%s\n", name.c_str(), c.name,
                  static_cast<unsigned long long>(r.bytes), static_cast<double>(r.input) / r.bytes, vs_size,
                  mb / r.compress_s, mb / r.decode_s, vs_speed, r.memory, r.ok ? "" : "  ROUND TRIP FAILED");
    }
    std::fflush(stdout);
  }
  return all_ok ? 0 : 1;
}
