// Arbitrary bytes as the three settings arguments (hashsize, treesize, treetype),
// split at zero bytes: the parse must match a plain model of base-10 reading with
// clamping, and settings_problem must refuse exactly the settings outside what
// the key index takes.
#include <cctype>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/run_settings.h"
#include "driver/settings_parse.h"
#include "fuzz_support.h"

using namespace tarvolisk;

namespace {

// Reads as many digits as follow optional whitespace and one optional sign, then stops at the
// first other character: " -12x" gives -12, and text without digits gives 0.
int32_t model_decimal(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // Capping at every digit keeps the next value * 10 + 9 within 64 bits however long the input
    // is, and further digits, even zeros, cannot bring the value back into range.
    if (value > int64_t{1} << 40) value = int64_t{1} << 40;  // far outside the 32-bit range either way
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(3);
  size_t part = 0;
  // The third zero byte makes part 3 and ends the loop, so parts is never indexed past its end;
  // with fewer zero bytes the later arguments stay empty.
  for (size_t i = 0; i < size && part < 3; ++i) {
    if (data[i] == 0) ++part;
    else parts[part] += static_cast<char>(data[i]);
  }
  for (const auto& p : parts)
    fuzzing::require(read_decimal(p.c_str()) == model_decimal(p), "read_decimal agrees with the model");

  RunSettings settings;
  parse_settings(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), settings);
  const int32_t hashsize = model_decimal(parts[0]);
  fuzzing::require(settings.hashsize == hashsize, "hashsize is the first argument");
  fuzzing::require(settings.treesize == model_decimal(parts[1]), "treesize is the second argument");
  const char type = parts[2].empty() ? '\0' : parts[2][0];
  // Only a capital letter asks for several passes: hashsize 24 then gives 17 pass bits, so 2^7 =
  // 128 passes, while 7 or less leaves the value whole.
  const bool passes = (type == 'I' || type == 'E') && hashsize > 7;
  fuzzing::require(settings.passhashsize == (passes ? hashsize - 7 : hashsize), "pass hash size");
  const int32_t expected_type = (type == 'i' || type == 'I') ? 3 : (type == 'e' || type == 'E') ? 2 : RunSettings{}.treetype;
  fuzzing::require(settings.treetype == expected_type, "tree type");

  const std::string problem = settings_problem(settings);
  const bool usable = settings.hashsize >= 0 && settings.hashsize <= kMaxHashSize && settings.treesize >= 0 &&
                      settings.passhashsize >= 0 && settings.passhashsize <= settings.hashsize;
  // Equality tests both directions: a usable setting must give an empty message, and an unusable
  // one must not.
  fuzzing::require(problem.empty() == usable, "settings_problem refuses exactly the unusable settings");
  if (!usable) fuzzing::require(problem.rfind("Tarvolisk: ", 0) == 0, "the message begins with the program's name");
  return 0;
}
