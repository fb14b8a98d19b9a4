// Builds the key index over the concatenation of the files given on the command
// line (at least 10 MB makes the figures meaningful), first with the default
// settings (24-bit hash pools, 5120 MB pool, internal mode), then with 20-bit
// hash pools, one build at a time, and prints build time, SNIPS and the memory
// the trees needed for each, side by side.
//
//   key_index_bench [--external] [--treesize=MB] [--groups=BITS] FILE...
//
// --external builds through the swap file; --groups=BITS compares the 24-bit
// build in one sweep of the input with the same build in 2^BITS groups of
// trees per key size (the figures must agree but for the time).
//
// The builds run in a fresh directory under the system's temporary folder
// (they write Grimbolton.LOG there), which is removed afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/console_reporter.h"
#include "keyindex/key_index.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvolisk;

struct Options {
  int32_t treetype = kTreeTypeInternal;
  int32_t treesize = RunSettings{}.treesize;
  int32_t group_bits = -1;  // -1: no comparison of groups
};

struct Figures {
  int32_t hashsize = 0;
  int32_t group_bits = 0;
  int64_t milliseconds = 0;
  KeyIndexStats stats;
};

Figures run(const std::vector<uint8_t>& input, const Options& options, int32_t hashsize, int32_t group_bits) {
  RunSettings settings;
  settings.hashsize = hashsize;
  settings.passhashsize = hashsize;
  settings.treetype = options.treetype;
  settings.treesize = options.treesize;
  BuildLayout layout;
  layout.group_bits = group_bits;
  Figures f;
  f.hashsize = hashsize;
  f.group_bits = group_bits;
  ConsoleReporter console;
  const auto index = std::make_unique<KeyIndex>();
  const int64_t start = platform::clock_ms();
  if (!build_key_index(*index, settings, input.data(), input.size(), console, layout).ok()) {
    std::fprintf(stderr, "the key index could not be built\n");
    std::exit(1);
  }
  f.milliseconds = platform::clock_ms() - start;
  f.stats = key_index_stats(*index);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    const std::string option = argv[first];
    if (option == "--external") options.treetype = kTreeTypeExternal;
    else if (option.rfind("--treesize=", 0) == 0) options.treesize = std::atoi(option.c_str() + 11);
    else if (option.rfind("--groups=", 0) == 0) options.group_bits = std::atoi(option.c_str() + 9);
    else first = argc;  // unknown: the usage
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: key_index_bench [--external] [--treesize=MB] [--groups=BITS] FILE...\n");
    return 2;
  }
  std::vector<uint8_t> input;
  for (int i = first; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    input.insert(input.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  const fs::path saved = fs::current_path();
  const fs::path work = fs::temp_directory_path() / ("key-index-bench-" + std::to_string(platform::clock_ms()));
  fs::create_directories(work);
  fs::current_path(work);
  std::vector<Figures> figures;
  if (options.group_bits < 0) {
    for (int32_t hashsize : {24, 20}) figures.push_back(run(input, options, hashsize, 0));
  } else {
    for (int32_t bits : {0, options.group_bits}) figures.push_back(run(input, options, 24, bits));
  }
  fs::current_path(saved);
  fs::remove_all(work);

  std::printf("\ninput: %zu bytes from %d file(s); treesize %d MB, %s, 1 pass\n", input.size(), argc - first,
              options.treesize, options.treetype == kTreeTypeExternal ? "external" : "internal");
  std::printf("%-9s %7s %12s %14s %14s %14s %12s %10s\n", "hashsize", "groups", "build ms", "words (W)",
              "distinct (D)", "SNIPS", "RAM needed", "N");
  for (const Figures& f : figures) {
    const double seconds = static_cast<double>(f.milliseconds) / 1000.0;
    const uint64_t used = f.stats.used_bytes;
    std::printf("%-9d %7llu %12lld %14llu %14llu %14.0f %10lluMB %9lluN\n", f.hashsize,
                static_cast<unsigned long long>(uint64_t{1} << f.group_bits),
                static_cast<long long>(f.milliseconds), static_cast<unsigned long long>(f.stats.words),
                static_cast<unsigned long long>(f.stats.distinct),
                seconds > 0 ? static_cast<double>(f.stats.words) / seconds : 0.0,
                static_cast<unsigned long long>(((used + 1) >> 20) + 1),
                static_cast<unsigned long long>(input.empty() ? 0 : (used + 1) / input.size()));
  }
  if (options.group_bits >= 0 && figures[1].milliseconds > 0) {
    std::printf("build time ratio one sweep / groups: %.2f\n",
                static_cast<double>(figures[0].milliseconds) / static_cast<double>(figures[1].milliseconds));
  } else if (figures.size() == 2 && figures[1].milliseconds > 0) {
    std::printf("build time ratio 24-bit / 20-bit: %.2f\n",
                static_cast<double>(figures[0].milliseconds) / static_cast<double>(figures[1].milliseconds));
  }
  return 0;
}
