// Where the key index, the match finder and the encoder report: their console
// lines (progress, the index report) and the record files they append to (the
// key index's log, the ratio graph). The program reports on standard output and
// in the working directory; the library reports nothing.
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
  // Opens the record file `name` with the C library's `mode`; nullptr when it
  // cannot be opened. The caller closes it.
  virtual std::FILE* open_record(const char* name, const char* mode) = 0;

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
  std::FILE* open_record(const char*, const char*) override { return nullptr; }
};

}  // namespace tarvolisk
