// Where the key index, the match finder and the encoder report their console
// lines (progress, the index report). The program reports on standard output;
// the library reports nothing. Only an active reporter's runs append to the
// record files (the key index's log, the ratio graph, in the working directory).
#pragma once

#include <cstdarg>
#include <cstdio>

namespace tarvolisk {

class Reporter {
 public:
  virtual ~Reporter() = default;

  // False for a reporter that shows nothing: callers then format no lines and
  // open no record files (and so cannot fail to open them).
  virtual bool active() const = 0;
  // Console text, formatted as printf formats it.
  virtual void vprint(const char* format, va_list arguments) = 0;
  // Pushes the console text out (before a long step, or a line that ends in "\r").
  virtual void flush() = 0;

#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  void print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprint(format, arguments);
    va_end(arguments);
  }
};

// Reports nothing.
class SilentReporter final : public Reporter {
 public:
  bool active() const override { return false; }
  void vprint(const char*, va_list) override {}
  void flush() override {}
};

}  // namespace tarvolisk
