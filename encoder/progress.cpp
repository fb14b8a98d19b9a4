/*
 * Formats the encoder's running statistics as a console line that overwrites itself, and gathers
 * the compression ratios into one comma-separated line. Each step prints, flushes and adds a ratio
 * to the line held in memory; the final call adds the last ratio with a newline, so it has to come
 * once, after the steps. Nothing here writes the graph file: the caller appends the finished line.
 */
#include "encoder/progress.h"

#include "platform/platform.h"
#include "util/number_format.h"
#include "util/reporter.h"

namespace tarvolisk {

const char kRatioGraphName[] = "Tarvolisk.ratio-graph.csv";

namespace {

const char* const kSpinner[4] = {"|", "/", "-", "\\"};
constexpr uint64_t kSpeedLimit = 9999999;

uint64_t speed_now(const Progress& progress, uint64_t pos) {
  const int64_t elapsed = platform::wall_seconds() - progress.starttime;
  double speed = static_cast<double>(pos) / static_cast<double>(elapsed + 1);
  // The negated test also catches infinity and NaN, which a clock set back by one second can cause
  // through a zero divisor. A larger step back gives a negative speed, reported as 0.
  if (!(speed < static_cast<double>(kSpeedLimit))) return kSpeedLimit;
  if (speed < 0) return 0;
  return static_cast<uint64_t>(static_cast<int32_t>(speed));
}

void print_line(Progress& progress, uint64_t speed, int done, double ratio, const EncoderCounters& c, double eta,
                const char* end) {
  // One print call reads all five texts, so each number needs its own buffer.
  NumberText* const number_texts = progress.texts;
  progress.reporter->print(
      "%s; Each rotation means 64KB are encoded; Speed: %s B/s; Done %d%%; Compression Ratio: %.2f:1; "
      "Matches(16/24/48): %s/%s/%s; 128[+] long matches: %s; ETA: %.2f days  %s",
      kSpinner[progress.spinner], format_padded(speed, number_texts[0]) + 17, done, ratio,
      format_plain(c.matches16, number_texts[1]), format_plain(c.matches24, number_texts[2]),
      format_plain(c.matches48, number_texts[3]), format_plain(c.matches128plus, number_texts[4]), eta, end);
}

void append_value(std::string& line, const char* format, double ratio) {
  char value[64];
  std::snprintf(value, sizeof value, format, ratio);
  line += value;
}

}  // namespace

double progress_ratio(uint64_t pos, uint64_t out_len) {
  if (out_len == 0) return 1.0;
  return static_cast<double>(pos) / static_cast<double>(out_len);
}

void progress_step(Progress& progress, uint64_t pos, uint64_t out_len, uint64_t len, const EncoderCounters& counters) {
  const uint64_t speed = speed_now(progress, pos);
  const int done = static_cast<int>(static_cast<double>(pos + 1) * 100.0 / static_cast<double>(len + 1));
  const double ratio = progress_ratio(pos, out_len);
  // Seconds left divided by 86400 give days; the 1 added to speed keeps a speed of 0 from dividing
  // by zero.
  const double eta = static_cast<double>(len - pos + 1) / static_cast<double>(speed + 1) / 86400.0;
  print_line(progress, speed, done, ratio, counters, eta, "\r");
  progress.reporter->flush();
  append_value(progress.line, "%.2f,", ratio);
  progress.spinner = (progress.spinner + 1) % 4;
}

void progress_final(Progress& progress, uint64_t pos, uint64_t out_len, uint64_t /*len*/,
                    const EncoderCounters& counters) {
  const double ratio = progress_ratio(pos, out_len);
  print_line(progress, speed_now(progress, pos), 100, ratio, counters, 0.0, "\n");
  append_value(progress.line, "%.2f\n", ratio);
}

}  // namespace tarvolisk
