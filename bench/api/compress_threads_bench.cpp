// tarvolisk_compress on two threads at once against the same two calls one
// after the other, in one run:
//   compress_threads_bench FILE1 FILE2 [slice-bytes] [hashsize treesize-MiB] [--lean]
// The calls take the B-tree path at those settings (default 22 bits, 1024 MiB),
// or with --lean the library's default, the previous occurrences. Each file is cut to slice-bytes (default 1,500,000). Prints the wall time of
// each call alone and of each form (best of three rounds), their quotient
// beside the best one two threads can reach (the longer call alone over both
// calls), and whether the streams of both forms are the same.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tarvolisk.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_slice(const char* name, size_t slice) {
  std::ifstream in(name, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > slice) bytes.resize(slice);
  return bytes;
}

struct Compressed {
  tarvolisk_result result = TARVOLISK_INTERNAL_ERROR;
  Bytes stream;
};

Compressed compress(const Bytes& input, const tarvolisk_index_settings& settings) {
  Compressed c;
  c.stream.resize(tarvolisk_compress_bound(input.size()));
  size_t size = 0;
  c.result = tarvolisk_compress(input.data(), input.size(), c.stream.data(), c.stream.size(), &size, &settings);
  c.stream.resize(size);
  return c;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool lean = argc > 3 && std::strcmp(argv[argc - 1], "--lean") == 0;
  if (lean) --argc;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE1 FILE2 [slice-bytes] [hashsize treesize-MiB] [--lean]\n", argv[0]);
    return 2;
  }
  const size_t slice = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1500000;
  tarvolisk_index_settings settings = {22, 1024, 0, lean ? 0 : 1};
  if (argc > 5) {
    settings.hashsize = std::atoi(argv[4]);
    settings.treesize = std::atoi(argv[5]);
  }
  const Bytes inputs[2] = {read_slice(argv[1], slice), read_slice(argv[2], slice)};
  if (inputs[0].empty() || inputs[1].empty()) {
    std::fprintf(stderr, "an input is empty or missing\n");
    return 1;
  }

  double sequential = 1e30, concurrent = 1e30, each[2] = {1e30, 1e30};
  Compressed alone[2], together[2];
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
      const auto call = std::chrono::steady_clock::now();
      alone[i] = compress(inputs[i], settings);
      each[i] = std::min(each[i], seconds_since(call));
    }
    sequential = std::min(sequential, seconds_since(start));

    const auto both = std::chrono::steady_clock::now();
    std::thread other([&] { together[1] = compress(inputs[1], settings); });
    together[0] = compress(inputs[0], settings);
    other.join();
    concurrent = std::min(concurrent, seconds_since(both));
  }
  for (int i = 0; i < 2; ++i) {
    if (alone[i].result != TARVOLISK_OK || together[i].result != TARVOLISK_OK) {
      std::fprintf(stderr, "%s: %s\n", argv[1 + i], tarvolisk_result_text(alone[i].result != TARVOLISK_OK
                                                                                ? alone[i].result
                                                                                : together[i].result));
      return 1;
    }
  }
  if (lean)
    std::printf("inputs %s (%zu bytes -> %zu), %s (%zu bytes -> %zu); previous occurrences\n", argv[1],
                inputs[0].size(), alone[0].stream.size(), argv[2], inputs[1].size(), alone[1].stream.size());
  else
    std::printf("inputs %s (%zu bytes -> %zu), %s (%zu bytes -> %zu); hash bits %d, pool %d MiB\n", argv[1],
                inputs[0].size(), alone[0].stream.size(), argv[2], inputs[1].size(), alone[1].stream.size(),
                settings.hashsize, settings.treesize);
  std::printf("alone %.3f s and %.3f s; one after the other %.3f s; two threads at once %.3f s\n", each[0], each[1],
              sequential, concurrent);
  std::printf("at once / one after the other = %.2f (at best %.2f)\n", concurrent / sequential,
              std::max(each[0], each[1]) / (each[0] + each[1]));
  const bool same = alone[0].stream == together[0].stream && alone[1].stream == together[1].stream;
  std::printf("streams of both forms %s\n", same ? "identical" : "DIFFER");
  return same ? 0 : 1;
}
