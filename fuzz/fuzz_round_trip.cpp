// Arbitrary small inputs through the whole compress path in-process: the
// greedy encoder on the class tree of previous occurrences (the program's
// source), then the stream check and the decoders. The stream must be
// accepted, give the input's size and decode to the input's bytes. In a share
// of the runs the key index is built too, at small settings, and the encoder
// must write the same stream with the index's reference sweep answering.
//
// The first byte chooses the settings: hash bits 0..8 (the low four bits, modulo
// 9), one pass or several (0x10), chains or window scans (0x20), and the key
// index too when both top bits are set (a quarter of the settings; inputs of at
// most kLargestTreeInput bytes, as its build costs many times the rest). The
// rest is the input, at most kLargestInput bytes. Inputs of 706 bytes or more
// are the interesting ones: the encoder leaves the last 705 positions
// unsearched.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/console_reporter.h"
#include "encoder/encoder.h"
#include "fuzz_support.h"
#include "keyindex/key_index.h"
#include "keyindex/key_index_sweep.h"
#include "matchfinder/match_finder.h"
#include "matchfinder/previous_occurrences.h"
#include "platform/platform.h"
#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"

using namespace tarvolisk;

namespace {

constexpr size_t kLargestInput = 8192;
constexpr size_t kLargestTreeInput = 1536;
// 10 key sizes x 1,536 keys x the mean node size stays below 2 MiB: the pool never runs out.
constexpr int32_t kPoolMiB = 2;

char folder[] = "/tmp/tarvolisk-fuzz-XXXXXX";

void remove_folder() {
  std::remove("Grimbolton.LOG");
  std::remove("Tarvolisk.ratio-graph.csv");
  if (chdir("/") == 0) rmdir(folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The key index and the encoder write their log and graph to the working
  // folder, and their progress to standard output: a private folder, no console.
  if (!mkdtemp(folder) || chdir(folder) != 0) fuzzing::fail("no working folder");
  std::atexit(remove_folder);
  if (!std::freopen("/dev/null", "w", stdout)) fuzzing::fail("no /dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > kLargestInput) return 0;
  const uint8_t choice = data[0];
  const uint64_t len = size - 1;
  const SearchMode mode = (choice & 0x20) ? SearchMode::scan : SearchMode::automatic;
  const bool through_trees = (choice & 0xC0) == 0xC0 && len <= kLargestTreeInput;

  // The streams it decodes have no byte before them: accepted streams need none.
  // Buffers as the compress run holds them: the input and its reversed copy with
  // the program's margin after them (zero bytes).
  std::vector<uint8_t> source(len + stream::kBufferMargin, 0), reversed(len + stream::kBufferMargin, 0);
  std::memcpy(source.data(), data + 1, len);
  reverse_copy(reversed.data(), source.data(), len);
  ConsoleReporter console;
  RunSettings settings;
  fuzzing::ExactBlock target(nullptr, 0, 0, encode_bound(len), 0);
  uint64_t csize = 0;
  {
    PreviousOccurrences answers;
    fuzzing::require(answers.build(source.data(), len, settings.keysizes, kKeySizeCount),
                     "the previous occurrences are built");
    MatchFinder finder(source.data(), reversed.data(), len, settings.keysizes, answers, console, mode);
    csize = encode(target.data(), finder, console);
  }

  if (through_trees) {
    settings.hashsize = (choice & 0x0F) % 9;
    settings.passhashsize = (choice & 0x10) && settings.hashsize > 2 ? settings.hashsize - 2 : settings.hashsize;
    settings.treesize = kPoolMiB;
    settings.treetype = kTreeTypeInternal;
    // (Default-initialised: the descent paths need no zeroing.)
    const std::unique_ptr<KeyIndex> index(new KeyIndex);
    fuzzing::require(build_key_index(*index, settings, source.data(), len, console).ok(), "the index is built");
    KeyIndexSweep oracle(*index, source.data(), len);
    MatchFinder finder(source.data(), reversed.data(), len, settings.keysizes, oracle, console, mode);
    fuzzing::ExactBlock again(nullptr, 0, 0, encode_bound(len), 0);
    const uint64_t size = encode(again.data(), finder, console);
    fuzzing::require(oracle.status().ok(), "the key index's sweep finishes");
    fuzzing::require(size == csize && (csize == 0 || std::memcmp(again.data(), target.data(), csize) == 0),
                     "the key index's sweep gives the previous occurrences' stream");
  }
  std::remove("Grimbolton.LOG");
  std::remove("Tarvolisk.ratio-graph.csv");

  fuzzing::require(csize <= encode_bound(len), "the stream fits the encoder's bound");
  const stream::StreamCheck check = stream::check_stream(target.data(), csize);
  if (check.error != stream::StreamError::none) {
    std::fprintf(stderr, "check: %s at %llu\n", stream::stream_error_text(check.error),
                 static_cast<unsigned long long>(check.offset));
    fuzzing::fail("the encoder's stream is refused by the check");
  }
  fuzzing::require(check.decoded_size == len, "the stream decodes to the input's size");

  fuzzing::ExactBlock in(target.data(), csize, 0, stream::kStreamTailSlack, stream::kRepeatMarker);
  fuzzing::ExactBlock out(nullptr, 0, 0, len + stream::kOutputSlack, 0xA5);
  fuzzing::require(stream::decode_reference(out.data(), in.data(), csize) == len, "decode returns the input's size");
  fuzzing::require(len == 0 || std::memcmp(out.data(), source.data(), len) == 0, "decode restores the input");
  fuzzing::ExactBlock fast_in(target.data(), csize, 0, stream::kFastStreamTailSlack,
                              stream::kRepeatMarker);
  fuzzing::ExactBlock fast_out(nullptr, 0, 0, len + stream::kFastOutputSlack, 0xA5);
  fuzzing::require(stream::decode_trusted(fast_out.data(), fast_in.data(), csize) == len,
                   "decode_trusted returns the input's size");
  fuzzing::require(len == 0 || std::memcmp(fast_out.data(), source.data(), len) == 0, "decode_trusted restores the input");
  fuzzing::ExactBlock checked_out(nullptr, 0, 0, len, 0xA5);
  const stream::StreamCheck checked = stream::decode_checked(checked_out.data(), len, target.data(), csize);
  fuzzing::require(checked.error == stream::StreamError::none && checked.decoded_size == len &&
                       (len == 0 || std::memcmp(checked_out.data(), source.data(), len) == 0),
                   "decode_checked restores the input into exactly its size");
  return 0;
}
