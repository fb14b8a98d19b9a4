// The program's reporter: console lines on standard output, record files in
// the working directory.
#pragma once

#include "util/reporter.h"

namespace tarvolisk {

class ConsoleReporter final : public Reporter {
 public:
  bool active() const override { return true; }
  void vprint(const char* format, va_list arguments) override;
  void flush() override;
  std::FILE* open_record(const char* name, const char* mode) override;
};

}  // namespace tarvolisk
