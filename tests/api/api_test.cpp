// The public library, through the shared library as an embedding program links it.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tarvolisk.h"

// Calls the library's C functions for sizing, compressing, decoding and error texts, and compares
// the results with known bytes, with the command-line program's output and with hand-built token
// streams. Most round trips start in the compress() helper, whose output then goes to the size
// query and to the plain and padded decoders. Stray accesses are caught in two ways: fill bytes
// just past a capacity show writes, and the protected pages of Fenced also stop reads. Two tests
// change the working directory and capture stdout, which belong to the whole process, so such
// tests cannot share a process with others running at the same time.
extern "C" size_t tarvolisk_c_caller_bound(size_t size);

namespace tarvolisk::testing {
namespace {

namespace fs = std::filesystem;

// Settings as a caller may give them (btree and the tuning fields change nothing).
tarvolisk_index_settings small_index(int32_t hashsize = 8, int32_t treesize = 32, int32_t multipass = 0,
                                     int32_t btree = 0) {
  // The values are given by position, so their order must stay that of the struct's fields:
  // hashsize, treesize, multipass, btree. All four are int32_t, so a swap would compile without
  // complaint.
  return tarvolisk_index_settings{hashsize, treesize, multipass, btree};
}
// Differs from small_index() only in passing 1 for btree, so a pair of calls with equal arguments
// isolates the effect of that flag.
tarvolisk_index_settings small_btree(int32_t hashsize = 8, int32_t treesize = 32, int32_t multipass = 0) {
  return small_index(hashsize, treesize, multipass, 1);
}

// Compresses into a buffer of the full bound, then cuts it to the size reported. EXPECT_EQ records
// a failure but does not return, so after a failed call the caller still gets a buffer, cut to
// whatever csize then holds (0 if the call left it alone).
Bytes compress(const Bytes& input, const tarvolisk_index_settings& settings = small_index()) {
  Bytes out(tarvolisk_compress_bound(input.size()));
  size_t csize = 0;
  const tarvolisk_result r = tarvolisk_compress(input.data(), input.size(), out.data(), out.size(), &csize, &settings);
  EXPECT_EQ(r, TARVOLISK_OK) << tarvolisk_result_text(r);
  out.resize(csize);
  return out;
}

// Lists the bare names directly inside dir, without descending. The tests only ask whether the
// list is empty, so its unspecified order does not matter.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename());
  return found;
}

// Pages around a block: the bytes just outside [first, last) cannot be touched.
class Fenced {
 public:
#if defined(_WIN32)
  explicit Fenced(size_t bytes) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    // Rounds the size up to whole pages and adds one more, so even a block for 0 bytes has a
    // usable page, and a stream placed at one end still has room for its slack at the other. With
    // 4096-byte pages, 1 byte gives 8192 and 4097 bytes give 12288.
    inner_ = (bytes + page_ - 1) / page_ * page_ + page_;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, inner_ + 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    EXPECT_NE(base_, nullptr);
    // VirtualProtect fails if it has nowhere to store the previous protection, so the variable is
    // needed although its value is not used.
    DWORD old;
    VirtualProtect(base_, page_, PAGE_NOACCESS, &old);
    VirtualProtect(base_ + page_ + inner_, page_, PAGE_NOACCESS, &old);
  }
  // MEM_RELEASE requires the address that VirtualAlloc returned and a size of 0; it frees the
  // whole reservation, fences included.
  ~Fenced() { VirtualFree(base_, 0, MEM_RELEASE); }
#else
  explicit Fenced(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Same sizing as in the Windows constructor: whole pages plus a spare one. Protection works by
    // page, so the fences can only stand at page boundaries, and a block that is not a multiple of
    // the page size can touch only one of them.
    inner_ = (bytes + page_ - 1) / page_ * page_ + page_;
    base_ = static_cast<uint8_t*>(mmap(nullptr, inner_ + 2 * page_, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + page_ + inner_, page_, PROT_NONE);
  }
  // munmap takes a length, which must cover both fence pages as well as the inner block, exactly
  // as mapped.
  ~Fenced() { munmap(base_, inner_ + 2 * page_); }
#endif
  // The destructor releases the mapping, so a copy would release the same pages twice.
  Fenced(const Fenced&) = delete;
  Fenced& operator=(const Fenced&) = delete;
  uint8_t* first() const { return base_ + page_; }            // the front fence is just before it
  uint8_t* last() const { return base_ + page_ + inner_; }    // the tail fence starts here

 private:
  size_t page_ = 0, inner_ = 0;
  uint8_t* base_ = nullptr;
};

// Runs the program and the library on the same text and expects byte-identical streams. Each case
// pairs the letter's case with the multipass flag, "i" with 0 and "I" with 1, and each pairing
// runs with btree both set and clear.
TEST(Api, CompressGivesTheProgramsStreamQuietlyAndWithoutFiles) {
  const Bytes input = text_bytes(11, 20000);
  struct Case {
    int32_t hashsize, treesize;
    const char* treetype;
    int32_t multipass;
    int32_t btree;
  };
  for (const Case c : {Case{8, 32, "i", 0, 1}, Case{10, 32, "I", 1, 1}, Case{8, 32, "i", 0, 0}, Case{10, 32, "I", 1, 0}}) {
    SCOPED_TRACE(std::string(c.treetype) + (c.btree ? " B-trees" : " previous occurrences"));
    TempDir program_dir;
    write_file(program_dir / "in.txt", input);
    const ProgramResult run = run_program(
        program_dir.path(), {"in.txt", "x", std::to_string(c.hashsize), std::to_string(c.treesize), c.treetype});
    ASSERT_EQ(run.status, 0) << run.output;

    // A directory of its own: the program's directory already holds in.txt and its output, so the
    // check for no files could not be made there.
    TempDir api_dir;
    // Declared after api_dir and therefore destroyed before it, so the working directory is no
    // longer held by this object when the temporary directory goes away.
    ScopedWorkingDir cwd(api_dir.path());
    ::testing::internal::CaptureStdout();
    const Bytes stream = compress(input, small_index(c.hashsize, c.treesize, c.multipass, c.btree));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(stream, read_file(program_dir / "in.txt.Tarvolisk"));
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(entries(api_dir.path()).empty());
  }
}

// The empty input matters here: its bound is 0, so its stream is empty too, and data() of an empty
// vector may be null. The calls must accept such a pointer with a size of 0.
TEST(Api, EveryDecodePathGivesTheInputBack) {
  Bytes zeros(100, 0);
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"empty", {}},
      {"one byte", {0x5A}},
      {"zeros", zeros},
      {"text", text_bytes(3, 30000)},
      {"random", random_bytes(4, 3000)},
      {"four letters", random_bytes(5, 8000, 4)},
  };
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    const Bytes stream = compress(input);
    // A start value that matches no input's size, so the empty case passes only if the call really
    // stores 0.
    size_t size = 1234;
    ASSERT_EQ(tarvolisk_decoded_size(stream.data(), stream.size(), &size, nullptr), TARVOLISK_OK);
    ASSERT_EQ(size, input.size());

    // Exact capacity (the scratch path) and capacity with the slack (in place).
    for (size_t capacity : {size, size + TARVOLISK_OUTPUT_SLACK}) {
      // One byte more than the capacity passed to the decoder; that last byte keeps 0xEE unless
      // something is written past the capacity.
      Bytes out(capacity + 1, 0xEE);
      size_t produced = 0;
      ASSERT_EQ(tarvolisk_decode(stream.data(), stream.size(), out.data(), capacity, &produced, nullptr),
                TARVOLISK_OK);
      ASSERT_EQ(produced, input.size());
      EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin()));
      EXPECT_EQ(out[capacity], 0xEE);  // nothing past the capacity
    }

    // The slack is filled with 0x83, the repeat marker, on both sides. A decoder that counted
    // markers beyond the stream's length would lengthen a final repeatable token: one Match24
    // marker too many adds 24 bytes, and the size check below would fail.
    Bytes padded(TARVOLISK_STREAM_FRONT_SLACK + stream.size() + TARVOLISK_STREAM_TAIL_SLACK, 0x83);
    std::copy(stream.begin(), stream.end(), padded.begin() + TARVOLISK_STREAM_FRONT_SLACK);
    Bytes out(size + TARVOLISK_OUTPUT_SLACK);
    size_t produced = 0;
    ASSERT_EQ(tarvolisk_decode_padded(padded.data() + TARVOLISK_STREAM_FRONT_SLACK, stream.size(), out.data(),
                                      out.size(), &produced, nullptr),
              TARVOLISK_OK);
    ASSERT_EQ(produced, input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin()));
  }
}

// Places streams and outputs directly against protected pages, so a single byte read or written
// outside the allowed range ends the test with a fault. The short stream decodes as four literals,
// four bytes copied from offset 4, and one literal: 4 + 4 + 1 = 9 bytes.
TEST(Api, DecodeTouchesNothingOutsideTheCallersBuffers) {
  // A stream that ends in a one-literal run (whose fast copy reads past the
  // stream and writes past the output), and one of the encoder's.
  const Bytes text = text_bytes(7, 25000);
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {{0x43, 'a', 'b', 'c', 'd', 0x4F, 0x13, 'z'}, {'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'z'}},
      {compress(text), text},
  };
  for (const auto& [stream, input] : cases) {
    SCOPED_TRACE(input.size());
    // Separate blocks, because a stream can rarely touch both fences of one block: front catches
    // reads before the stream, tail reads after it, and output writes past the capacity.
    Fenced front(stream.size()), tail(stream.size()), output(input.size() + TARVOLISK_OUTPUT_SLACK);
    // One copy of the stream starts at a fence, one ends at a fence; the output
    // ends at a fence, with exactly the decoded size (decoded in scratch memory)
    // or with the slack (decoded in place).
    uint8_t* at_front = front.first();
    uint8_t* at_tail = tail.last() - stream.size();
    std::memcpy(at_front, stream.data(), stream.size());
    std::memcpy(at_tail, stream.data(), stream.size());
    for (const uint8_t* src : {static_cast<const uint8_t*>(at_front), static_cast<const uint8_t*>(at_tail)}) {
      for (const size_t capacity : {input.size(), input.size() + TARVOLISK_OUTPUT_SLACK}) {
        uint8_t* dst = output.last() - capacity;
        // Clears what the previous round decoded; otherwise a decode that wrote nothing would
        // still compare equal.
        std::memset(dst, 0, capacity);
        size_t produced = 0;
        ASSERT_EQ(tarvolisk_decode(src, stream.size(), dst, capacity, &produced, nullptr), TARVOLISK_OK);
        ASSERT_EQ(produced, input.size());
        EXPECT_EQ(std::memcmp(dst, input.data(), input.size()), 0);
      }
    }

    // The padded path with exactly its slack before the fences.
    uint8_t* padded_front = front.first() + TARVOLISK_STREAM_FRONT_SLACK;
    uint8_t* padded_tail = tail.last() - TARVOLISK_STREAM_TAIL_SLACK - stream.size();
    // Reuses the two stream blocks and may overwrite the plain copies, so this has to come after
    // the plain decodes are done.
    std::memmove(padded_front, stream.data(), stream.size());
    std::memmove(padded_tail, stream.data(), stream.size());
    Fenced padded_output(input.size() + TARVOLISK_OUTPUT_SLACK);
    // The capacity ends exactly at the fence, so writes may run into the slack after the decoded
    // bytes but not one byte beyond it.
    uint8_t* padded_dst = padded_output.last() - input.size() - TARVOLISK_OUTPUT_SLACK;
    for (const uint8_t* src : {static_cast<const uint8_t*>(padded_front), static_cast<const uint8_t*>(padded_tail)}) {
      size_t produced = 0;
      ASSERT_EQ(tarvolisk_decode_padded(src, stream.size(), padded_dst, input.size() + TARVOLISK_OUTPUT_SLACK,
                                        &produced, nullptr),
                TARVOLISK_OK);
      ASSERT_EQ(produced, input.size());
      EXPECT_EQ(std::memcmp(padded_dst, input.data(), input.size()), 0);
    }
  }
}

// Sends each stream through the size query, the plain decoder and the padded decoder, which must
// agree on the error and its position. In the last case the literal already exceeds a capacity of
// 0 at position 0, yet the cut-off token at 2 must be reported, so the capacity verdict has to
// wait until the whole stream has been checked.
TEST(Api, RefusedStreamsNameTheFaultAndWriteNothingPastTheCapacity) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t capacity;
    tarvolisk_result result;
    // Position of the refused token's first byte, not of the byte at fault: four literals
    // announced at 0 with only two present give 0, although the stream ends at 3.
    size_t offset;
  };
  // 0x43 = four literals; 0x4F = a one-byte ShortMatch of 4 bytes at offset 4.
  const std::vector<Case> cases = {
      {"token cut off", {0x43, 'a', 'b'}, 64, TARVOLISK_TRUNCATED_TOKEN, 0},
      {"zero offset", {0x43, 'a', 'b', 'c', 'd', 0x0F}, 64, TARVOLISK_ZERO_OFFSET, 5},
      {"before the start", {0x13, 'a', 0x4F}, 64, TARVOLISK_OFFSET_BEFORE_START, 2},
      {"offset below length", {0x43, 'a', 'b', 'c', 'd', 0x3F}, 64, TARVOLISK_OFFSET_BELOW_LENGTH, 5},
      {"larger than the buffer", {0x43, 'a', 'b', 'c', 'd', 0x4F}, 7, TARVOLISK_OUTPUT_TOO_LARGE, 5},
      // Damage is reported as damage even where the output would not fit either.
      {"token cut off, no room", {0x13, 'A', 0x83}, 0, TARVOLISK_TRUNCATED_TOKEN, 2},
  };
  // The offsets follow from the tokens. 0x0F has offset 0. 0x4F after one literal reaches back 4
  // with 1 byte written. 0x3F copies 4 bytes from offset 3, less than its length. With a capacity
  // of 7, 0x4F needs 4 bytes where 7 - 4 = 3 are left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 999 lies beyond every stream here, so a call that does not store the offset cannot match by
    // chance. It is set again before each decode for the same reason.
    size_t size = 0, offset = 999;
    const tarvolisk_result sized = tarvolisk_decoded_size(c.stream.data(), c.stream.size(), &size, &offset);
    // The size query takes no capacity, so a stream that is merely too large for a buffer is valid
    // to it and gives its full 4 + 4 = 8 bytes.
    if (c.result == TARVOLISK_OUTPUT_TOO_LARGE) {
      EXPECT_EQ(sized, TARVOLISK_OK);
      EXPECT_EQ(size, 8u);
    } else {
      EXPECT_EQ(sized, c.result);
      EXPECT_EQ(offset, c.offset);
    }

    // The contents of a refused output are unspecified; the bytes after it stay as they were.
    constexpr size_t kCanary = 64;
    Bytes out(c.capacity + kCanary, 0xAA);
    offset = 999;
    EXPECT_EQ(tarvolisk_decode(c.stream.data(), c.stream.size(), out.data(), c.capacity, &size, &offset), c.result);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(c.capacity), out.end()), Bytes(kCanary, 0xAA));

    Bytes padded(TARVOLISK_STREAM_FRONT_SLACK + c.stream.size() + TARVOLISK_STREAM_TAIL_SLACK, 0);
    std::copy(c.stream.begin(), c.stream.end(), padded.begin() + TARVOLISK_STREAM_FRONT_SLACK);
    // Adding the slack leaves the padded decoder the same room for decoded bytes as the plain one,
    // so both must refuse with the same result and offset.
    const size_t padded_capacity = c.capacity + TARVOLISK_OUTPUT_SLACK;
    Bytes padded_out(padded_capacity + kCanary, 0xAA);
    offset = 999;
    EXPECT_EQ(tarvolisk_decode_padded(padded.data() + TARVOLISK_STREAM_FRONT_SLACK, c.stream.size(),
                                      padded_out.data(), padded_capacity, &size, &offset),
              c.result);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(Bytes(padded_out.begin() + static_cast<std::ptrdiff_t>(padded_capacity), padded_out.end()),
              Bytes(kCanary, 0xAA));
  }

  // The padded path wants the slack on top of the decoded size.
  const Bytes stream = {0x43, 'a', 'b', 'c', 'd', 0x4F};
  Bytes padded(TARVOLISK_STREAM_FRONT_SLACK + stream.size() + TARVOLISK_STREAM_TAIL_SLACK, 0);
  std::copy(stream.begin(), stream.end(), padded.begin() + TARVOLISK_STREAM_FRONT_SLACK);
  // Holds the 8 decoded bytes, the slack and one byte more. The first call below is given one byte
  // less than it needs, the second exactly enough.
  Bytes out(8 + TARVOLISK_OUTPUT_SLACK + 1, 0xAA);
  size_t size = 0;
  EXPECT_EQ(tarvolisk_decode_padded(padded.data() + TARVOLISK_STREAM_FRONT_SLACK, stream.size(), out.data(),
                                    8 + TARVOLISK_OUTPUT_SLACK - 1, &size, nullptr),
            TARVOLISK_OUTPUT_TOO_LARGE);
  // The refused call had a capacity two bytes short of the buffer's end, so these two bytes lie
  // outside it and must be unchanged.
  EXPECT_EQ(Bytes(out.end() - 2, out.end()), Bytes(2, 0xAA));
  ASSERT_EQ(tarvolisk_decode_padded(padded.data() + TARVOLISK_STREAM_FRONT_SLACK, stream.size(), out.data(),
                                    8 + TARVOLISK_OUTPUT_SLACK, &size, nullptr),
            TARVOLISK_OK);
  EXPECT_EQ(std::string(out.begin(), out.begin() + size), "abcdabcd");
}

TEST(Api, InvalidArgumentsAreRefusedBeforeAnyWork) {
  Bytes stream = {0x43, 'a', 'b', 'c', 'd', 0x4F};
  Bytes buffer(64, 0xAA);
  size_t size = 0;
  // 33 and -1 are just outside the accepted hash bits: TheSettingsChangeNothing passes 0 and 32
  // successfully. The B-tree variants show that the ranges are checked whichever way btree is set.
  const tarvolisk_index_settings too_many_bits = small_index(33), negative_bits = small_index(-1),
                                 negative_pool = small_index(8, -1), btree_many_bits = small_btree(33),
                                 btree_negative_pool = small_btree(8, -1);
  // In the overlap cases the stream is itself 0xAA fill, which reads as a ShortMatch at offset
  // 2730 with nothing written yet. Getting an invalid argument instead of an offset error shows
  // that the buffers are checked first. In the padded case the output ends at 36 and the stream
  // starts at 40, so only the front slack makes them overlap.
  const std::vector<std::pair<const char*, std::function<tarvolisk_result()>>> calls = {
      {"size without a result", [&] { return tarvolisk_decoded_size(stream.data(), stream.size(), nullptr, nullptr); }},
      {"null stream with a size", [&] { return tarvolisk_decoded_size(nullptr, 4, &size, nullptr); }},
      {"decode without a result",
       [&] { return tarvolisk_decode(stream.data(), stream.size(), buffer.data(), 64, nullptr, nullptr); }},
      {"null output with a capacity",
       [&] { return tarvolisk_decode(stream.data(), stream.size(), nullptr, 64, &size, nullptr); }},
      {"overlapping buffers",
       [&] { return tarvolisk_decode(buffer.data() + 8, 6, buffer.data(), 16, &size, nullptr); }},
      {"padded overlap in the slack",
       [&] { return tarvolisk_decode_padded(buffer.data() + 40, 6, buffer.data(), 36, &size, nullptr); }},
      {"compress without a result",
       [&] { return tarvolisk_compress(stream.data(), 6, buffer.data(), 64, nullptr, nullptr); }},
      {"33 hash bits", [&] { return tarvolisk_compress(stream.data(), 6, buffer.data(), 64, &size, &too_many_bits); }},
      {"negative hash bits",
       [&] { return tarvolisk_compress(stream.data(), 6, buffer.data(), 64, &size, &negative_bits); }},
      {"negative pool", [&] { return tarvolisk_compress(stream.data(), 6, buffer.data(), 64, &size, &negative_pool); }},
      {"33 hash bits, B-trees",
       [&] { return tarvolisk_compress(stream.data(), 6, buffer.data(), 64, &size, &btree_many_bits); }},
      {"negative pool, B-trees",
       [&] { return tarvolisk_compress(stream.data(), 6, buffer.data(), 64, &size, &btree_negative_pool); }},
      {"compress in place",
       [&] { return tarvolisk_compress(buffer.data(), 32, buffer.data() + 16, 48, &size, nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), TARVOLISK_INVALID_ARGUMENT);
  }
  // Checked once after all the calls, since none of them may have written to the buffer.
  EXPECT_EQ(buffer, Bytes(64, 0xAA));
}

// Buffers given by address and size near the edges of the address space: no sum
// in a range check may wrap. A capacity of SIZE_MAX reaches to the top and still
// overlaps a stream above the output; a size that would run past the top is no
// buffer. None of these calls may touch memory outside the block.
TEST(Api, RangeChecksDoNotWrapAroundTheAddressSpace) {
  const Bytes stream = {0x43, 'a', 'b', 'c', 'd', 0x4F};  // "abcd", then a match: "abcdabcd"
  Bytes block(256, 0xAA);
  uint8_t* base = block.data();
  uint8_t* at64 = base + 64;  // the stream's place in the block, with room on both sides
  std::memcpy(at64, stream.data(), stream.size());
  // Taken after the stream is copied in, so the comparison after each case covers the stream as
  // well as the fill around it.
  const Bytes before = block;
  // Adding 16 to this address wraps round to 13, so a check that computed the end by a plain sum
  // would find it below the start.
  const void* top = reinterpret_cast<const void*>(UINTPTR_MAX - 2);
  // Nearer to address 0 than the front slack is long, so subtracting the slack would wrap to the
  // top of the address space.
  const void* low = reinterpret_cast<const void*>(uintptr_t{2});
  size_t size = 0;
  struct Case {
    const char* name;
    std::function<tarvolisk_result()> call;
    tarvolisk_result expected;
  };
  const std::vector<Case> cases = {
      {"padded: output 64 bytes before the stream, capacity SIZE_MAX",
       [&] { return tarvolisk_decode_padded(at64, stream.size(), base, SIZE_MAX, &size, nullptr); },
       TARVOLISK_INVALID_ARGUMENT},
      {"padded: output 1 byte before the front slack, capacity SIZE_MAX",
       [&] {
         // Starts one byte before the range the padded decoder may read. Address plus SIZE_MAX
         // wraps to one byte below the output's start, so a plain sum would end before the stream
         // and miss the overlap.
         return tarvolisk_decode_padded(at64, stream.size(), at64 - TARVOLISK_STREAM_FRONT_SLACK - 1, SIZE_MAX, &size,
                                        nullptr);
       },
       TARVOLISK_INVALID_ARGUMENT},
      {"padded: output in the tail slack", [&] {
         // Starts on the last byte of the tail slack and must be refused; the next test starts one
         // byte later and must decode.
         return tarvolisk_decode_padded(at64, stream.size(), at64 + stream.size() + TARVOLISK_STREAM_TAIL_SLACK - 1, 40,
                                        &size, nullptr);
       }, TARVOLISK_INVALID_ARGUMENT},
      {"padded: stream size that runs past the top",
       [&] { return tarvolisk_decode_padded(at64, SIZE_MAX - 8, base + 128, 64, &size, nullptr); },
       TARVOLISK_INVALID_ARGUMENT},
      {"padded: stream whose front slack would lie below address 0",
       [&] { return tarvolisk_decode_padded(low, stream.size(), base, 64, &size, nullptr); },
       TARVOLISK_INVALID_ARGUMENT},
      {"padded: stream near the top with a size past it",
       [&] { return tarvolisk_decode_padded(top, 16, base, 64, &size, nullptr); }, TARVOLISK_INVALID_ARGUMENT},
      {"decode: output 64 bytes before the stream, capacity SIZE_MAX",
       [&] { return tarvolisk_decode(at64, stream.size(), base, SIZE_MAX, &size, nullptr); },
       TARVOLISK_INVALID_ARGUMENT},
      {"decode: stream size that runs past the top",
       [&] { return tarvolisk_decode(at64, SIZE_MAX, base + 128, 64, &size, nullptr); }, TARVOLISK_INVALID_ARGUMENT},
      // The capacity counts up to the top: two bytes, too few for the output.
      {"decode: output near the top with a capacity past it",
       [&] { return tarvolisk_decode(at64, stream.size(), const_cast<void*>(top), 64, &size, nullptr); },
       TARVOLISK_OUTPUT_TOO_LARGE},
      {"padded: output near the top with a capacity past it",
       [&] { return tarvolisk_decode_padded(at64, stream.size(), const_cast<void*>(top), 64, &size, nullptr); },
       TARVOLISK_OUTPUT_TOO_LARGE},
      {"size: stream near the top with a size past it",
       [&] { return tarvolisk_decoded_size(top, 16, &size, nullptr); }, TARVOLISK_INVALID_ARGUMENT},
      {"compress: input size that runs past the top",
       [&] { return tarvolisk_compress(at64, SIZE_MAX - 8, base + 128, 64, &size, nullptr); },
       TARVOLISK_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(block, before);
  }
}

// The same edges where the buffers do not overlap: a capacity of SIZE_MAX above
// the stream is room enough, and the call decodes.
TEST(Api, ACapacityOfSizeMaxAboveTheStreamDecodes) {
  const Bytes stream = {0x43, 'a', 'b', 'c', 'd', 0x4F};
  Bytes block(256, 0xAA);
  uint8_t* at8 = block.data() + 8;
  std::memcpy(at8, stream.data(), stream.size());
  uint8_t* out = at8 + stream.size() + TARVOLISK_STREAM_TAIL_SLACK;  // just past the tail slack
  size_t size = 0;
  ASSERT_EQ(tarvolisk_decode_padded(at8, stream.size(), out, SIZE_MAX, &size, nullptr), TARVOLISK_OK);
  EXPECT_EQ(std::string(out, out + size), "abcdabcd");
  // The block must really hold the 8 decoded bytes and the slack after this point, because so
  // large a capacity lets the decoder work in place.
  out = block.data() + 128;
  ASSERT_EQ(tarvolisk_decode(at8, stream.size(), out, SIZE_MAX, &size, nullptr), TARVOLISK_OK);
  EXPECT_EQ(std::string(out, out + size), "abcdabcd");
}

// No setting changes anything: no B-tree is built, so a pool of 0 MiB, or of
// more than any address space holds (both refused by a B-tree build), and
// the B-tree and multipass flags give the same stream, and no file.
TEST(Api, TheSettingsChangeNothing) {
  const Bytes input = text_bytes(23, 7000);
  const Bytes expected = compress(input);
  // Covers both ends of the accepted ranges, 0 and 32 for hashsize and 0 and INT32_MAX for
  // treesize, and a btree value of 7, neither 0 nor 1.
  for (const tarvolisk_index_settings& settings :
       {small_btree(8, 0), small_btree(8, INT32_MAX), small_index(8, 0), small_index(0, 0, 1), small_btree(12, 64, 1),
        small_index(32, INT32_MAX, 1, 7)}) {
    SCOPED_TRACE(::testing::Message() << settings.hashsize << " " << settings.treesize << " " << settings.btree);
    TempDir dir;
    ScopedWorkingDir cwd(dir.path());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(compress(input, settings), expected);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(entries(dir.path()).empty());
  }
}

TEST(Api, ADestinationBelowTheBoundTakesTheStreamIfItFits) {
  const Bytes input = text_bytes(5, 8000);
  const Bytes expected = compress(input);
  // Makes sure the test means something: only if the stream is shorter than the bound can a buffer
  // of one byte more than the stream stay within the bound.
  ASSERT_LT(expected.size(), tarvolisk_compress_bound(input.size()));
  Bytes out(expected.size() + 1, 0xAA);
  size_t csize = 0;
  const tarvolisk_index_settings settings = small_index();
  ASSERT_EQ(tarvolisk_compress(input.data(), input.size(), out.data(), out.size(), &csize, &settings), TARVOLISK_OK);
  ASSERT_EQ(csize, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
  // This byte is inside the capacity, so the check is stricter than elsewhere: nothing may be
  // written past the reported size even where there is room.
  EXPECT_EQ(out.back(), 0xAA);

  Bytes short_out(expected.size() - 1, 0xAA);
  EXPECT_EQ(tarvolisk_compress(input.data(), input.size(), short_out.data(), short_out.size(), &csize, &settings),
            TARVOLISK_DESTINATION_TOO_SMALL);
  // Unlike a refused decode, whose output is unspecified, a refused compression must leave the
  // destination as it was.
  EXPECT_EQ(short_out, Bytes(short_out.size(), 0xAA));
}

TEST(Api, CompressionsFromSeveralThreadsEachGiveTheirOwnStream) {
  const std::vector<Bytes> inputs = {text_bytes(31, 9000), random_bytes(32, 4000, 16), text_bytes(33, 7000)};
  std::vector<Bytes> expected;
  // The reference streams are made one after another before any thread starts, so a difference
  // later can only come from running at the same time.
  for (const Bytes& input : inputs) expected.push_back(compress(input));
  // Both vectors get their full length here and are not resized while the threads run. Each thread
  // touches only its own element, so no lock is needed.
  std::vector<Bytes> got(inputs.size());
  // Starts as an error, so an entry that no thread filled in fails the check below.
  std::vector<tarvolisk_result> results(inputs.size(), TARVOLISK_INTERNAL_ERROR);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < inputs.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the vectors are captured by
    // reference and must outlive the threads, which the joins ensure.
    threads.emplace_back([&, t] {
      const tarvolisk_index_settings settings = small_index();
      got[t].resize(tarvolisk_compress_bound(inputs[t].size()));
      size_t csize = 0;
      results[t] = tarvolisk_compress(inputs[t].data(), inputs[t].size(), got[t].data(), got[t].size(), &csize,
                                      &settings);
      got[t].resize(csize);
    });
  }
  // Joining comes before any result is read: it makes the threads' writes visible here, and a
  // std::thread destroyed while still joinable would terminate the program.
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < inputs.size(); ++t) {
    EXPECT_EQ(results[t], TARVOLISK_OK) << t;
    EXPECT_EQ(got[t], expected[t]) << t;
  }
}

TEST(Api, BoundVersionAndTexts) {
  // The bound is one byte per literal plus one header for every 7 or part of 7: 7 gives 7 + 1 = 8,
  // 8 gives 8 + 2 = 10, and 70 gives 70 + 10 = 80. For SIZE_MAX that sum does not fit in size_t,
  // and the result is 0.
  const std::vector<std::pair<size_t, size_t>> bounds = {{0, 0}, {1, 2}, {7, 8}, {8, 10}, {70, 80}, {SIZE_MAX, 0}};
  for (const auto& [size, bound] : bounds) EXPECT_EQ(tarvolisk_compress_bound(size), bound) << size;
  EXPECT_EQ(tarvolisk_c_caller_bound(15), 18u);  // the header as a C program sees it
  EXPECT_STREQ(tarvolisk_version(), TARVOLISK_PROJECT_VERSION);

  std::vector<std::string> texts;
  // Steps through the result codes as consecutive integers, so a new code is covered only if its
  // value lies between these two.
  for (int r = TARVOLISK_OK; r <= TARVOLISK_INTERNAL_ERROR; ++r) {
    texts.push_back(tarvolisk_result_text(static_cast<tarvolisk_result>(r)));
    EXPECT_FALSE(texts.back().empty());
    // Compares the newest text with each earlier one; stopping at k + 1 < size keeps it from being
    // compared with itself.
    for (size_t k = 0; k + 1 < texts.size(); ++k) EXPECT_NE(texts[k], texts.back()) << r;
  }
}

}  // namespace
}  // namespace tarvolisk::testing
