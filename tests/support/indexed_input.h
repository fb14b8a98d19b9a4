// An input held as the compress run holds it (with its reversed copy), with the
// key index built over it at small settings and a match finder over both,
// answered by the index's reference sweep or by the class tree of previous
// occurrences (the program's source).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/console_reporter.h"
#include "encoder/encoder.h"
#include "keyindex/index_settings.h"
#include "keyindex/key_index.h"
#include "keyindex/key_index_sweep.h"
#include "matchfinder/match_finder.h"
#include "matchfinder/previous_occurrences.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace tarvolisk::testing {

class IndexedInput {
 public:
  // treetype 3 internal, 2 external; the index's files go to a fresh folder.
  // keysizes: the index's ten key sizes (nullptr: the built-in ones).
  IndexedInput(const Bytes& input, int32_t treetype, int32_t hashsize = 8, int32_t treesize = 4,
               SearchMode mode = SearchMode::automatic, const int32_t* keysizes = nullptr)
      : cwd_(dir_.path()), size_(input.size()), mode_(mode) {
    if (keysizes) std::memcpy(settings_.keysizes, keysizes, sizeof settings_.keysizes);
    settings_.hashsize = hashsize;
    settings_.passhashsize = hashsize;
    settings_.treesize = treesize;
    settings_.treetype = treetype;
    source_.assign(input.size() + 512, 0);
    if (!input.empty()) std::memcpy(source_.data(), input.data(), input.size());
    reversed_.assign(input.size() + 512, 0);
    reverse_copy(reversed_.data(), input.data(), input.size());
    build();
  }

  // Puts another input of the same size into the same buffers and builds the
  // index again, as a second run over a reused buffer does.
  void reload(const Bytes& input) {
    ASSERT_EQ(input.size(), size_);
    std::memcpy(source_.data(), input.data(), input.size());
    reverse_copy(reversed_.data(), input.data(), input.size());
    build();
  }

  MatchResult at(size_t pos) {
    const MatchResult m = finder_->FindMatch(source_.data(), source_.data() + pos);
    if (sweep_) {
      EXPECT_TRUE(sweep_->status().ok()) << "position " << pos;
    }
    return m;
  }
  // Encodes the whole input (once; the index is used up by it) into a buffer of the largest stream size.
  Bytes encode_all();

  // From now on (and for encode_all) the finder takes its answers from the
  // class tree instead of the index. Before the first at().
  void answer_from_previous_occurrences() {
    lean_ = true;
    make_finder();
  }

  const uint8_t* source() const { return source_.data(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const uint8_t* reversed() const { return reversed_.data(); }
  size_t size() const { return size_; }
  KeyIndex& index() { return *index_; }

 private:
  void build() {
    finder_.reset();
    ASSERT_TRUE(build_key_index(*index_, settings_, source_.data(), size_, console_).ok());
    make_finder();
  }
  void make_finder() {
    finder_.reset();
    sweep_.reset();
    classes_.reset();
    PreviousOccurrenceSource* answers = nullptr;
    if (lean_) {
      classes_ = std::make_unique<PreviousOccurrences>();
      ASSERT_TRUE(classes_->build(source_.data(), size_, settings_.keysizes, kKeySizeCount));
      answers = classes_.get();
    } else {
      sweep_ = std::make_unique<KeyIndexSweep>(*index_, source_.data(), size_);
      answers = sweep_.get();
    }
    finder_ =
        std::make_unique<MatchFinder>(source_.data(), reversed_.data(), size_, settings_.keysizes, *answers, console_,
                                      mode_);
  }

  TempDir dir_;
  ScopedWorkingDir cwd_;
  RunSettings settings_;
  Bytes source_, reversed_;
  size_t size_;
  SearchMode mode_;
  bool lean_ = false;
  ConsoleReporter console_;
  std::unique_ptr<KeyIndex> index_ = std::make_unique<KeyIndex>();
  std::unique_ptr<KeyIndexSweep> sweep_;
  std::unique_ptr<PreviousOccurrences> classes_;
  std::unique_ptr<MatchFinder> finder_;
};

inline Bytes IndexedInput::encode_all() {
  Bytes out(encode_bound(size_) + 64, 0);
  make_finder();
  out.resize(encode(out.data(), *finder_, console_));
  if (sweep_) {
    EXPECT_TRUE(sweep_->status().ok());
  }
  return out;
}

}  // namespace tarvolisk::testing
