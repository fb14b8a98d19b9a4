// One argument of a Windows command line, quoted so that the program's parser
// gives it back unchanged: backslashes are literal except before a quote,
// where they double. Header-only, for the suites of the program and of tvk.
#pragma once

#if defined(_WIN32)
#include <string>

namespace tarvolisk::testing {

inline std::wstring quote_argument(const std::wstring& s) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : s) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      backslashes = 0;
    }
    if (c != L'\\') out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace tarvolisk::testing
#endif
