// The program's reporter: console lines on standard output, and the record
// files of a compress run in the working directory: "Grimbolton.LOG" (the key
// index's log) and "Tarvolisk.ratio-graph.csv" (the encoder's graph), each
// appended to in whole blocks under its lock, which other runs' appends wait for.
#pragma once

#include <string>

#include "platform/file_safety.h"
#include "util/reporter.h"

namespace tarvolisk {

class ConsoleReporter final : public Reporter {
 public:
  ConsoleReporter() = default;
  ConsoleReporter(const ConsoleReporter&) = delete;
  ConsoleReporter& operator=(const ConsoleReporter&) = delete;
  ~ConsoleReporter() override;

  bool active() const override { return true; }
  void vprint(const char* format, va_list arguments) override;
  void flush() override;

  // Opens the key index's log for a build (it stays open until the next
  // build's, or while the reporter lives).
  bool open_index_log() override;
  // Appends a block to the log, when it is open.
  bool record_index_log(const std::string& block) override;
  // Opens the ratio graph for this run's line (false: it cannot be opened).
  bool open_ratio_graph();
  // Appends the line to the graph (opening it first when it is not open) and closes it.
  bool record_ratio_graph(const std::string& line) override;

 private:
  platform::SharedLog index_log_;
  platform::SharedLog ratio_graph_;
};

}  // namespace tarvolisk
