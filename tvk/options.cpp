/*
 * Turns the command line into an Options. parse_options walks argv, finds each option in the one
 * static table, and lets that entry's apply function write into the Options; apply prints its own
 * message and returns false for a bad value, which ends the walk. after_option then runs after
 * every applied option, so help and version act as soon as they are met. The same table supplies
 * the usage text, so a new option needs only an entry there and, if it has to check a value, a
 * setter.
 */
#include "tvk/options.h"

#include <tarvolisk.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tvk/frame_format.h"
#include "tvk/messages.h"

namespace tvk {
namespace {

const char* const kUsageHead =
    "Usage: tvk [OPTION]... [FILE]...\n"
    "Compresses each FILE to FILE.tvk, or decompresses FILE.tvk to FILE (-d).\n"
    "With no FILE, or when FILE is -, reads standard input and writes standard output.\n"
    "Called as untvk it decompresses (tvk -d), as tvkcat it decompresses to standard output (tvk -dc).\n"
    "\n";
const char* const kUsageTail =
    "\n"
    "SIZE is a number of bytes with an optional K, M or G (1024-based).\n"
    "Exit status: 0 on success, 1 on any failure.\n";

// Takes digits only, with no unit. The limit of six characters stands in for an overflow check, as
// 999999 is the largest result; leading zeros count towards it, so "0000001" is refused. `value`
// is written only on success.
bool parse_count(const std::string& text, unsigned& value) {
  if (text.empty() || text.size() > 6) return false;
  unsigned v = 0;
  for (char c : text) {
    // The cast matters because isdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  value = v;
  return true;
}

// parse_count writes straight into o.threads, which is fine because it leaves its target alone
// when it fails.
bool set_threads(Options& o, const std::string& v) {
  if (!parse_count(v, o.threads)) {
    TVK_ERROR(msg::kBadThreads, v.c_str());
    return false;
  }
  return true;
}

bool set_decode_weight(Options& o, const std::string& v) {
  if (v == "fastest") {
    o.decode_weight = TARVOLISK_DECODE_WEIGHT_FASTEST;
    return true;
  }
  // A plain decimal number, 0 .. 64.
  char* end = nullptr;
  // The test of the first character keeps out what strtod would otherwise take: leading spaces, a
  // sign, "inf" and "nan". When it fails, strtod is not called and `end` stays nullptr, which the
  // next line refuses.
  const double w = v.empty() || !(isdigit(static_cast<unsigned char>(v[0])) || v[0] == '.') ? -1 : std::strtod(v.c_str(), &end);
  // `*end` must be the terminator, so "0.5x" is refused, and so is ".", where strtod converts
  // nothing and leaves `end` at the start.
  if (end == nullptr || *end != '\0' || !(w >= 0 && w <= 64)) {
    TVK_ERROR(msg::kBadDecodeWeight, v.c_str());
    return false;
  }
  o.decode_weight = w;
  return true;
}

// One instance per level, because apply is a plain function pointer and has no room for a captured
// level. The unused string parameter is there to match its signature.
template <int kLevel>
bool set_level(Options& o, const std::string&) {
  o.level = kLevel;
  return true;
}

bool set_memory(Options& o, const std::string& v) {
  uint64_t m;
  if (!parse_size(v, m) || m == 0) {
    TVK_ERROR(msg::kBadMemory, v.c_str());
    return false;
  }
  o.memory_limit = m;
  return true;
}

bool set_block(Options& o, const std::string& v) {
  uint64_t b;
  // The range is checked on the 64-bit number, before the narrowing below: 5G is compared as
  // 5368709120, whereas cast first it would wrap to 1073741824 and pass for 1G.
  if (!parse_size(v, b) || b < kMinBlockSize || b > kMaxBlockSize) {
    TVK_ERROR(msg::kBadBlockSize, v.c_str());
    return false;
  }
  o.block_size = static_cast<uint32_t>(b);
  return true;
}

bool set_suffix(Options& o, const std::string& v) {
  // The suffix is appended to a file's name, so an empty one would give output and input the same
  // name, and a separator would point into another folder. A backslash separates folders only on
  // Windows; elsewhere it is an ordinary character in a name.
  if (v.empty() || v.find('/') != std::string::npos
#if defined(_WIN32)
      || v.find('\\') != std::string::npos
#endif
  ) {
    TVK_ERROR(msg::kBadSuffix, v.c_str());
    return false;
  }
  o.suffix = v;
  return true;
}

// The command's own name: argv[0] without its folder (and a Windows ".exe").
std::string called_as(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  // More than four characters, so that a file called just ".exe" keeps its name. Only the copied
  // tail is lowercased for the comparison: "Tool.EXE" becomes "Tool".
  if (name.size() > 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".exe") name.resize(name.size() - 4);
  }
  return name;
}

void print_usage() {
  std::fputs(kUsageHead, stdout);
  // Entries without help are skipped; the levels -2 to -9 are covered by the line of -1.
  for (const OptionSpec& entry : option_table())
    if (entry.help) std::fputs(entry.help, stdout);
  std::fputs(kUsageTail, stdout);
}

// The option whose long name is `name` ("--name"), or nullptr.
const OptionSpec* find_long(const std::string& name) {
  // Compares whole names only, so an abbreviation such as "--decomp" is not found. The
  // alternatives are walked in place: in "--decompress|--uncompress" the first has length 12, and
  // p then moves on 13, past the bar.
  for (const OptionSpec& entry : option_table()) {
    if (!entry.long_names) continue;
    const char* p = entry.long_names;
    while (*p) {
      const char* end = std::strchr(p, '|');
      const size_t length = end ? size_t(end - p) : std::strlen(p);
      if (name.size() == length && name.compare(0, length, p, length) == 0) return &entry;
      // The last alternative has no bar to skip, so p lands on the terminator and the loop ends.
      p += length + (end ? 1 : 0);
    }
  }
  return nullptr;
}

// Entries without a short name hold 0 and cannot match, since c comes from inside a C string and
// is never 0.
const OptionSpec* find_short(char c) {
  for (const OptionSpec& entry : option_table())
    if (entry.short_name == c) return &entry;
  return nullptr;
}

// 1: go on; 0: exit 0; -1: exit 1.
int after_option(const Options& o) {
  // Called after each option, not at the end: "-h --bogus" prints the help and succeeds, while
  // "--bogus -h" fails first.
  switch (o.stop) {
    case Options::Stop::help: print_usage(); return 0;
    case Options::Stop::version:
      std::printf("tvk %s (frame format %u, library %s)\n", TARVOLISK_VERSION_STRING, unsigned(kFrameVersion),
                  tarvolisk_version());
      return 0;
    case Options::Stop::none: break;
  }
  return 1;
}

}  // namespace

const std::vector<OptionSpec>& option_table() {
  using O = Options&;
  using V = const std::string&;
  // Built on the first call and never changed, so the entry pointers that find_long and find_short
  // return stay valid. The lambdas must capture nothing, or they would not convert to the function
  // pointer in OptionSpec. Opposite options write the same field, so the last one given wins; -q
  // and -v instead step verbosity from its default of 2, so -qq reaches 0.
  static const std::vector<OptionSpec> table = {
      {'z', "--compress", false, "  -z, --compress        compress (the default)\n",
       [](O o, V) { o.mode = Mode::compress; return true; }},
      {'d', "--decompress|--uncompress", false, "  -d, --decompress      decompress\n",
       [](O o, V) { o.mode = Mode::decompress; return true; }},
      {'t', "--test", false, "  -t, --test            check the integrity of compressed files (writes nothing)\n",
       [](O o, V) { o.mode = Mode::test; return true; }},
      {'l', "--list", false, "  -l, --list            list the frames of compressed files\n",
       [](O o, V) { o.mode = Mode::list; return true; }},
      {'b', "--bench", false, "  -b, --bench           benchmark compression and decompression in memory\n",
       [](O o, V) { o.mode = Mode::bench; return true; }},
      {'1', "--fast", false, "  -1 .. -9              compression level: -1 (--fast) fastest, -5 the default, -9 (--best) smallest\n",
       set_level<1>},
      {'2', nullptr, false, nullptr, set_level<2>},
      {'3', nullptr, false, nullptr, set_level<3>},
      {'4', nullptr, false, nullptr, set_level<4>},
      {'5', nullptr, false, nullptr, set_level<5>},
      {'6', nullptr, false, nullptr, set_level<6>},
      {'7', nullptr, false, nullptr, set_level<7>},
      {'8', nullptr, false, nullptr, set_level<8>},
      {'9', "--best", false, nullptr, set_level<9>},
      {0, "--decode-weight", true,
       "      --decode-weight=W  levels 6-9: decoding time against size, 0 (smallest) .. 64, 0.5 default;\n"
       "                         'fastest': per block the fastest to decode that is no larger than -5\n",
       set_decode_weight},
      {'c', "--stdout|--to-stdout", false, "  -c, --stdout          write to standard output\n",
       [](O o, V) { o.to_stdout = true; return true; }},
      {'o', "--output", true, "  -o FILE               write to FILE (one input only)\n",
       [](O o, V v) { o.output = v; return true; }},
      {'f', "--force", false, "  -f, --force           replace existing outputs; write compressed data to a terminal\n",
       [](O o, V) { o.force = true; return true; }},
      {'k', "--keep", false, "  -k, --keep            keep the source files (the default)\n",
       [](O o, V) { o.remove_source = false; return true; }},
      {0, "--rm", false, "      --rm              remove each source file once its output is complete\n",
       [](O o, V) { o.remove_source = true; return true; }},
      {'T', "--threads", true, "  -T N, --threads=N     use N threads (0: all cores, the default)\n", set_threads},
      {'M', "--memory", true, "  -M SIZE, --memory=SIZE  memory limit (default: half the available memory)\n",
       set_memory},
      {'B', "--block-size", true,
       "  -B SIZE, --block-size=SIZE  block size, 1K .. 1G (default: 1M, less when memory is short)\n", set_block},
      {'r', "--recursive", false, "  -r, --recursive       go into folders: every file in them, and in theirs\n",
       [](O o, V) { o.recursive = true; return true; }},
      {'S', "--suffix", true, "  -S SUF, --suffix=SUF  the suffix of compressed files (default: .tvk)\n", set_suffix},
      {0, "--progress", false, "      --progress        show the progress line even when standard error is not a terminal\n",
       [](O o, V) { o.progress = true; return true; }},
      {0, "--no-progress", false, "      --no-progress     never show the progress line\n",
       [](O o, V) { o.progress = false; return true; }},
      {0, "--sparse", false,
       "      --sparse          write runs of zeros as holes, to standard output too (the default for files)\n",
       [](O o, V) { o.sparse = true; return true; }},
      {0, "--no-sparse", false, "      --no-sparse       write every zero byte, holes in no output\n",
       [](O o, V) { o.sparse = false; return true; }},
      {0, "--check-first", false,
       "      --check-first     -d to standard output: check the whole input before writing (reads it twice)\n",
       [](O o, V) { o.check_first = true; return true; }},
      {'q', "--quiet", false, "  -q, --quiet           print only errors (-qq: nothing)\n",
       [](O o, V) { --o.verbosity; return true; }},
      {'v', "--verbose", false, "  -v, --verbose         print more\n",
       [](O o, V) { ++o.verbosity; return true; }},
      {'h', "--help", false, "  -h, --help            print this help and exit\n",
       [](O o, V) { o.stop = Options::Stop::help; return true; }},
      {'V', "--version", false, "  -V, --version         print the version and exit\n",
       [](O o, V) { o.stop = Options::Stop::version; return true; }},
  };
  return table;
}

bool parse_size(const std::string& text, uint64_t& value) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  size_t pos = 0;
  uint64_t v = 0;
  while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    // Tested before multiplying, so v * 10 + digit cannot wrap. With v at 1844674407370955161, a
    // digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++pos;
  }
  // What follows the digits must be a unit letter, alone or with "B" or "iB": "64KiB" gives shift
  // 10 and 65536. A bare "64B" is refused, as B is not a unit letter.
  std::string unit = text.substr(pos);
  unsigned shift = 0;
  if (!unit.empty()) {
    switch (unit[0]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return false;
    }
    const std::string rest = unit.substr(1);
    if (!(rest.empty() || rest == "B" || rest == "iB")) return false;
  }
  // Refuses a number whose high bits the shift would drop; with G the largest accepted is
  // 17179869183.
  if (shift && v > (UINT64_MAX >> shift)) return false;
  value = v << shift;
  return true;
}

int parse_options(int argc, char** argv, Options& o) {
  const std::string name = called_as(argc > 0 ? argv[0] : nullptr);
  // The name only sets defaults before any option is read, so a later option can still change the
  // mode.
  if (name == "untvk") o.mode = Mode::decompress;
  if (name == "tvkcat") {
    o.mode = Mode::decompress;
    o.to_stdout = true;
  }
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is kept as a file name, as is everything after "--", even a second "--". Files
    // and options may be mixed in any order.
    if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      // Cut at the first "=", so the value may hold more of them: "--suffix=.a=b" gives ".a=b".
      // Without one, eq is npos and substr returns the whole argument.
      const std::string name = arg.substr(0, eq);
      // Kept apart from the value's content, so that "--output=" passes an empty value instead of
      // taking the next argument.
      const bool has_value = eq != std::string::npos;
      const OptionSpec* entry = find_long(name);
      if (!entry) {
        TVK_ERROR(msg::kUnknownOption, name.c_str());
        return -1;
      }
      std::string value = has_value ? arg.substr(eq + 1) : "";
      if (!entry->takes_value && has_value) {
        TVK_ERROR(msg::kTakesNoValue, name.c_str());
        return -1;
      }
      if (entry->takes_value && !has_value) {
        if (i + 1 >= argc) {
          TVK_ERROR(msg::kNeedsValue, name.c_str());
          return -1;
        }
        // The next argument is taken whatever it looks like, even with a leading dash, and ++i
        // keeps the loop from reading it again.
        value = argv[++i];
      }
      if (!entry->apply(o, value)) return -1;
      const int next = after_option(o);
      if (next != 1) return next;
      continue;
    }
    // Short options can be joined: "-dc" applies d, then c. One that takes a value ends the group,
    // so in "-dT4" the 4 is the thread count, while in "-d4" it is a level.
    for (size_t at = 1; at < arg.size(); ++at) {
      const char c = arg[at];
      const OptionSpec* entry = find_short(c);
      if (!entry) {
        const std::string name = std::string("-") + c;
        TVK_ERROR(msg::kUnknownOption, name.c_str());
        return -1;
      }
      std::string value;
      if (entry->takes_value) {
        if (at + 1 < arg.size()) {
          // The rest is taken as it stands, so an "=" here becomes part of the value, unlike with
          // long names.
          value = arg.substr(at + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          const std::string name = std::string("-") + c;
          TVK_ERROR(msg::kNeedsValue, name.c_str());
          return -1;
        }
        // The value used up the rest of the argument, so this ends the inner loop.
        at = arg.size();
      }
      if (!entry->apply(o, value)) return -1;
      const int next = after_option(o);
      if (next != 1) return next;
    }
  }
  return 1;
}

}  // namespace tvk
