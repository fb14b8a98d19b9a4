// Every message the tvk command prints on standard error, in one table, and
// the one function that prints them. The formats are printf's, checked by the
// compiler at each use. The failures of blocks and of the input are made
// into texts where they are found (text_of) and printed after the file's name.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <string>

// MinGW's C library is given the C99 formats (%zu, %llu) by tvk's build
// (__USE_MINGW_ANSI_STDIO), and the compiler checks them as such.
#if defined(__MINGW32__)
#define TVK_PRINTF gnu_printf
#else
#define TVK_PRINTF printf
#endif

namespace tvk {

// How much is printed: 0 nothing, 1 errors, 2 summaries, 3 details.
extern int g_verbosity;

// "1 block", "2 blocks": the count and the word that fits it.
std::string count_of(uint64_t n, const char* one, const char* many);

// The formatted text, for an error that is printed later (with its file's name).
std::string text_of(const char* format, ...) __attribute__((format(TVK_PRINTF, 1, 2)));

// "tvk: " + the formatted text + a line break on standard error, when the
// verbosity is at least `level`.
void say(int level, const char* format, ...) __attribute__((format(TVK_PRINTF, 2, 3)));
#define TVK_ERROR(...) ::tvk::say(1, __VA_ARGS__)

namespace msg {

// --- the command line ---------------------------------------------------------------
inline constexpr char kNeedsValue[] = "option %s needs a value (see tvk --help)";
inline constexpr char kTakesNoValue[] = "option %s takes no value";
inline constexpr char kUnknownOption[] = "unknown option %s (see tvk --help)";
inline constexpr char kBadThreads[] = "bad thread count '%s' (a number; 0 for all cores)";
inline constexpr char kBadMemory[] = "bad memory limit '%s' (a size such as 512M or 4G)";
inline constexpr char kBadDecodeWeight[] = "bad decode weight '%s' (a number from 0 to 64, or 'fastest')";
inline constexpr char kBadBlockSize[] = "bad block size '%s' (1K .. 1G)";
inline constexpr char kBadSuffix[] = "bad suffix '%s' (a name's ending such as .tvk, without a /)";
inline constexpr char kOutputNotRecursive[] = "-o takes one input file, not the files of folders (-r)";
inline constexpr char kBenchNeedsFiles[] = "-b needs the files to measure";
inline constexpr char kOneOutputOneInput[] = "-o takes one input file, not %zu";
inline constexpr char kStdinOnce[] = "standard input (-) can be read only once";
inline constexpr char kBlockOverLimit[] = "blocks of %s need about %s each to compress, more than the limit -M %s";
inline constexpr char kBlocksShrunk[] =
    "blocks of %s, not %s, to stay within %s of memory (the ratio may be lower; -M or -B to change it)";

// --- inputs and outputs ---------------------------------------------------------------
inline constexpr char kCannotReadStdin[] = "cannot read standard input: %s";
inline constexpr char kFileError[] = "%s: %s";
inline constexpr char kIsDirectory[] = "%s is a directory; ignored (-r goes into folders)";
inline constexpr char kCannotReadFolder[] = "cannot read the folder %s: %s";
inline constexpr char kAlreadySuffixed[] = "%s already has the %s suffix; ignored (use -c or -o to compress it again)";
inline constexpr char kUnknownSuffix[] = "%s: unknown suffix (expected %s); ignored (use -c or -o)";
inline constexpr char kOutputIsInput[] = "%s: the output is the input itself; nothing done";
inline constexpr char kOutputExists[] = "%s already exists; not overwritten (use -f to replace it)";
inline constexpr char kOutputIsDirectory[] = "%s is a directory; not replaced";
inline constexpr char kOutputNotAFile[] = "%s is neither a file nor a folder; not replaced";
inline constexpr char kCannotRemove[] = "cannot remove %s: %s";
inline constexpr char kNoCompressedToTerminal[] =
    "refusing to write compressed data to a terminal (use -f to force, or -o FILE)";
inline constexpr char kNoDataFromTerminal[] =
    "refusing to read data to compress from a terminal (give a file, use a pipe, or -f)";
inline constexpr char kNoCompressedFromTerminal[] =
    "refusing to read compressed data from a terminal (give a file, or use a pipe)";
inline constexpr char kChangedWhileRead[] = "%s: the input changed while it was read";
inline constexpr char kCheckFirstTooLarge[] =
    "%s: --check-first holds a piped input in memory, and this one is larger than the memory limit (%s); "
    "nothing written (give the file itself, or raise -M)";
inline constexpr char kNotEnoughMemory[] = "%s: not enough memory (lower -M, -B or -T)";
inline constexpr char kCannotWriteStdout[] = "cannot write standard output: %s";
inline constexpr char kPlain[] = "%s";
inline constexpr char kCannotRead[] = "cannot read %s: %s";
inline constexpr char kCannotWrite[] = "cannot write %s: %s";
inline constexpr char kCannotCreate[] = "cannot create %s: %s";
inline constexpr char kCannotSetTimes[] = "cannot set the times of %s: %s";
inline constexpr char kCannotSetMode[] = "cannot set the mode of %s: %s";
inline constexpr char kCannotRename[] = "cannot rename the output to %s: %s";
inline constexpr char kAppearedMeanwhile[] = "%s appeared meanwhile; not replaced: %s";
inline constexpr char kRoundTripFailed[] = "%s: round trip failed: %s";

// --- compressing and decoding blocks (texts for kFileError) ------------------------------
inline constexpr char kBlockSizeOutside[] = "block size %u is outside 1 KiB .. 1 GiB";
inline constexpr char kNoMemoryForBlock[] = "not enough memory for a block of %u bytes (lower -B)";
inline constexpr char kNoMemoryToCompressBlock[] =
    "not enough memory to compress block %" PRIu64 " (lower the block size -B, the threads -T or the memory -M)";
inline constexpr char kCompressingBlockFailed[] = "compressing block %" PRIu64 " (%s): %s";
inline constexpr char kCompressingBlockNoMemory[] =
    "compressing block %" PRIu64 " (%s): %s (lower the block size -B, the threads -T or the memory -M)";
inline constexpr char kInputGrew[] = "the input grew while it was read (more than its %s)";
inline constexpr char kInputShrank[] = "the input shrank while it was read (%" PRIu64 " of its %s)";
inline constexpr char kAtOffset[] = "%s (at offset %" PRIu64 ")";
inline constexpr char kBlockTooLong[] =
    "block %" PRIu64 " (at offset %" PRIu64 ") decodes to more than the %s its header states";
inline constexpr char kBlockNotAStream[] =
    "block %" PRIu64 " (at offset %" PRIu64 ") is not a valid stream: %s (stream offset %zu)";
inline constexpr char kBlockWrongSize[] =
    "block %" PRIu64 " (at offset %" PRIu64 ") decodes to %s, its header states %" PRIu32;
inline constexpr char kNoMemoryToDecodeBlock[] = "not enough memory to decode block %" PRIu64 " (lower -M or -T)";
inline constexpr char kNoMemoryToDecode[] = "not enough memory to decode (lower -M or -T)";
inline constexpr char kNoMemoryToWrite[] = "not enough memory";
inline constexpr char kDecodingStopped[] = "decoding stopped";
inline constexpr char kContentChecksumMismatch[] = "content checksum mismatch (stored %s, decoded content %s)";
inline constexpr char kCannotReadTwice[] = "the input cannot be read twice, as checking it first needs";
inline constexpr char kCannotReadAgain[] = "the input cannot be read again after its check";

// --- summaries (2) and details (3) ----------------------------------------------------------
// The counts come from count_of: "1 block", "2 blocks".
inline constexpr char kCompressed[] = "%s: %.2f%% (%" PRIu64 " => %s, %s)";
inline constexpr char kCompressDetails[] = "%s: %s of up to %s (%" PRIu64 " stored), %s, %.2f s, %.2f MB/s";
inline constexpr char kTested[] = "%s: OK (%s, %s, %s)";
inline constexpr char kDecompressed[] = "%s: %s (%s)";
inline constexpr char kDecompressDetails[] = "%s: %.3f s, %.1f MB/s, %s";

}  // namespace msg
}  // namespace tvk
