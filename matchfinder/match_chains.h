// Previous-occurrence chains for the three longest gate keys (18, 36 and 64 bytes).
//
// Every occurrence of the T bytes at the current position begins with the row's
// gate key, and the index sweep learns for every position P the latest earlier
// position that holds the same key (the lastseen it replaces). Kept per position,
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

enum class SearchMode {
  automatic,  // chains when their memory can be had, else window scans; in
              // memory the sweep runs ahead in blocks, one key size at a time
  scan,       // the plain form: every window scanned with the substring search
              // and the sweep position by position, as through a swap file
};

// Chosen before the first FindMatch of a run; tests compare the two.
extern SearchMode match_search_mode;

// Releases the chains (a later FindMatch sets them up again).
void release_match_chains();

class PreviousOccurrences;

// Where the sweep takes its answers from: nullptr (the start) for the key
// index; otherwise `answers`, built over the input that FindMatch is given,
// with the key index's key sizes, and not swept yet. It gives the same answers
// and leaves the key index as it is (it need not be built at all). Set it
// before the first FindMatch over that input and reset it to nullptr after
// the last one.
void use_previous_occurrences(PreviousOccurrences* answers);

}  // namespace tarvolisk
