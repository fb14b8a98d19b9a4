// Writes valid hand-made streams (each token kind and form after 64 literals)
// and generated ones into a folder: seeds for the stream target.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "stream/stream_builder.h"

using namespace tarvolisk::stream;
using namespace tarvolisk::stream::testing;

namespace {

// The conditions run in order, so the file is closed only after a full write; the result of fclose
// counts too, because buffered bytes may fail to reach the disk only then.
void save(const std::string& folder, const std::string& name, const Bytes& stream) {
  std::FILE* f = std::fopen((folder + "/" + name).c_str(), "wb");
  if (!f || std::fwrite(stream.data(), 1, stream.size(), f) != stream.size() || std::fclose(f) != 0) {
    std::perror(name.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  Bytes text;
  // The phrase has 44 characters, so the modulus skips the literal's terminating zero and the last
  // 20 bytes repeat the beginning.
  for (int i = 0; i < 64; ++i) text.push_back(static_cast<uint8_t>("the quick brown fox jumps over the lazy dog "[i % 44]));
  const Bytes prefix = literal_runs(text);
  // Works on a copy of prefix, so each seed holds the same 64 literals, then one token, then its
  // repeat markers directly behind it; the literals give the match earlier output to refer to.
  auto after_prefix = [&](const Bytes& token, unsigned repeats) {
    Bytes s = prefix;
    append(s, token);
    append(s, markers(repeats));
    return s;
  };
  save(folder, "short-match", after_prefix(short_match(2, 8, 40), 0));
  save(folder, "even-match", after_prefix(even_match(10, 33), 0));
  save(folder, "stride-match", after_prefix(stride_match(2, 14, 30), 1));
  save(folder, "match24", after_prefix(match24(3, 48), 1));
  save(folder, "match18", after_prefix(match18or28(4, 18, 60), 2));
  save(folder, "match28", after_prefix(match18or28(6, 28, 56), 1));
  save(folder, "match64", after_prefix(match64(64), 0));
  save(folder, "match64-opened-by-marker", after_prefix(match64(64, kRepeatMarker), 0));
  for (uint64_t seed = 1; seed <= 4; ++seed)
    save(folder, "generated-" + std::to_string(seed), generate_stream(seed, 600).stream);
  return 0;
}
