// decode_checked() against the two passes it replaces: the stream check, then
// the reference decoder. For valid streams of every token kind and form
// (those the encoder never writes included), the same streams damaged (cut,
// bytes flipped or changed, offsets put before the start or below the length,
// limits below the size) and random bytes, at every instruction level, both
// must give the same result, the same error offset and, on success, the same
// bytes. The checked loop gets no slack at all: the stream and the output
// each touch a page that cannot be read or written, on one side and then on
// the other, and the output is followed by canary bytes where the page allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"
#include "stream/token_table.h"
#include "stream_builder.h"

namespace tarvolisk::stream::testing {
namespace {

size_t page_size() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// `size` usable bytes with an inaccessible page right before them (at_end
// false) or right after them (at_end true).
class GuardedBlock {
 public:
  GuardedBlock(size_t size, bool at_end) : page_(page_size()) {
    const size_t body = (size + page_ - 1) / page_ * page_;
    total_ = body + 2 * page_;
#if defined(_WIN32)
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(base_, page_, PAGE_NOACCESS, &old);
    VirtualProtect(base_ + page_ + body, page_, PAGE_NOACCESS, &old);
#else
    void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
    if (base_ != nullptr) {
      mprotect(base_, page_, PROT_NONE);
      mprotect(base_ + page_ + body, page_, PROT_NONE);
    }
#endif
    data_ = base_ == nullptr ? nullptr : (at_end ? base_ + page_ + body - size : base_ + page_);
    room_after_ = at_end ? 0 : body - size;
  }
  ~GuardedBlock() {
#if defined(_WIN32)
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_ != nullptr) munmap(base_, total_);
#endif
  }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;

  uint8_t* data() { return data_; }
  bool ok() const { return base_ != nullptr; }
  // Accessible bytes after the usable ones (canaries go there).
  size_t room_after() const { return room_after_; }

 private:
  size_t page_;
  size_t total_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t room_after_ = 0;
};

constexpr uint8_t kCanary = 0xC5;
constexpr size_t kCanaryBytes = 64;

// The two passes: the check with the limit, then decode() of an accepted
// stream into a buffer with its slack.
struct Expected {
  StreamCheck check;
  Bytes output;
};

Expected two_passes(const Bytes& stream, uint64_t limit) {
  Expected e;
  const PaddedStream exact(stream, 0, 0, 0);
  e.check = check_stream(exact.data(), exact.size(), limit);
  if (e.check.error == StreamError::none) {
    const PaddedStream padded(stream, kStreamFrontSlack, kStreamTailSlack, kRepeatMarker);
    OutputBuffer out(e.check.decoded_size, kOutputSlack, 0);
    const uint64_t n = decode_reference(out.data(), padded.data(), padded.size());
    e.output = out.prefix(n);
  }
  return e;
}

// decode_checked() at every level into exactly `capacity` bytes, in both
// placements, against the two passes with limit min(capacity, max_output).
::testing::AssertionResult agree(const Bytes& stream, uint64_t capacity, uint64_t max_output = UINT64_MAX) {
  const Expected want = two_passes(stream, std::min(capacity, max_output));
  for (int level = 0; level <= static_cast<int>(fast_level()); ++level) {
    for (const bool at_end : {true, false}) {
      GuardedBlock in(stream.size(), at_end), out(capacity, at_end);
      if (!in.ok() || !out.ok()) return ::testing::AssertionFailure() << "no guarded memory";
      if (!stream.empty()) std::memcpy(in.data(), stream.data(), stream.size());
      const size_t canaries = std::min(out.room_after(), kCanaryBytes);
      std::memset(out.data(), kCanary, capacity + canaries);
      const StreamCheck got =
          decode_checked_at(static_cast<FastLevel>(level), out.data(), capacity, in.data(), stream.size(), max_output);
      const auto fail = [&]() {
        return ::testing::AssertionFailure()
               << "stream of " << stream.size() << " bytes, capacity " << capacity << ", limit " << max_output
               << ", level " << level << (at_end ? ", at the end of its page" : ", at the start of its page")
               << ": two passes " << stream_error_text(want.check.error) << " size " << want.check.decoded_size
               << " offset " << want.check.offset << "; checked " << stream_error_text(got.error) << " size "
               << got.decoded_size << " offset " << got.offset;
      };
      if (got.error != want.check.error || got.offset != want.check.offset ||
          got.decoded_size != want.check.decoded_size)
        return fail();
      if (got.error == StreamError::none && !want.output.empty() &&
          std::memcmp(out.data(), want.output.data(), want.output.size()) != 0)
        return fail() << " (the bytes differ)";
      for (size_t i = 0; i < canaries; ++i)
        if (out.data()[capacity + i] != kCanary) return fail() << " (a canary after the capacity was written)";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(DecodeChecked, ValidStreamsGiveTheReferenceBytesAtEveryCapacityAroundTheirSize) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    const GeneratedStream g = generate_stream(seed, seed % 10 == 0 ? 60000 : 200 + 131 * seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const uint64_t n = g.decoded_size;
    ASSERT_TRUE(agree(g.stream, n));
    ASSERT_TRUE(agree(g.stream, n + 1));
    ASSERT_TRUE(agree(g.stream, n + kFastOutputSlack));
    // Capacities and limits below the size: the token that crosses is the one reported.
    for (uint64_t below : {uint64_t{1}, uint64_t{7}, uint64_t{30}, uint64_t{64}, uint64_t{65}, n / 2, n}) {
      if (below <= n) {
        ASSERT_TRUE(agree(g.stream, n - below));
      }
    }
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(agree(g.stream, n + 512, rng() % (n + 1)));
  }
}

// A match form: its token by D, its unit, and whether markers may follow it.
struct Form {
  const char* name;
  Bytes (*token)(uint64_t d);
  unsigned unit;
  bool repeatable;
};

TEST(DecodeChecked, EveryTokenFormWithMarkersAfterALongValidStart) {
  // Literals enough for any offset below, then one match of each form with a
  // repeat count the encoder writes and one it never writes.
  const GeneratedStream start = generate_stream(7, 5000);
  const Form forms[] = {
      {"ShortMatch 1", [](uint64_t d) { return short_match(1, 4, d); }, 4, false},
      {"ShortMatch 2", [](uint64_t d) { return short_match(2, 16, d); }, 16, false},
      {"ShortMatch 3", [](uint64_t d) { return short_match(3, 12, d); }, 12, false},
      {"EvenMatch", [](uint64_t d) { return even_match(14, d); }, 14, false},
      {"StrideMatch 2", [](uint64_t d) { return stride_match(2, 30, d); }, 30, true},
      {"StrideMatch 3", [](uint64_t d) { return stride_match(3, 6, d); }, 6, true},
      {"Match24 2", [](uint64_t d) { return match24(2, d); }, 24, true},
      {"Match24 4", [](uint64_t d) { return match24(4, d); }, 24, true},
      {"Match18or28 3", [](uint64_t d) { return match18or28(3, 18, d); }, 18, true},
      {"Match18or28 6", [](uint64_t d) { return match18or28(6, 28, d); }, 28, true},
      {"Match64", [](uint64_t d) { return match64(d); }, 64, true},
      {"Match64 opened by 0x83", [](uint64_t d) { return match64(d, kRepeatMarker); }, 64, true},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    for (unsigned repeats : {0u, 1u, 3u, 7u, 40u}) {
      if (!f.repeatable && repeats != 0) continue;
      const uint64_t t = uint64_t{f.unit} * (1 + repeats);
      const uint64_t out = start.decoded_size;
      // Offsets: T, the farthest, one before the start, one below T, 0.
      for (const uint64_t d : {t, std::min<uint64_t>(out, 4000), out + 1, t - 1, uint64_t{0}}) {
        Bytes s = start.stream;
        // 0x83 opens a Match64 only where no marker can stand: after a LiteralRun.
        append(s, literal_run({1, 2}));
        append(s, f.token(d));
        append(s, markers(repeats));
        append(s, literal_run({9}));
        const uint64_t size = out + 2 + t + 1;
        ASSERT_TRUE(agree(s, size + 100)) << "D " << d << ", " << repeats << " markers";
        ASSERT_TRUE(agree(s, size - 1)) << "D " << d << ", " << repeats << " markers";
        ASSERT_TRUE(agree(s, size)) << "D " << d << ", " << repeats << " markers";
      }
    }
  }
}

// A marker group that the fast loop takes marker by marker: refused at its
// first or its last marker (D one short of T) or accepted, with the stream's
// end and the capacity at every distance from the group, so that the group
// also straddles the loop's margins and its last markers fall to the careful
// steps.
TEST(DecodeChecked, MarkerGroupsAcrossTheMargins) {
  const GeneratedStream start = generate_stream(23, 3000);
  struct Group {
    const char* name;
    Bytes (*token)(uint64_t d);
    unsigned unit;
  };
  const Group groups[] = {
      {"StrideMatch", [](uint64_t d) { return stride_match(2, 30, d); }, 30},
      {"Match24", [](uint64_t d) { return match24(3, d); }, 24},
      {"Match18or28", [](uint64_t d) { return match18or28(4, 18, d); }, 18},
      {"Match64", [](uint64_t d) { return match64(d); }, 64},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    for (unsigned repeats : {1u, 3u, 9u}) {
      const uint64_t t = uint64_t{g.unit} * (1 + repeats);
      for (const uint64_t d : {t, t - 1, uint64_t{g.unit}}) {
        for (size_t tail : {size_t{0}, size_t{5}, size_t{20}, size_t{33}, size_t{60}, size_t{200}}) {
          Bytes s = start.stream;
          append(s, g.token(d));
          append(s, markers(repeats));
          append(s, literal_runs(Bytes(tail + 1, 0x5A)));
          const uint64_t size = start.decoded_size + t + tail + 1;
          for (const uint64_t capacity : {size + 64, size, size - 1, size - tail - 2, size - tail - 1 - g.unit}) {
            ASSERT_TRUE(agree(s, capacity)) << repeats << " markers, D " << d << ", " << tail << " bytes after";
          }
        }
      }
    }
  }
}

// Matches at every output position from the first bytes on, where the fast
// loop already runs: D one below the copy, the copy itself, the whole output,
// one past it. The loop tests the copy's source against the output's start
// and the group's token, so each of these is refused or taken at the token.
TEST(DecodeChecked, OffsetsNearTheStartOfTheOutput) {
  // The repeatable forms with one marker.
  const Form forms[] = {
      {"ShortMatch 1", [](uint64_t d) { return short_match(1, 4, d); }, 4, false},
      {"ShortMatch 2", [](uint64_t d) { return short_match(2, 16, d); }, 16, false},
      {"StrideMatch 2", [](uint64_t d) { return stride_match(2, 30, d); }, 30, true},
      {"Match24 2", [](uint64_t d) { return match24(2, d); }, 24, true},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const unsigned repeats = f.repeatable ? 1 : 0;
    const uint64_t t = uint64_t{f.unit} * (1 + repeats);
    for (uint64_t produced = 1; produced <= 64; ++produced) {
      for (const uint64_t d : {t - 1, t, produced, produced + 1}) {
        if (d == 0 || (d > 15 && f.unit == 4)) continue;  // a 1-byte ShortMatch holds D up to 15
        Bytes s = literal_runs(Bytes(produced, 0x61));
        append(s, f.token(d));
        append(s, markers(repeats));
        append(s, literal_runs(Bytes(40, 0x7A)));
        const uint64_t size = produced + t + 40;
        ASSERT_TRUE(agree(s, size + 64)) << "output position " << produced << ", D " << d;
        ASSERT_TRUE(agree(s, size)) << "output position " << produced << ", D " << d;
      }
    }
  }
}

TEST(DecodeChecked, DamagedStreams) {
  std::mt19937_64 rng(91);
  for (uint64_t seed = 300; seed < 360; ++seed) {
    const GeneratedStream g = generate_stream(seed, 400 + 211 * (seed - 300));
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int trial = 0; trial < 40; ++trial) {
      const Bytes s = damage(g.stream, static_cast<Damage>(trial % 4), rng);
      ASSERT_TRUE(agree(s, g.decoded_size + 600));
      ASSERT_TRUE(agree(s, rng() % (g.decoded_size + 64)));
    }
  }
}

TEST(DecodeChecked, StreamsCutAtEveryLength) {
  for (uint64_t seed = 400; seed < 410; ++seed) {
    const GeneratedStream g = generate_stream(seed, 300);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (size_t n = 0; n <= g.stream.size(); ++n) {
      const Bytes cut(g.stream.begin(), g.stream.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_TRUE(agree(cut, g.decoded_size));
    }
  }
}

TEST(DecodeChecked, RandomBytesAfterAValidStart) {
  std::mt19937_64 rng(13);
  const GeneratedStream valid = generate_stream(19, 4000);
  for (int trial = 0; trial < 600; ++trial) {
    Bytes s(rng() % 120);
    for (auto& b : s) b = damage_byte(rng);
    ASSERT_TRUE(agree(s, 1000));
    Bytes tail(valid.stream.begin(), valid.stream.begin() + static_cast<std::ptrdiff_t>(rng() % valid.stream.size()));
    append(tail, s);
    ASSERT_TRUE(agree(tail, 8000));
    ASSERT_TRUE(agree(tail, rng() % 4000));
  }
}

TEST(DecodeChecked, TheLargestExpansionBoundsEveryStream) {
  // One Match64 and nothing but markers after it: each stream byte gives 64.
  Bytes s = literal_runs(Bytes(64, 0x41));
  append(s, match64(64));
  append(s, markers(1000));
  const uint64_t size = 64 + 64 * 1001;
  EXPECT_LE(size, kMaxExpansion * s.size());
  EXPECT_TRUE(agree(s, size));
  EXPECT_TRUE(agree(s, size - 1));
}

}  // namespace
}  // namespace tarvolisk::stream::testing
