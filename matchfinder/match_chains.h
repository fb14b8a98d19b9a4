// Previous-occurrence chains for the three longest gate keys (18, 36 and 64 bytes).
//
// Every occurrence of the T bytes at the current position begins with the row's
// gate key, and the sweep of the previous occurrences gives for every position
// P the latest earlier position that holds the same key. Kept per position,
// these links form a chain from every position back through all earlier
// occurrences of its key, nearest first. A search row walks that chain instead of
// scanning its window: the first candidate that lies wholly before the current
// position, inside the window, and whose T bytes are equal, is exactly the first
// occurrence the substring search of the reversed copy would find.
//
// Memory: 4 bytes per input byte and chain (12 bytes per input byte) while the
// input is below 4 GiB, 8 bytes per chain above. Without that memory the match
// finder searches the windows as before.
#pragma once

#include <cstdint>

namespace tarvolisk {

// How a MatchFinder answers its search rows; tests compare the two.
enum class SearchMode {
  automatic,  // chains when their memory can be had, else window scans
  scan,       // the plain form: every window scanned with the substring search
};

}  // namespace tarvolisk
