// An input held as the compress run holds it (with its reversed copy), with the
// key index built over it at small settings, ready for FindMatch.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "driver/run_settings.h"
#include "encoder/encoder.h"
#include "keyindex/key_index.h"
#include "matchfinder/match_finder.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace tarvolisk::testing {

class IndexedInput {
 public:
  // treetype 3 internal, 2 external; the index's files go to a fresh folder.
  IndexedInput(const Bytes& input, int32_t treetype, int32_t hashsize = 8, int32_t treesize = 4)
      : cwd_(dir_.path()), size_(input.size()) {
    saved_ = run_settings;
    run_settings.hashsize = hashsize;
    run_settings.passhashsize = hashsize;
    run_settings.treesize = treesize;
    run_settings.treetype = treetype;
    source_.assign(input.size() + 512, 0);
    if (!input.empty()) std::memcpy(source_.data(), input.data(), input.size());
    reversed_.assign(input.size() + 512, 0);
    for (size_t k = 0; k < input.size(); ++k) reversed_[k] = input[input.size() - 1 - k];
    run_state.source = source_.data();
    run_state.sourcesize = size_;
    run_state.indexcursor = source_.data();
    build_key_index(source_.data(), size_);
  }
  ~IndexedInput() {
    release_key_index();
    run_settings = saved_;
  }

  // Puts another input of the same size into the same buffers and builds the
  // index again, as a second run over a reused buffer does.
  void reload(const Bytes& input) {
    ASSERT_EQ(input.size(), size_);
    std::memcpy(source_.data(), input.data(), input.size());
    for (size_t k = 0; k < input.size(); ++k) reversed_[k] = input[input.size() - 1 - k];
    run_state.indexcursor = source_.data();
    build_key_index(source_.data(), size_);
  }

  MatchResult at(size_t pos) {
    return FindMatch(source_.data(), source_.data() + pos, source_.data(), reversed_.data(), size_);
  }
  // Encodes the whole input (once; the index is used up by it) into a buffer of the largest stream size.
  Bytes encode_all();

  const uint8_t* source() const { return source_.data(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const uint8_t* reversed() const { return reversed_.data(); }
  size_t size() const { return size_; }

 private:
  TempDir dir_;
  ScopedWorkingDir cwd_;
  RunSettings saved_;
  Bytes source_, reversed_;
  size_t size_;
};

inline Bytes IndexedInput::encode_all() {
  Bytes out(encode_bound(size_) + 64, 0);
  run_state.starttime = platform::wall_seconds();
  const uint64_t n = encode(out.data(), source_.data(), reversed_.data(), size_);
  out.resize(n);
  return out;
}

}  // namespace tarvolisk::testing
