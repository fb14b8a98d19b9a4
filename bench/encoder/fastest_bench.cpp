// The fastest-decoding search (TARVOLISK_DECODE_WEIGHT_FASTEST) priced with
// other decode-cost tables: what a decoder whose long forms (Match18or28,
// Match64) cost L common tokens would gain, as the cost model predicts it.
//   fastest_bench [CORPUS_DIR] [--files=a,b] [--slice=BYTES] [--block=BYTES]
//                 [--long=1,2,3] [--level=9] [--weights=W,...] [--write-streams=DIR]
// Every file is cut into blocks (1 MiB; files cut to 32 MiB); each block is
// compressed at the default level (tarvolisk_compress) and, for each table, by
// the fastest search of the level priced with that table. The table "now" is
// the parse's own (stream/decode_costs.h); "long=L" is the same with the long
// forms' cost set to L (the markers after them as they are).
// Per file and table: the bytes of both, and their modelled decode costs under
// the table (thousands of common tokens), with the speed the model predicts
// against the default level; the column "now's" is today's fastest stream
// priced with the table (what the decoder alone would give, without a new
// parse), and "as now" the table's own stream priced with "now" (whether
// another price finds a stream that today's decoder takes faster). With --weights, the level's streams at those fixed weights too,
// priced with "now" (the least decode cost the parse reaches at any size:
// the highest weight). With --write-streams, the blocks' streams of each table, one after
// another, go to DIR/FILE.TABLE.tvs (FILE.5.tvs for the default level).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/levels.h"
#include "encoder/token_forms.h"
#include "corpus_slices.h"
#include "tarvolisk.h"

namespace {

using tarvolisk::bench::split;

namespace tp = tarvolisk::parse;
using Bytes = std::vector<uint8_t>;

struct Table {
  std::string name;
  tarvolisk::stream::DecodeCosts costs;
};

struct Totals {
  uint64_t bytes = 0;
  int64_t cost = 0;      // under the table, 1/kCostScale
  int64_t now_cost = 0;  // the fastest stream of "now" under the table
  int64_t as_now = 0;    // the table's stream under "now"
  double seconds = 0;
  bool ok = true;
};

double thousands(int64_t cost) { return static_cast<double>(cost) / tp::kCostScale / 1e3; }

}  // namespace

int main(int argc, char** argv) {
  tarvolisk::bench::CorpusOptions corpus;
  std::string longs = "1,2,3";
  std::string weights;
  std::string streams_dir;
  int level = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (corpus.take(a)) continue;
    if (a.rfind("--long=", 0) == 0) longs = a.substr(7);
    else if (a.rfind("--weights=", 0) == 0) weights = a.substr(10);
    else if (a.rfind("--level=", 0) == 0) level = std::atoi(a.c_str() + 8);
    else if (a.rfind("--write-streams=", 0) == 0) streams_dir = a.substr(16);
    else corpus.dir = a;
  }
  if (corpus.dir.empty() || corpus.block == 0 || level <= tp::kGreedyLevel || level > tp::kMaxLevel) {
    std::fprintf(stderr, "usage: fastest_bench CORPUS_DIR [--files=a,b] [--slice=BYTES] [--block=BYTES] [--long=1,2,3] "
                         "[--level=6..9] [--weights=W,...] [--write-streams=DIR]\n");
    return 2;
  }
  std::vector<Table> tables{{"now", tp::kParseCosts}};
  std::vector<double> fixed;
  for (const std::string& w : split(weights)) fixed.push_back(std::atof(w.c_str()));
  for (const std::string& l : split(longs)) {
    Table t{"long=" + l, tp::kParseCosts};
    t.costs.long_form = std::atof(l.c_str());
    tables.push_back(t);
  }

  std::printf("blocks of %zu bytes, files cut to %llu bytes; level %d's fastest search by table; costs in thousands of "
              "common tokens\n",
              corpus.block, static_cast<unsigned long long>(corpus.slice), level);
  std::printf("%-18s %-8s %11s %11s %7s %9s %9s %9s %8s %8s %9s %8s\n", "file", "table", "-5 bytes", "fastest", "vs -5",
              "-5 cost", "cost", "now's", "model x", "now's x", "as now", "MB/s in");
  bool all_ok = true;
  for (const std::string& name : split(corpus.files)) {
    const Bytes input = corpus.read(name);
    if (input.empty()) continue;
    std::vector<Totals> totals(tables.size()), at_weight(fixed.size());
    std::vector<int64_t> greedy_cost(tables.size(), 0);
    uint64_t greedy_bytes = 0;
    std::vector<std::ofstream> outs;
    if (!streams_dir.empty()) {
      outs.emplace_back(streams_dir + "/" + name + ".5.tvs", std::ios::binary);
      for (const Table& t : tables) outs.emplace_back(streams_dir + "/" + name + "." + t.name + ".tvs", std::ios::binary);
    }
    const size_t block = corpus.block;
    const uint64_t bound = tarvolisk::encode_bound(block);
    Bytes greedy(bound), given(bound), out(bound), now_stream(bound);
    for (size_t at = 0; at < input.size(); at += block) {
      const size_t n = std::min(block, input.size() - at);
      const uint8_t* src = input.data() + at;
      size_t greedy_size = 0;
      if (tarvolisk_compress(src, n, greedy.data(), greedy.size(), &greedy_size, nullptr) != TARVOLISK_OK) return 1;
      greedy_bytes += greedy_size;
      for (size_t i = 0; i < tables.size(); ++i)
        greedy_cost[i] += tp::stream_cost(greedy.data(), greedy_size, tp::fixed_costs(tables[i].costs));
      if (!outs.empty()) outs[0].write(reinterpret_cast<const char*>(greedy.data()), static_cast<std::streamsize>(greedy_size));
      uint64_t now_size = 0;
      for (size_t i = 0; i < tables.size(); ++i) {
        std::copy(greedy.begin(), greedy.begin() + static_cast<std::ptrdiff_t>(greedy_size), given.begin());
        const auto t0 = std::chrono::steady_clock::now();
        const tp::ParseResult r = tp::encode_within(src, n, out.data(), level, given.data(), greedy_size, tables[i].costs);
        totals[i].seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Bytes decoded(n + 64);
        size_t produced = 0, error = 0;
        if (!r.ok || r.size > greedy_size ||
            tarvolisk_decode(out.data(), r.size, decoded.data(), decoded.size(), &produced, &error) != TARVOLISK_OK ||
            produced != n || !std::equal(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(n), src))
          totals[i].ok = false;
        totals[i].bytes += r.size;
        totals[i].cost += tp::stream_cost(out.data(), r.size, tp::fixed_costs(tables[i].costs));
        totals[i].as_now += tp::stream_cost(out.data(), r.size, tp::fixed_costs(tables[0].costs));
        if (i == 0) {
          std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.size), now_stream.begin());
          now_size = r.size;
        }
        totals[i].now_cost += tp::stream_cost(now_stream.data(), now_size, tp::fixed_costs(tables[i].costs));
        if (!outs.empty()) outs[i + 1].write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(r.size));
      }
      for (size_t i = 0; i < fixed.size(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const tp::ParseResult r = tp::encode_at_level(src, n, out.data(), level, fixed[i]);
        at_weight[i].seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        at_weight[i].ok = at_weight[i].ok && r.ok;
        at_weight[i].bytes += r.size;
        at_weight[i].cost += tp::stream_cost(out.data(), r.size, tp::fixed_costs(tables[0].costs));
      }
    }
    for (size_t i = 0; i < tables.size(); ++i) {
      const Totals& t = totals[i];
      all_ok = all_ok && t.ok;
      std::printf("%-18s %-8s %11llu %11llu %+6.2f%% %9.1f %9.1f %9.1f %7.3fx %7.3fx %9.1f %8.2f%s\n", name.c_str(),
                  tables[i].name.c_str(), static_cast<unsigned long long>(greedy_bytes),
                  static_cast<unsigned long long>(t.bytes), 100.0 * (static_cast<double>(t.bytes) / greedy_bytes - 1),
                  thousands(greedy_cost[i]), thousands(t.cost), thousands(t.now_cost),
                  static_cast<double>(greedy_cost[i]) / t.cost, static_cast<double>(greedy_cost[i]) / t.now_cost,
                  thousands(t.as_now), static_cast<double>(input.size()) / (1 << 20) / t.seconds, t.ok ? "" : "  ROUND TRIP FAILED");
    }
    for (size_t i = 0; i < fixed.size(); ++i) {
      const Totals& t = at_weight[i];
      all_ok = all_ok && t.ok;
      char label[32];
      std::snprintf(label, sizeof label, "w%g", fixed[i]);
      std::printf("%-18s %-8s %11llu %11llu %+6.2f%% %9.1f %9.1f %9s %7.3fx %8s %9.1f %8.2f\n", name.c_str(), label,
                  static_cast<unsigned long long>(greedy_bytes), static_cast<unsigned long long>(t.bytes),
                  100.0 * (static_cast<double>(t.bytes) / greedy_bytes - 1), thousands(greedy_cost[0]),
                  thousands(t.cost), "", static_cast<double>(greedy_cost[0]) / t.cost, "", thousands(t.cost),
                  static_cast<double>(input.size()) / (1 << 20) / t.seconds);
    }
    std::fflush(stdout);
    for (std::ofstream& o : outs)
      if (!o) {
        std::fprintf(stderr, "cannot write the streams to %s\n", streams_dir.c_str());
        return 2;
      }
  }
  return all_ok ? 0 : 1;
}
