// Compression and decoding through the library from several threads at once:
// every call must give exactly what the same call gives alone. Built into its
// own suite so that the ThreadSanitizer build (scripts/test-tsan.sh) runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tarvolisk.h"

namespace tarvolisk::testing {
namespace {

struct Outcome {
  tarvolisk_result result = TARVOLISK_INTERNAL_ERROR;
  Bytes stream;
};

Outcome compress_alone(const Bytes& input, const tarvolisk_index_settings& settings) {
  Outcome o;
  o.stream.resize(tarvolisk_compress_bound(input.size()));
  size_t csize = 0;
  o.result = tarvolisk_compress(input.data(), input.size(), o.stream.data(), o.stream.size(), &csize, &settings);
  o.stream.resize(o.result == TARVOLISK_OK ? csize : 0);
  return o;
}

// Inputs that take the match finder through its chains, its run cache and its
// sweep blocks (more than one block of 8,192 positions), with settings that
// differ from call to call (they change nothing, the flags for the B-trees
// and for passes included).
struct Job {
  const char* name;
  Bytes input;
  tarvolisk_index_settings settings;
};

std::vector<Job> jobs() {
  std::vector<Job> all;
  const Bytes text = text_bytes(71, 60000);
  all.push_back({"text", text, {10, 64, 0, 1}});
  all.push_back({"text in passes", text_bytes(72, 40000), {12, 64, 1, 1}});
  Bytes runs;
  for (int round = 0; runs.size() < 30000; ++round) {
    runs.insert(runs.end(), 100 + (round * 37) % 900, static_cast<uint8_t>(round % 3 == 0 ? 0 : 'x'));
    for (int i = 0; i < 5; ++i) runs.push_back(static_cast<uint8_t>('a' + (round + i) % 26));
  }
  all.push_back({"runs", runs, {8, 32, 0, 1}});
  Bytes copies = random_bytes(73, 20000, 64);
  copies.insert(copies.end(), copies.begin(), copies.begin() + 15000);
  all.push_back({"far copies", copies, {9, 64, 0, 1}});
  all.push_back({"text, previous occurrences", text, {10, 64, 0, 0}});
  all.push_back({"runs, previous occurrences", runs, {8, 0, 0, 0}});
  all.push_back({"far copies, previous occurrences", copies, {9, 64, 0, 0}});
  all.push_back({"no pool", text_bytes(74, 50000), {8, 0, 0, 1}});
  return all;
}

TEST(ApiConcurrency, CompressionsAtOnceGiveTheStreamsOfCompressionsOneAfterTheOther) {
  const std::vector<Job> all = jobs();
  std::vector<Outcome> alone;
  for (const Job& job : all) alone.push_back(compress_alone(job.input, job.settings));
  for (size_t j = 0; j < all.size(); ++j) {
    ASSERT_EQ(alone[j].result, TARVOLISK_OK) << all[j].name;
    ASSERT_LT(alone[j].stream.size(), all[j].input.size()) << all[j].name;
  }
  // The same input gives the same stream on either path.
  for (size_t j = 0; j < all.size(); ++j) {
    for (size_t i = 0; i < j; ++i) {
      if (all[i].input == all[j].input && alone[i].result == TARVOLISK_OK) {
        EXPECT_EQ(alone[i].stream, alone[j].stream) << all[i].name << " and " << all[j].name;
      }
    }
  }

  // Two threads for every job, all released at once; each also decodes its
  // stream while the others still compress.
  constexpr int kRounds = 1;
  const size_t threads_count = 2 * all.size();
  std::vector<Outcome> got(threads_count);
  std::vector<Bytes> decoded(threads_count);
  std::atomic<size_t> waiting{threads_count};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < threads_count; ++t) {
    threads.emplace_back([&, t] {
      const Job& job = all[t % all.size()];
      waiting.fetch_sub(1);
      while (waiting.load() != 0) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        got[t] = compress_alone(job.input, job.settings);
        if (got[t].result != TARVOLISK_OK) continue;
        decoded[t].assign(job.input.size(), 0);
        size_t size = 0;
        if (tarvolisk_decode(got[t].stream.data(), got[t].stream.size(), decoded[t].data(), decoded[t].size(), &size,
                             nullptr) != TARVOLISK_OK)
          decoded[t].clear();
        else
          decoded[t].resize(size);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (size_t t = 0; t < threads_count; ++t) {
    const size_t j = t % all.size();
    SCOPED_TRACE(std::string(all[j].name) + ", thread " + std::to_string(t));
    EXPECT_EQ(got[t].result, alone[j].result);
    EXPECT_EQ(got[t].stream, alone[j].stream);
    if (alone[j].result == TARVOLISK_OK) {
      EXPECT_EQ(decoded[t], all[j].input);
    }
  }
}

}  // namespace
}  // namespace tarvolisk::testing
