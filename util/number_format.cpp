#include "util/number_format.h"

namespace tarvolisk {

namespace {

constexpr int kField = 26;

// Writes the digits most significant first from position 0, terminated, and
// returns how many there are.
int write_digits(uint64_t value, char* text, uint32_t radix) {
  int n = 0;
  do {
    uint32_t digit = static_cast<uint32_t>(value % radix);
    text[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    value /= radix;
  } while (value != 0);
  text[n] = '\0';
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    char t = text[i];
    text[i] = text[j];
    text[j] = t;
  }
  text[kField] = '\0';
  return n;
}

// Fills all 26 positions from the right: the digits, then "0" places, with a
// comma after every `group` digit places. The digits sit at the left of the same
// buffer; the fill from the right never overtakes a digit still to be read.
const char* fill_padded(uint64_t value, NumberText& buffer, uint32_t radix, int group) {
  char* text = buffer.text;
  int digits = write_digits(value, text, radix);
  int source = digits - 1;
  int dest = kField - 1;
  int k = 0;
  while (dest >= 0) {
    text[dest--] = source >= 0 ? text[source--] : '0';
    ++k;
    if (k % group == 0 && dest >= 0) text[dest--] = ',';
  }
  return text;
}

}  // namespace

const char* format_padded(uint64_t value, NumberText& buffer, uint32_t radix) {
  return fill_padded(value, buffer, radix, 3);
}

const char* format_padded_hex(uint64_t value, NumberText& buffer, uint32_t radix) {
  return fill_padded(value, buffer, radix, 4);
}

const char* format_plain(uint64_t value, NumberText& buffer, uint32_t radix) {
  char* text = buffer.text;
  int digits = write_digits(value, text, radix);
  int source = digits - 1;
  int dest = kField - 1;
  int k = 0;
  while (source >= 0) {
    text[dest--] = text[source--];
    ++k;
    if (k % 3 == 0 && source >= 0) text[dest--] = ',';
  }
  return text + dest + 1;
}

}  // namespace tarvolisk
