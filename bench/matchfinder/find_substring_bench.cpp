// Throughput of FindSubstring next to the C library's memmem, on the same searches in the same
// run, over a text of 10 MB or more (the named files, concatenated).
//
//   find_substring_bench [file...]     default: kjv.txt gold.cc oui.csv of the corpus folder
//                                      (TARVOLISK_CORPUS_DIR; scripts/make-corpus.sh writes it)
//
// The text is searched whole and as consecutive haystacks of 16, 776, 4,096 and 77,776 bytes
// (the shortest windows of the match finder and the sizes where the method changes), so that
// every method runs, with needles of 4, 12, 24, 64 and 128 bytes taken from the text: sets of
// 16 that occur (the samples whose first occurrences lie latest; "first at" is the earliest of
// them) and sets of 16 that do not (samples with one byte changed), the haystacks taking the
// needles of a set in turn, as the match finder's calls never repeat one needle for long.
// Figures are GB/s (10^9 bytes per second) of haystack passed: up to
// the end of the first occurrence, or the whole haystack when there is none. Each figure is
// the best of five rounds of about 0.1 s each, the searchers taking turns. Beside the library's
// FindSubstring runs its plain form (find_substring_plain.cpp: the same methods written
// directly, tables cleared at every call); the last two columns are FindSubstring's rate
// divided by the plain form's and by memmem's.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "matchfinder/find_substring.h"
#include "matchfinder/match_finder.h"

namespace tarvolisk {
namespace plain {
const uint8_t* FindSubstringPlain(const uint8_t* haystack, const uint8_t* needle, uint64_t h, uint64_t n);
}
namespace {

using Clock = std::chrono::steady_clock;
using Searcher = const uint8_t* (*)(const uint8_t*, const uint8_t*, uint64_t, uint64_t);

const uint8_t* with_memmem(const uint8_t* hay, const uint8_t* needle, uint64_t h, uint64_t n) {
  return static_cast<const uint8_t*>(memmem(hay, h, needle, n));
}

struct Contender {
  const char* name;
  Searcher search;
};

const Contender kContenders[] = {
    {"FindSubstring", FindSubstring},
    {"plain form", plain::FindSubstringPlain},
    {"memmem", with_memmem},
};
constexpr int kContenderCount = sizeof kContenders / sizeof kContenders[0];

std::vector<uint8_t> read_files(const std::vector<std::string>& names) {
  std::vector<uint8_t> text;
  for (const std::string& name : names) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
      std::printf("cannot open %s\n", name.c_str());
      std::exit(1);
    }
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.insert(text.end(), buffer, buffer + got);
    std::fclose(f);
  }
  return text;
}

int64_t first_offset(const std::vector<uint8_t>& text, const std::vector<uint8_t>& needle) {
  const void* r = memmem(text.data(), text.size(), needle.data(), needle.size());
  return r == nullptr ? -1 : static_cast<const uint8_t*>(r) - text.data();
}

using Needle = std::vector<uint8_t>;
constexpr size_t kNeedlesPerSet = 16;

// Needles from the second half of the text whose first occurrences lie latest: the best 16
// of 200 samples.
std::vector<Needle> found_needles(const std::vector<uint8_t>& text, size_t n) {
  std::vector<std::pair<int64_t, Needle>> samples;
  const size_t half = text.size() / 2;
  for (size_t k = 0; k < 200; ++k) {
    const size_t p = half + k * ((text.size() - half - n) / 200);
    Needle needle(text.begin() + p, text.begin() + p + n);
    samples.emplace_back(first_offset(text, needle), needle);
  }
  std::sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Needle> out;
  for (size_t k = 0; k < kNeedlesPerSet; ++k) out.push_back(samples[k].second);
  return out;
}

// Samples of the text with one byte replaced by another byte of the text, absent everywhere.
std::vector<Needle> absent_needles(const std::vector<uint8_t>& text, size_t n) {
  std::mt19937_64 rng(n);
  std::vector<Needle> out;
  for (int attempt = 0; attempt < 1000000 && out.size() < kNeedlesPerSet; ++attempt) {
    const size_t p = rng() % (text.size() - n);
    Needle needle(text.begin() + p, text.begin() + p + n);
    needle[(n - 1) / 2] = text[rng() % text.size()];
    if (first_offset(text, needle) < 0) out.push_back(needle);
  }
  if (out.size() < kNeedlesPerSet) {
    std::printf("too few absent needles of %zu bytes found\n", n);
    std::exit(1);
  }
  return out;
}

struct Haystacks {
  const char* name;
  uint64_t size;  // each haystack's length; 0 = the whole text
};

// One pass: every haystack searched, each with the next needle of the set (and every needle
// used); returns the bytes passed and a checksum of the results.
struct Pass {
  uint64_t passed = 0;
  uint64_t hits = 0;
  uint64_t offsets = 0;
};

Pass run_pass(Searcher search, const std::vector<uint8_t>& text, uint64_t size,
              const std::vector<Needle>& needles) {
  Pass pass;
  const uint64_t haystacks = text.size() / size;
  const uint64_t searches = std::max<uint64_t>(haystacks, needles.size());
  for (uint64_t q = 0; q < searches; ++q) {
    const uint8_t* hay = text.data() + (q % haystacks) * size;
    const Needle& needle = needles[q % needles.size()];
    const uint64_t n = needle.size();
    const uint8_t* r = search(hay, needle.data(), size, n);
    if (r != nullptr) {
      pass.passed += static_cast<uint64_t>(r - hay) + n;
      pass.hits += 1;
      pass.offsets += static_cast<uint64_t>(r - hay);
    } else {
      pass.passed += size;
    }
  }
  return pass;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace
}  // namespace tarvolisk

int main(int argc, char** argv) {
  using namespace tarvolisk;
  std::vector<std::string> names;
  for (int k = 1; k < argc; ++k) names.push_back(argv[k]);
  if (names.empty())
    for (const char* name : {"kjv.txt", "gold.cc", "oui.csv"}) names.push_back(TARVOLISK_CORPUS_DIR "/" + std::string(name));
  const std::vector<uint8_t> text = read_files(names);
  if (text.size() < 10'000'000) {
    std::printf("the text has %zu bytes; at least 10 MB are needed\n", text.size());
    return 1;
  }
  std::printf("text: %zu bytes from", text.size());
  for (const std::string& name : names) std::printf(" %s", name.c_str());
  std::printf("\nGB/s of haystack passed, best of 5 rounds\n\n");

  const Haystacks classes[] = {{"16 B", 16},           {"776 B", 776}, {"4,096 B", 4096},
                               {"77,776 B", 77776}, {"whole", 0}};
  const size_t lengths[] = {4, 12, 24, 64, 128};
  const char* method_names[] = {"A first-byte skip", "B 2-gram bitmap", "B 2-gram table", "C stretch"};

  std::printf("%-9s %-18s %4s %-6s %11s", "haystack", "method", "n", "needle", "first at");
  for (const Contender& c : kContenders) std::printf(" %14s", c.name);
  std::printf(" %9s %9s\n", "/plain", "/memmem");

  bool all_agree = true;
  for (size_t n : lengths) {
    const std::vector<Needle> sets[2] = {found_needles(text, n), absent_needles(text, n)};
    for (int kind = 0; kind < 2; ++kind) {
      const std::vector<Needle>& needles = sets[kind];
      int64_t first = -1;  // the earliest first occurrence of the set
      for (const Needle& needle : needles) {
        const int64_t at = first_offset(text, needle);
        if (at >= 0 && (first < 0 || at < first)) first = at;
      }
      for (const Haystacks& cls : classes) {
        const uint64_t size = cls.size == 0 ? text.size() : cls.size;
        if (n > size) continue;
        const SubstringMethod method = substring_method(size, n);
        double best[kContenderCount] = {};
        Pass reference;
        for (int round = 0; round < 5; ++round) {
          for (int c = 0; c < kContenderCount; ++c) {
            const Clock::time_point t0 = Clock::now();
            uint64_t passed = 0;
            do {
              const Pass pass = run_pass(kContenders[c].search, text, size, needles);
              if (round == 0 && c == 0 && passed == 0) reference = pass;
              if (pass.hits != reference.hits || pass.offsets != reference.offsets) all_agree = false;
              passed += pass.passed;
            } while (seconds_since(t0) < 0.1);
            const double rate = passed / seconds_since(t0) / 1e9;
            if (rate > best[c]) best[c] = rate;
          }
        }
        std::printf("%-9s %-18s %4zu %-6s %11lld", cls.name, method_names[static_cast<int>(method)], n,
                    kind == 0 ? "found" : "absent", static_cast<long long>(first));
        for (int c = 0; c < kContenderCount; ++c) std::printf(" %14.2f", best[c]);
        std::printf(" %9.2f %9.2f\n", best[0] / best[1], best[0] / best[2]);
        std::fflush(stdout);
      }
    }
  }
  if (!all_agree) {
    std::printf("\nthe searchers disagree on some result\n");
    return 1;
  }
  return 0;
}
