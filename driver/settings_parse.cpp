/*
 * Turns three argument strings into key index settings, then judges them in a separate step.
 * parse_settings reports no errors and stores even unusable numbers, so settings_problem has to be
 * asked before the settings are used.
 */
#include "driver/settings_parse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tarvolisk {

int32_t read_decimal(const char* text) {
  errno = 0;
  long long value = std::strtoll(text, nullptr, 10);
  // strtoll stops at the limits of long long when the text is too large, so these two tests catch
  // that case too: "3000000000" gives 2147483647.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void parse_settings(const char* hashsize, const char* treesize, const char* treetype, RunSettings& settings) {
  settings.hashsize = read_decimal(hashsize);
  settings.passhashsize = settings.hashsize;
  // Only the first character counts. A lower-case letter leaves the pass hash size equal to
  // hashsize, while a capital derives it for 128 passes; an empty string falls to the default.
  switch (treetype[0]) {
    case 'i':
      settings.treetype = kTreeTypeInternal;
      break;
    case 'I':
      settings.treetype = kTreeTypeInternal;
      settings.passhashsize = passhashsize_for_128_passes(settings.hashsize);
      break;
    case 'e':
      settings.treetype = kTreeTypeExternal;
      break;
    case 'E':
      settings.treetype = kTreeTypeExternal;
      settings.passhashsize = passhashsize_for_128_passes(settings.hashsize);
      break;
    default:
      break;  // the tree type keeps its built-in value
  }
  settings.treesize = read_decimal(treesize);
}

std::string settings_problem(const RunSettings& settings) {
  if (settings.hashsize < 0 || settings.hashsize > kMaxHashSize)
    return "Tarvolisk: hashsize " + std::to_string(settings.hashsize) + " is out of range; accepted are 0.." +
           std::to_string(kMaxHashSize) + ".";
  // After a lower-case tree type both sizes are equal and this test passes; it guards the derived
  // value.
  if (settings.passhashsize < 0 || settings.passhashsize > settings.hashsize)
    return "Tarvolisk: pass hash size " + std::to_string(settings.passhashsize) + " is out of range.";
  if (settings.treesize < 0)
    return "Tarvolisk: treesize " + std::to_string(settings.treesize) + " is negative; give the B-tree pool in MB.";
  return {};
}

}  // namespace tarvolisk
