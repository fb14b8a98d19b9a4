/*
 * Compresses a byte buffer in one forward pass and generates pseudo-random text as input for it.
 * At each position a hash chain over earlier positions yields the nearest offset for every usable
 * match length, and the first table row that one of these offsets fits becomes the token. Bytes
 * with no fitting row wait in a small literal buffer, which has to be written before the next
 * token so that the stream keeps input order. Counters are updated along with the writes.
 */
#include "bench_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace tarvolisk::bench {

namespace {

// One token form with its repeat count, in the order of preference.
// The token is (D << shift) | low, written as `bytes` little-endian bytes.
struct Row {
  // Output bytes of the whole form: one copy times (repeats + 1), so 704 is 64 * 11. A match moves
  // the position by this amount.
  uint16_t total;
  // D must be below 2^window_bits. In every row window_bits + shift equals 8 * bytes, so such a D
  // fills the token without losing high bits.
  uint8_t window_bits;
  uint8_t bytes;
  uint8_t repeats;
  uint8_t shift;
  uint16_t low;
  char kind;  // L S E T M R X: for the counts
};

// The code takes bits 8 to 10, just under the shift of 11 that its rows use: k1828(7) is 0x703.
constexpr uint16_t k1828(unsigned code) { return static_cast<uint16_t>((code << 8) | 0x03); }

// The first row that fits wins, even if a later one covers more. If the only candidate matches 128
// bytes at D = 1000, the 120-byte row is taken (6 stream bytes) before the 128-byte row (7 bytes).
// A total added here must also be in kTotals, or its nearest offset stays 0 and the row is never
// chosen.
constexpr Row kRows[] = {
    {704, 40, 6, 10, 8, 0x93, 'X'}, {320, 40, 6, 4, 8, 0x93, 'X'},  {256, 40, 6, 3, 8, 0x93, 'X'},
    {192, 40, 6, 2, 8, 0x93, 'X'},  {90, 9, 2, 2, 7, 0x7C, 'T'},    {44, 9, 2, 1, 7, 0x6C, 'T'},
    {120, 17, 3, 3, 7, 0x3C, 'T'},  {60, 9, 2, 1, 7, 0x7C, 'T'},    {96, 12, 2, 3, 4, 0x08, 'M'},
    {128, 40, 6, 1, 8, 0x93, 'X'},  {90, 17, 3, 2, 7, 0x3C, 'T'},   {72, 12, 2, 2, 4, 0x08, 'M'},
    {96, 20, 3, 3, 4, 0x04, 'M'},   {48, 12, 2, 1, 4, 0x08, 'M'},   {60, 17, 3, 1, 7, 0x3C, 'T'},
    {30, 9, 2, 0, 7, 0x7C, 'T'},    {72, 20, 3, 2, 4, 0x04, 'M'},   {56, 13, 3, 1, 11, k1828(7), 'R'},
    {96, 28, 4, 3, 4, 0x00, 'M'},   {72, 28, 4, 2, 4, 0x00, 'M'},   {48, 20, 3, 1, 4, 0x04, 'M'},
    {24, 12, 2, 0, 4, 0x08, 'M'},   {12, 4, 1, 0, 4, 0x07, 'S'},    {56, 21, 4, 1, 11, k1828(6), 'R'},
    {44, 17, 3, 1, 7, 0x2C, 'T'},   {22, 9, 2, 0, 7, 0x6C, 'T'},    {64, 40, 6, 0, 8, 0x93, 'X'},
    {30, 17, 3, 0, 7, 0x3C, 'T'},   {48, 28, 4, 1, 4, 0x00, 'M'},   {56, 29, 5, 1, 11, k1828(5), 'R'},
    {28, 13, 3, 0, 11, k1828(7), 'R'}, {36, 13, 3, 1, 11, k1828(3), 'R'}, {56, 37, 6, 1, 11, k1828(4), 'R'},
    {24, 20, 3, 0, 4, 0x04, 'M'},   {16, 12, 2, 0, 4, 0x02, 'S'},   {8, 4, 1, 0, 4, 0x0B, 'S'},
    {22, 17, 3, 0, 7, 0x2C, 'T'},   {36, 21, 4, 1, 11, k1828(2), 'R'}, {28, 21, 4, 0, 11, k1828(6), 'R'},
    {14, 9, 2, 0, 7, 0x5C, 'T'},    {36, 29, 5, 1, 11, k1828(1), 'R'}, {24, 28, 4, 0, 4, 0x00, 'M'},
    {18, 13, 3, 0, 11, k1828(3), 'R'}, {12, 12, 2, 0, 4, 0x06, 'S'}, {28, 29, 5, 0, 11, k1828(5), 'R'},
    {16, 20, 3, 0, 4, 0x01, 'S'},   {36, 37, 6, 1, 11, k1828(0), 'R'}, {28, 37, 6, 0, 11, k1828(4), 'R'},
    {14, 17, 3, 0, 7, 0x1C, 'T'},   {18, 21, 4, 0, 11, k1828(2), 'R'}, {16, 24, 4, 0, 8, 0xA3, 'E'},
    {12, 20, 3, 0, 4, 0x05, 'S'},   {8, 12, 2, 0, 4, 0x0A, 'S'},    {4, 4, 1, 0, 4, 0x0F, 'S'},
    {18, 29, 5, 0, 11, k1828(1), 'R'}, {14, 24, 4, 0, 8, 0xB3, 'E'}, {18, 37, 6, 0, 11, k1828(0), 'R'},
    {12, 24, 4, 0, 8, 0xC3, 'E'},   {6, 9, 2, 0, 7, 0x4C, 'T'},     {8, 20, 3, 0, 4, 0x09, 'S'},
    {10, 24, 4, 0, 8, 0xD3, 'E'},   {8, 24, 4, 0, 8, 0xE3, 'E'},    {6, 17, 3, 0, 7, 0x0C, 'T'},
    {4, 12, 2, 0, 4, 0x0E, 'S'},    {6, 24, 4, 0, 8, 0xF3, 'E'},    {4, 20, 3, 0, 4, 0x0D, 'S'},
};

constexpr size_t kMaxTotal = 704;
// One more than kMaxTotal: a search starts at n - 706 at the latest, so even a 704-byte match
// leaves two bytes and a non-empty stream ends in a literal run. Inputs of up to 705 bytes become
// literals only.
constexpr size_t kTailLiterals = 705;  // the last positions are never searched

uint32_t hash4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  // The product wraps at 32 bits and its upper 16 bits are kept, which matches the 1 << 16 entries
  // of head.
  return (v * 2654435761u) >> 16;
}

}  // namespace

std::string TokenCounts::summary() const {
  char text[320];
  // Ten counters of up to 20 digits and the fixed text stay below 320 characters, so nothing is
  // cut off.
  std::snprintf(text, sizeof text,
                "runs %llu (%llu lit), short %llu, even %llu, stride %llu, m24 %llu, m18/28 %llu, m64 %llu, "
                "markers %llu, D<48 %llu",
                (unsigned long long)literal_runs, (unsigned long long)literal_bytes,
                (unsigned long long)short_matches, (unsigned long long)even_matches,
                (unsigned long long)stride_matches, (unsigned long long)match24,
                (unsigned long long)match18or28, (unsigned long long)match64, (unsigned long long)markers,
                (unsigned long long)near_matches);
  return text;
}

EncodedStream greedy_encode(const Bytes& input, unsigned chain_depth) {
  EncodedStream e;
  const size_t n = input.size();
  std::vector<uint32_t> head(1 << 16, 0);  // position + 1 of the latest key, 0 = none
  // Indexed by position, holding the previous position + 1 with the same hash; following it goes
  // to ever larger offsets.
  std::vector<uint32_t> prev(n, 0);
  size_t inserted = 0;
  // Catches up on all positions before end, including those a match jumped over. The second
  // condition keeps hash4 from reading past the input.
  auto insert_upto = [&](size_t end) {
    for (; inserted < end && inserted + 4 <= n; ++inserted) {
      const uint32_t h = hash4(&input[inserted]);
      prev[inserted] = head[h];
      head[h] = static_cast<uint32_t>(inserted + 1);
    }
  };

  Bytes pending;  // literals not yet written
  auto flush_literals = [&]() {
    for (size_t i = 0; i < pending.size(); i += 7) {
      const size_t k = std::min<size_t>(7, pending.size() - i);
      // The length sits in the high nibble, so a run can't exceed 7: a length of 8 would give
      // 0x83, the repeat marker.
      e.stream.push_back(static_cast<uint8_t>((k << 4) | 0x3));
      e.stream.insert(e.stream.end(), pending.begin() + i, pending.begin() + i + k);
      ++e.counts.literal_runs;
      e.counts.literal_bytes += k;
    }
    pending.clear();
  };

  // Nearest offset at which each total length occurs without overlap (0 = none).
  std::array<uint64_t, kMaxTotal + 1> nearest{};
  static constexpr uint16_t kTotals[] = {4,  6,  8,  10, 12, 14, 16, 18,  22,  24,  28,  30,  36,  44,
                                         48, 56, 60, 64, 72, 90, 96, 120, 128, 192, 256, 320, 704};
  size_t pos = 0;
  const size_t searched_end = n > kTailLiterals ? n - kTailLiterals : 0;
  while (pos < n) {
    const Row* chosen = nullptr;
    uint64_t chosen_d = 0;
    if (pos < searched_end) {
      // The current position is not inserted yet, so a candidate always lies before it and d is at
      // least 1.
      insert_upto(pos);
      for (uint16_t t : kTotals) nearest[t] = 0;
      uint32_t cand = head[hash4(&input[pos])];
      for (unsigned depth = 0; cand != 0 && depth < chain_depth; ++depth, cand = prev[cand - 1]) {
        const size_t at = cand - 1;
        const uint64_t d = pos - at;
        // Capping the length at d keeps source and destination apart: at d = 5 only the 4-byte
        // total can qualify.
        const size_t limit = std::min<size_t>({kMaxTotal, n - pos, d});
        size_t len = 0;
        while (len < limit && input[at + len] == input[pos + len]) ++len;
        for (uint16_t t : kTotals) {
          // Relies on kTotals being in ascending order.
          if (t > len) break;
          // Candidates come nearest first, so the first offset stored is the smallest and later
          // ones must not replace it.
          if (nearest[t] == 0) nearest[t] = d;
        }
      }
      for (const Row& r : kRows) {
        const uint64_t d = nearest[r.total];
        if (d != 0 && d < (uint64_t{1} << r.window_bits)) {
          chosen = &r;
          chosen_d = d;
          break;
        }
      }
    }
    // Also reached when the hash matched but fewer than 4 bytes agree, or when the offset is too
    // large for every row of that length.
    if (chosen == nullptr) {
      pending.push_back(input[pos]);
      if (pending.size() == 7) flush_literals();
      ++pos;
      continue;
    }
    flush_literals();
    // For the 60-byte row with window 9, D = 100 gives (100 << 7) | 0x7C = 0x327C, written as 7C
    // 32 and followed by one 83.
    const uint64_t token = (chosen_d << chosen->shift) | chosen->low;
    for (unsigned i = 0; i < chosen->bytes; ++i) e.stream.push_back(static_cast<uint8_t>(token >> (8 * i)));
    for (unsigned i = 0; i < chosen->repeats; ++i) e.stream.push_back(0x83);
    e.counts.markers += chosen->repeats;
    // Counted in addition to the kind below, so this is not a separate class of tokens.
    if (chosen_d < 48) ++e.counts.near_matches;
    switch (chosen->kind) {
      case 'S': ++e.counts.short_matches; break;
      case 'E': ++e.counts.even_matches; break;
      case 'T': ++e.counts.stride_matches; break;
      case 'M': ++e.counts.match24; break;
      case 'R': ++e.counts.match18or28; break;
      default: ++e.counts.match64; break;
    }
    pos += chosen->total;
  }
  // Writes the last one to six literals, if any.
  flush_literals();
  return e;
}

// All choices draw from one generator, so adding, removing or reordering a draw changes the text
// for every seed.
Bytes synthetic_text(uint64_t seed, size_t length) {
  std::mt19937_64 rng(seed);
  static const char* const kWords[] = {
      "the",    "of",     "and",    "to",     "in",     "a",      "is",      "that",    "for",   "it",
      "as",     "was",    "with",   "be",     "by",     "on",     "not",     "he",      "this",  "are",
      "or",     "his",    "from",   "at",     "which",  "but",    "have",    "an",      "had",   "they",
      "you",    "were",   "their",  "one",    "all",    "we",     "can",     "her",     "has",   "there",
      "been",   "if",     "more",   "when",   "will",   "would",  "who",     "so",      "no",    "stream",
      "decoder", "token", "offset", "buffer", "output", "window", "literal", "repeat",  "match", "length",
      "kernel", "river",  "mountain", "silver", "garden", "winter", "harbour", "lantern", "forest", "meadow"};
  constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
  Bytes out;
  // One pass adds at most 15 bytes (nine letters, a separator, four digits, a space), so the
  // overshoot fits in the spare 16.
  out.reserve(length + 16);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  unsigned words_in_line = 0;
  while (out.size() < length) {
    // Zipf-like choice: small indexes are common.
    const double r = u(rng);
    // Cubing pulls r towards 0: r = 0.5 gives 70 * 0.125 = 8.75, index 8, and index 0 comes up
    // about 24% of the time. The min guards against r rounding up to 1.0.
    const size_t i = std::min(kCount - 1, static_cast<size_t>(kCount * r * r * r));
    if (rng() % 5 == 0) {  // a rare word: letters at random
      const unsigned len = 3 + rng() % 7;
      for (unsigned k = 0; k < len; ++k) out.push_back(static_cast<uint8_t>('a' + rng() % 26));
    } else {
      const char* w = kWords[i];
      out.insert(out.end(), w, w + std::strlen(w));
    }
    // The limit is drawn anew after each word, between 8 and 13, so a line has 9 to 14 words.
    if (++words_in_line > 8 + rng() % 6) {
      out.push_back('.');
      out.push_back('\n');
      words_in_line = 0;
    } else {
      out.push_back(rng() % 13 == 0 ? ',' : ' ');
      if (rng() % 29 == 0) {
        const std::string num = std::to_string(rng() % 10000);
        out.insert(out.end(), num.begin(), num.end());
        out.push_back(' ');
      }
    }
  }
  // Cuts the overshoot, possibly in the middle of a word, to give exactly the requested length.
  out.resize(length);
  return out;
}

}  // namespace tarvolisk::bench
