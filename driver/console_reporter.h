// The program's reporter: console lines on standard output.
#pragma once

#include "util/reporter.h"

namespace tarvolisk {

class ConsoleReporter final : public Reporter {
 public:
  bool active() const override { return true; }
  void vprint(const char* format, va_list arguments) override;
  void flush() override;
};

}  // namespace tarvolisk
