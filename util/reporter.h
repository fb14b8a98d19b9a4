// Where the key index, the match finder and the encoder report their console
// lines (progress, the index report) and hand the lines of the record files
// (the key index's log, the ratio graph), which the reporter keeps: the
// program's on standard output and in the working directory; the library's
// nowhere. The algorithms themselves write no file.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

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

  // The key index's log: made ready before the build allocates anything
  // (false: it cannot be opened), then given whole blocks of lines, each
  // appended whole or not at all (false: this one is left out).
  virtual bool open_index_log() { return true; }
  virtual bool record_index_log(const std::string&) { return true; }
  // The encoder's line of the ratio graph, whole (false: it could not be
  // written and is left out).
  virtual bool record_ratio_graph(const std::string&) { return true; }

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
