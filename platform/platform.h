// The one place where the program meets the operating system and the processor:
// scheduling priority and processor affinity, the clocks, the time-stamp counter,
// 64-bit file positioning, file names in the user's own characters, and the
// processor features that the vector code needs. Everything else in the system
// calls these functions and never the operating system directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvolisk::platform {

enum class PriorityClass { high, realtime, other };

// Asks for a raised priority and then for real-time scheduling; results are ignored.
void raise_priority();

// The priority class the process holds now.
PriorityClass priority_class();

// Binds the process to the first logical processor that it may run on; result ignored.
void bind_to_first_processor();

// A millisecond counter: 1000 ticks per second, monotonic, arbitrary origin.
int64_t clock_ms();

// Calendar time in whole seconds since the epoch.
int64_t wall_seconds();

// The processor's time-stamp counter; has_tsc() tells whether there is one.
bool has_tsc();
uint64_t read_tsc();

// Processor features needed by the vector code.
bool cpu_has_sse3();
bool cpu_has_sse41();

// Opens a file whose name is UTF-8 text (as the program's arguments are), with a
// C library stream mode ("rb", "wb", "wb+", "a", "a+"); "wbx" creates a new file
// and fails when the name exists.
std::FILE* open_file(const std::string& name, const char* mode);

// 64-bit positioning on a C library stream. seek64 returns 0 on success.
int seek64(std::FILE* file, int64_t offset, int whence);
int64_t tell64(std::FILE* file);

// Replaces `to` by `from` in one step (the temporary file of a complete output
// takes the final name). Returns true on success.
bool rename_replace(const std::string& from, const std::string& to);

// Removes a file; returns true on success.
bool remove_file(const std::string& name);

// Zero-filled allocation of a large block whose pages are not touched until used.
// Returns nullptr when the memory cannot be had. Release with free_zeroed.
void* alloc_zeroed(uint64_t bytes);
void free_zeroed(void* block);

// Pages straight from the system, zero and untouched until used, always given
// back to it when released (a buffer reused many times, whose size is kept by
// its owner). nullptr when they cannot be had.
void* map_pages(uint64_t bytes);
void unmap_pages(void* pages, uint64_t bytes);

// Converts the process's command line to UTF-8 arguments (on Windows from the
// wide-character command line; elsewhere the arguments as given).
void utf8_arguments(int argc, char** argv, std::string* out, int count);

#if defined(_WIN32)
// UTF-8 text as the system's wide characters (for its W calls).
std::wstring to_wide(const std::string& text);
#endif

}  // namespace tarvolisk::platform
