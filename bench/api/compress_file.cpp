// Compresses one file through the library and writes the stream:
//   compress_file INPUT OUTPUT [btree [HASHSIZE TREESIZE]]
// "btree" takes the B-tree key index (default settings 24 bits and 5120 MiB,
// or the two given); without it the library's default. Prints the size, the
// seconds of the call and the result.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarvolisk.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: compress_file INPUT OUTPUT [btree [HASHSIZE TREESIZE]]\n");
    return 2;
  }
  tarvolisk_index_settings settings = TARVOLISK_INDEX_SETTINGS_DEFAULT;
  if (argc > 3 && std::strcmp(argv[3], "btree") == 0) settings.btree = 1;
  if (argc > 5) {
    settings.hashsize = std::atoi(argv[4]);
    settings.treesize = std::atoi(argv[5]);
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<char> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<char> stream(tarvolisk_compress_bound(input.size()));
  size_t csize = 0;
  const auto start = std::chrono::steady_clock::now();
  const tarvolisk_result r =
      tarvolisk_compress(input.data(), input.size(), stream.data(), stream.size(), &csize, &settings);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%s: %zu -> %zu bytes in %.2f s (%s, %s)\n", argv[1], input.size(), csize, took.count(),
              settings.btree ? "B-trees" : "previous occurrences", tarvolisk_result_text(r));
  if (r != TARVOLISK_OK) return 1;
  std::ofstream out(argv[2], std::ios::binary);
  out.write(stream.data(), static_cast<std::streamsize>(csize));
  return out ? 0 : 1;
}
