// The command line of tvk: what it asks for, and the table of options that
// reads it (one entry per option, with its help line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tarvolisk.h>

namespace tvk {

enum class Mode { compress, decompress, test, list, bench };

struct Options {
  Mode mode = Mode::compress;
  bool to_stdout = false;
  std::optional<std::string> output;
  bool force = false;
  bool remove_source = false;
  int verbosity = 2;  // 0 nothing, 1 errors, 2 summaries, 3 details
  unsigned threads = 0;  // 0: all cores
  int level = TARVOLISK_LEVEL_DEFAULT;                     // -1 .. -9 (the library's levels)
  double decode_weight = TARVOLISK_DECODE_WEIGHT_DEFAULT;  // --decode-weight; < 0: the level's own
  std::optional<uint64_t> memory_limit;
  std::optional<uint32_t> block_size;
  bool recursive = false;               // -r: the files in folders, and in theirs
  std::optional<bool> progress;         // --[no-]progress; unset: on a terminal, unless -q
  std::string suffix = ".tvk";          // -S
  // Runs of zeros as holes: unset, in output files but not standard output.
  std::optional<bool> sparse;
  bool check_first = false;  // to standard output: the whole input checked before a byte goes out
  std::vector<std::string> files;
  // -h or -V: printed, and the command ends there.
  enum class Stop { none, help, version } stop = Stop::none;
};

// One option of the table. `apply` gets the value (empty for an option that
// takes none) and says whether it was good (it prints the message when not).
struct OptionSpec {
  char short_name;          // 0: none
  const char* long_names;   // "--decompress|--uncompress"; nullptr: none
  bool takes_value;
  const char* help;         // its line in --help; nullptr: not listed
  bool (*apply)(Options& options, const std::string& value);
};

// The table, in the order of --help.
const std::vector<OptionSpec>& option_table();

// "SIZE": a number of bytes with an optional K, M or G (1024-based) and B or iB.
bool parse_size(const std::string& text, uint64_t& value);

// Reads the arguments into `options`, after the defaults of the name the
// command was called by (argv[0]: "untvk" decompresses, "tvkcat"
// decompresses to standard output). 1: go on; 0: exit 0 (help, version
// printed); -1: exit 1 (the message printed).
int parse_options(int argc, char** argv, Options& options);

}  // namespace tvk
