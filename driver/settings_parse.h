// The five-argument settings: hash-pool bits, B-tree pool size and tree type.
#pragma once

#include <string>

#include "driver/run_settings.h"

namespace tarvolisk {

// A decimal integer read the way the C library's base-10 conversion reads it:
// leading white space and a sign accepted, reading stops at the first non-digit,
// no digits read as 0, values outside the 32-bit range clamped to it.
int32_t read_decimal(const char* text);

// Fills hashsize, passhashsize, treesize and treetype from the three arguments.
void parse_settings(const char* hashsize, const char* treesize, const char* treetype, RunSettings& settings);

// Empty when the key index can work with the settings; otherwise the reason, as a
// message line that begins "Tarvolisk: ".
std::string settings_problem(const RunSettings& settings);

}  // namespace tarvolisk
