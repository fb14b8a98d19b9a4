// Numbers as text with comma groups. Two routines fill a fixed, zero-padded field
// of 26 characters from which callers show a right-hand part (a fixed position p
// added to the returned pointer gives a column of 26 - p characters); the third
// gives only the digits the number needs.
#pragma once

#include <cstdint>

namespace tarvolisk {

// A caller-owned text buffer: positions 0..25 and the terminator at 26.
struct NumberText {
  char text[27];
};

// Commas every 3 digits, all 26 positions, leading places "0"; returns position 0.
const char* format_padded(uint64_t value, NumberText& buffer, uint32_t radix = 10);

// Commas every 4 digits, all 26 positions, leading places "0"; returns position 0.
const char* format_padded_hex(uint64_t value, NumberText& buffer, uint32_t radix = 16);

// Commas every 3 digits, only the digits needed, ending at position 25.
const char* format_plain(uint64_t value, NumberText& buffer, uint32_t radix = 10);

}  // namespace tarvolisk
