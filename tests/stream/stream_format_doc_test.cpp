// The worked examples of docs/stream-format.md, read from the document itself:
// every token of its table reads as the table says, and every stream block
// decodes (through the check, both trusted decoders, the checked decoder and
// the byte-by-byte model) to the bytes written there, or is refused with the
// message and offset written there.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_table.h"
#include "stream_builder.h"

namespace tarvolisk::stream::testing {
namespace {

// Turns the worked examples of a text document into test cases: the file is read as lines, the
// lines are cut into table rows or stream blocks, and their hex text becomes bytes for the calls
// under test. The parsing helpers keep no shared state, so each test reads the document afresh. A
// file that cannot be opened gives no lines, which the tests notice through their minimum numbers
// of rows and examples.
std::vector<std::string> document_lines() {
  std::ifstream in(TARVOLISK_STREAM_FORMAT_DOC);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Lets a document saved with CRLF line ends parse the same where getline leaves the carriage
    // return in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Strips blanks and tabs only. A string of nothing else gives "", and past that test the search
// from the end must find a character.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Hex bytes separated by blanks; "[..]*N" repeats the bracketed bytes N times.
// False on anything else.
bool parse_hex(const std::string& text, Bytes& out) {
  // Bytes are appended to what `out` already holds, and those read before a bad word stay there on
  // failure. For example, "[41 42]*3" comes in as the words "[41" and "42]*3" and appends 41 42
  // three times. Empty text succeeds with no bytes.
  std::istringstream in(text);
  std::string word;
  Bytes group;
  bool in_group = false;
  while (in >> word) {
    if (word.front() == '[') {
      if (in_group) return false;
      in_group = true;
      group.clear();
      word.erase(0, 1);
    }
    std::string count;
    const size_t close = word.find(']');
    if (close != std::string::npos) {
      // The closing bracket must stand in the same word as the last byte and the star; "42 ]*3"
      // fails because its second word has no hex digits left.
      if (!in_group || close + 1 >= word.size() || word[close + 1] != '*') return false;
      count = word.substr(close + 2);
      word.erase(close);
    }
    if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        !std::isxdigit(static_cast<unsigned char>(word[1])))
      return false;
    (in_group ? group : out).push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    // The repeat waits until the word's own byte has joined the group; done earlier, it would lose
    // the last byte of each copy.
    if (!count.empty()) {
      const unsigned long n = std::stoul(count);
      for (unsigned long i = 0; i < n; ++i) out.insert(out.end(), group.begin(), group.end());
      in_group = false;
    }
  }
  // A group still open at the end makes the text invalid.
  return !in_group;
}

// ---- The table of tokens ----

struct TokenRow {
  std::string text;
  Bytes bytes;
  std::string kind;
  unsigned length = 0, unit = 0;
  std::string d;
};

std::vector<TokenRow> token_rows() {
  const std::vector<std::string> lines = document_lines();
  std::vector<TokenRow> rows;
  size_t i = 0;
  while (i < lines.size() && lines[i].rfind("| token | kind | bytes | unit | D |", 0) != 0) ++i;
  // Steps over the heading and the separator line below it, then takes rows up to the first line
  // that does not start with a bar. Without a heading, `i` is already past the end and no rows
  // come back.
  for (i += 2; i < lines.size() && lines[i].rfind("|", 0) == 0; ++i) {
    std::vector<std::string> cells;
    // Dropping the leading bar makes the token cell number 0 instead of an empty one.
    std::stringstream row(lines[i].substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trim(cell));
    TokenRow t;
    t.text = lines[i];
    if (cells.size() >= 5 && cells[0].size() > 2 && cells[0].front() == '`' && cells[0].back() == '`' &&
        parse_hex(cells[0].substr(1, cells[0].size() - 2), t.bytes)) {
      t.kind = cells[1];
      t.length = static_cast<unsigned>(std::stoul(cells[2]));
      t.unit = static_cast<unsigned>(std::stoul(cells[3]));
      t.d = cells[4];
    }
    // An unreadable row is kept too, with its kind left empty, so that the test fails on it and
    // shows its text instead of passing over it.
    rows.push_back(t);
  }
  return rows;
}

const std::map<std::string, TokenKind> kKinds = {
    {"LiteralRun", TokenKind::literal_run}, {"ShortMatch", TokenKind::short_match},
    {"EvenMatch", TokenKind::even_match},   {"StrideMatch", TokenKind::stride_match},
    {"Match24", TokenKind::match24},        {"Match18or28", TokenKind::match18or28},
    {"Match64", TokenKind::match64},
};

TEST(StreamFormatDocument, EveryTokenOfTheTableReadsAsWritten) {
  const std::vector<TokenRow> rows = token_rows();
  ASSERT_GE(rows.size(), 7u) << "the table of tokens was not found in " << TARVOLISK_STREAM_FORMAT_DOC;
  std::map<TokenKind, int> kinds_seen;
  for (const TokenRow& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_FALSE(row.bytes.empty()) << "unreadable row";
    ASSERT_TRUE(kKinds.count(row.kind)) << "unknown kind " << row.kind;
    // A token of a single byte has no second byte to offer, so 0 stands in for it.
    const TokenShape shape = shape_of(row.bytes[0], row.bytes.size() > 1 ? row.bytes[1] : 0);
    EXPECT_EQ(shape.kind, kKinds.at(row.kind));
    EXPECT_EQ(shape.bytes, row.length);
    EXPECT_EQ(row.bytes.size(), row.length) << "the row shows another number of bytes";
    EXPECT_EQ(shape.unit, row.unit);
    if (shape.literal) {
      EXPECT_EQ(row.d, "");
    } else {
      // Must stop the test on a mismatch: offset_of gets a bare pointer and cannot know how many
      // bytes the row really holds.
      ASSERT_EQ(row.bytes.size(), shape.bytes);
      // Compared as text, so the document has to write the offset in plain decimal without
      // separators.
      EXPECT_EQ(std::to_string(offset_of(row.bytes.data(), shape)), row.d);
    }
    ++kinds_seen[shape.kind];
  }
  EXPECT_EQ(kinds_seen.size(), kKinds.size()) << "every kind has an example";
}

// ---- The stream blocks ----

struct StreamExample {
  std::string text;
  Bytes stream;
  bool refused = false;
  Bytes output;          // accepted
  std::string message;   // refused
  uint64_t offset = 0;   // refused
};

// The ```stream blocks: "stream:", then "output:" or "refused: MESSAGE, at N";
// a line without a key continues the one before; '#' begins a comment.
std::vector<StreamExample> stream_examples() {
  const std::vector<std::string> lines = document_lines();
  std::vector<StreamExample> examples;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) != "```stream") continue;
    std::map<std::string, std::string> fields;
    std::string key;
    StreamExample e;
    // Advances the outer index as well, leaving it on the closing fence, so the next search starts
    // after this block.
    for (++i; i < lines.size() && trim(lines[i]) != "```"; ++i) {
      e.text += lines[i] + "\n";
      // The comment goes first, so a colon inside it cannot be taken for a key.
      std::string line = lines[i].substr(0, lines[i].find('#'));
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        key = trim(line.substr(0, colon));
        line = line.substr(colon + 1);
      }
      // The added blank keeps the last byte of one line apart from the first byte of the next.
      // Text before the first key is dropped.
      if (!key.empty()) fields[key] += " " + line;
    }
    // EXPECT is used because the ASSERT macros need a function returning void.
    EXPECT_TRUE(fields.count("stream") && parse_hex(fields["stream"], e.stream)) << e.text;
    if (fields.count("refused")) {
      e.refused = true;
      const std::string r = trim(fields["refused"]);
      // Searching from the end allows the message itself to contain ", at ". In "MESSAGE, at 12"
      // the mark is found at 7, so the message is the first 7 characters and the number starts at
      // 7 + 5 = 12.
      const size_t at = r.rfind(", at ");
      EXPECT_NE(at, std::string::npos) << e.text;
      if (at == std::string::npos) continue;
      e.message = r.substr(0, at);
      e.offset = std::stoull(r.substr(at + 5));
    } else {
      EXPECT_TRUE(fields.count("output") && parse_hex(fields["output"], e.output)) << e.text;
    }
    examples.push_back(e);
  }
  return examples;
}

TEST(StreamFormatDocument, EveryStreamDecodesAsWritten) {
  const std::vector<StreamExample> examples = stream_examples();
  ASSERT_GE(examples.size(), 5u) << "the stream examples were not found in " << TARVOLISK_STREAM_FORMAT_DOC;
  int accepted = 0;
  for (const StreamExample& e : examples) {
    if (e.refused) continue;
    SCOPED_TRACE(e.text);
    ++accepted;
    const StreamCheck check = check_stream(e.stream.data(), e.stream.size());
    // Stops here on an error, since the trusted decoders below return only a length and have no
    // way to report a bad stream.
    ASSERT_EQ(check.error, StreamError::none) << stream_error_text(check.error) << " at " << check.offset;
    EXPECT_EQ(check.decoded_size, e.output.size());
    EXPECT_EQ(model_decode(e.stream), e.output);

    // The trusted decoders in their exact slack; 0x83 after the stream is no marker.
    const struct {
      const char* name;
      DecodeFn fn;
      uint64_t output, tail, front;
    } trusted[] = {{"decode_reference", decode_reference, kOutputSlack, kStreamTailSlack, kStreamFrontSlack},
                   {"decode_trusted", decode_trusted, kFastOutputSlack, kFastStreamTailSlack, kFastStreamFrontSlack}};
    for (const auto& d : trusted) {
      const PaddedStream in(e.stream, d.front, d.tail, kRepeatMarker);
      // The fill makes bytes a decoder failed to write show up in the comparison, unless the
      // expected byte is 0xEE too.
      OutputBuffer out(e.output.size(), d.output, 0xEE);
      EXPECT_EQ(d.fn(out.data(), in.data(), in.size()), e.output.size()) << d.name;
      EXPECT_EQ(out.prefix(e.output.size()), e.output) << d.name;
    }
    // The checked decoder into exactly the decoded size.
    OutputBuffer exact(e.output.size(), 0, 0xEE);
    const StreamCheck decoded = decode_checked(exact.data(), exact.capacity(), e.stream.data(), e.stream.size());
    EXPECT_EQ(decoded.error, StreamError::none);
    EXPECT_EQ(decoded.decoded_size, e.output.size());
    EXPECT_EQ(exact.prefix(e.output.size()), e.output);
  }
  // Refused examples are skipped above, so without this floor the test could pass having decoded
  // nothing.
  EXPECT_GE(accepted, 3);
}

TEST(StreamFormatDocument, EveryRefusedStreamIsRefusedAsWritten) {
  int refused = 0;
  for (const StreamExample& e : stream_examples()) {
    if (!e.refused) continue;
    SCOPED_TRACE(e.text);
    ++refused;
    const StreamCheck check = check_stream(e.stream.data(), e.stream.size());
    EXPECT_NE(check.error, StreamError::none);
    EXPECT_EQ(stream_error_text(check.error), e.message);
    EXPECT_EQ(check.offset, e.offset);
    const StreamCheck reference = reference_check_stream(e.stream.data(), e.stream.size());
    EXPECT_EQ(reference.error, check.error);
    EXPECT_EQ(reference.offset, check.offset);
    // Room for 64 output bytes per stream byte, 641 for a stream of 10, because the error and
    // offset must match those of check_stream, which is given no output limit here. The extra byte
    // keeps the buffer from being empty for an empty stream.
    std::vector<uint8_t> out(64 * e.stream.size() + 1);
    const StreamCheck decoded = decode_checked(out.data(), out.size(), e.stream.data(), e.stream.size());
    EXPECT_EQ(decoded.error, check.error);
    EXPECT_EQ(decoded.offset, check.offset);
  }
  EXPECT_GE(refused, 4);
}

}  // namespace
}  // namespace tarvolisk::stream::testing
