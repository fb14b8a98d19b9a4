/*
 * Turns the command line into a single run: prints the banner, adjusts the process, opens and
 * measures the input, then passes a filled RunRequest to compress_run or decompress_run and
 * returns its status. The ending of the input's name alone decides the direction. The processor
 * and input checks come first, so both runs start with an open file positioned at its start and a
 * known length.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/run_settings.h"
#include "driver/run_support.h"
#include "driver/runs.h"
#include "driver/settings_parse.h"
#include "platform/atomic_output.h"
#include "platform/platform.h"

namespace tarvolisk {

namespace {

constexpr int kBannerWidth = 161;
constexpr int kPictureRows = 30;
const char kExtension[] = ".Tarvolisk";
// sizeof counts the terminating zero, so this is 10. decompress_run cuts the same 10 characters as
// a literal and compress_run appends the ending as a literal; all three must change together.
constexpr size_t kExtensionLength = sizeof kExtension - 1;

// A serpent drawn across the console: two strands winding along the width.
void print_banner() {
  const std::string blank(kBannerWidth, ' ');
  std::puts(blank.c_str());
  for (int row = 0; row < kPictureRows; ++row) {
    std::string line(kBannerWidth, ' ');
    for (int col = 0; col < kBannerWidth; ++col) {
      // The strand's centre swings between rows 3.5 and 25.5, so its edge, less than 3 rows away,
      // stays within the 30 rows. At column 0 the centre is 14.5: rows 13 to 16 get '#', rows 12
      // and 17 get ':'.
      double body = 14.5 + 11.0 * std::sin(col / 13.0);
      double scale = 14.5 + 11.0 * std::sin(col / 13.0 + 0.35);
      double d = std::fabs(row - body);
      // The order of the tests decides the overlaps: where the strands cross, '#' hides the second
      // one, and dots fill only what is left.
      if (d < 1.6) line[static_cast<size_t>(col)] = '#';
      else if (std::fabs(row - scale) < 0.6) line[static_cast<size_t>(col)] = (col % 2) ? '/' : '\\';
      else if (d < 3.0) line[static_cast<size_t>(col)] = ':';
      else if ((row * 7 + col * 3) % 53 == 0) line[static_cast<size_t>(col)] = '.';
    }
    std::puts(line.c_str());
  }
  std::puts(blank.c_str());
  std::puts("Tarvolisk 'Velmora', a file compressor that spends compression time and memory for decompression speed.");
  static const char* const notes[] = {
      "Note: One file in, one file out; everything is held in memory.",
      "Note: Compressing builds an index of every 4- to 64-byte key of the input before encoding.",
      "Note: The index needs 80 x 2^hashsize bytes of hash roots plus the B-tree pool.",
      "Note: With the built-in settings that is 1,280 MB of roots and a 5,120 MB pool.",
      "Note: An external pool keeps the B-trees in a swap file in the working folder.",
      "Note: Every compressed file is decoded 256 times to verify it and to time the decoder.",
      "Note: The same input is also compressed with LZSSE2 at level 17 for comparison.",
      "Note: Results are appended to Tarvolisk.LOG in the working folder.",
      "Note: The compression ratio over the input goes to Tarvolisk.ratio-graph.csv.",
      "Note: The key index reports to Grimbolton.LOG.",
      "Note: A name ending in .Tarvolisk is decompressed to the name without it.",
      "Note: One more argument after a .Tarvolisk name benchmarks both decoders.",
      "Note: Compression is slow by design; decompression is the point.",
  };
  for (const char* note : notes) std::puts(note);
}

void print_usage() {
  std::puts("Syntax: Tarvolisk infile [outfile hashsize treesize treetype]");
  std::puts("        hashsize - hash pool in bits, 0..32, 0 meaning 2^0=1 B-tree per keysize");
  std::puts("        treesize - B-trees pool in MB");
  std::puts("        treetype - i|e or I|E, meaning (Internal|External) or (Internal|External but building B-trees in "
            "128 passes)");
  std::puts("Example1: Tarvolisk TEKA.TXT");
  std::puts("Example2: Tarvolisk TEKA.TXT.Tarvolisk");
  std::puts("Example3: Tarvolisk TEKA.TXT TEKA.TXT.Tarvolisk 24 49000 i");
  std::puts("Note1: Example above uses (8x2^24)x10 bytes for hash and ~48GB for B-trees of physical RAM.");
  std::puts("Note2: The bigger the hash pool, the lesser B-tree tiering, i.e. significantly faster the compression is.");
  std::puts("Note3: The 'outfile' name is a dummy, it always is 'infile'+'.Tarvolisk', not a bug, just enforcing "
            "avoidance of filename mayhem.");
}

// The size test keeps the subtraction from reaching before the start of a short name. The
// comparison is case-sensitive, so "a.tarvolisk" is compressed.
bool is_compressed_name(const std::string& name) {
  return name.size() >= kExtensionLength &&
         std::memcmp(name.data() + name.size() - kExtensionLength, kExtension, kExtensionLength) == 0;
}

}  // namespace

int tarvolisk_main(int argc, char** argv) {
  // args keeps the program name at index 0, while n leaves it out; an argc of 0 gives n = -1,
  // which also ends in the usage text.
  std::vector<std::string> args(static_cast<size_t>(argc > 0 ? argc : 0));
  if (argc > 0) platform::utf8_arguments(argc, argv, args.data(), argc);
  const int n = argc - 1;

  print_banner();
  if (n <= 0) {
    print_usage();
    std::fflush(stdout);
    return kExitFailure;
  }

  platform::raise_priority();
  switch (platform::priority_class()) {
    case platform::PriorityClass::high:
      std::puts("Current priority class is HIGH_PRIORITY_CLASS.");
      break;
    case platform::PriorityClass::realtime:
      std::puts("Current priority class is REALTIME_PRIORITY_CLASS.");
      break;
    case platform::PriorityClass::other:
      break;
  }
  platform::bind_to_first_processor();
  // Set before either run starts, since compress_run keeps its outputs under temporary names until
  // its end.
  platform::remove_temporaries_on_interrupt();
  if (!platform::cpu_has_sse3())
    return fail_run(kExitFailure, "Tarvolisk: This processor lacks SSE3, which the decoder needs.\n");

  RunRequest request;
  request.infile = args[1];
  // decompress_run reads this count: 2 selects its benchmark.
  request.argument_count = n;
  // Only a regular file (or a link to one) is an input: a folder, a device, a
  // pipe or a socket has no size to read, or never ends.
  bool not_regular = false;
  request.input = open_regular_input(request.infile, &not_regular);
  if (!request.input && not_regular)
    return fail_run(kExitFailure, "Tarvolisk: Can't open '%s' file. It is not a regular file.\n",
                    request.infile.c_str());
  if (!request.input) return fail_run(kExitFailure, "Tarvolisk: Can't open '%s' file.\n", request.infile.c_str());
  // A failed seek leaves -1, as a failed tell may, so one test covers both. The seek back to the
  // start is needed because the runs read from the current position.
  int64_t size = -1;
  if (platform::seek64(request.input, 0, SEEK_END) == 0) size = platform::tell64(request.input);
  if (size < 0 || platform::seek64(request.input, 0, SEEK_SET) != 0)
    return fail_run(kExitFailure, "Tarvolisk: Can't read '%s' file.\n", request.infile.c_str());
  request.length = static_cast<uint64_t>(size);

  // Tested before the settings, so the arguments after a compressed name are never parsed; only
  // their number counts.
  if (is_compressed_name(request.infile)) return decompress_run(request);

  // Only exactly five arguments replace the built-in settings: "TEKA.TXT x 24 49000 i" passes
  // "24", "49000" and "i", and the output name in args[2] is not used.
  if (n == 5) {
    parse_settings(args[3].c_str(), args[4].c_str(), args[5].c_str(), request.settings);
    std::string problem = settings_problem(request.settings);
    if (!problem.empty()) return fail_run(kExitFailure, "%s\n", problem.c_str());
  }
  return compress_run(request);
}

}  // namespace tarvolisk
