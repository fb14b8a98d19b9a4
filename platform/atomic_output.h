// Outputs that are whole or absent, for the program and for tvk alike. An
// output is made without a name in the folder of its final name where the
// file system can do that (Linux's O_TMPFILE), else under a short temporary
// name there; it is written, flushed to the disk, and only when complete given
// its final name (linked into the folder, or renamed). A file without a name
// vanishes with the process however it ends; a temporary name is removed when
// an interrupt (or a bus error nothing else takes) ends the process, so only a
// kill can leave one behind, and only where the file system makes every file
// with a name.
//
// On Windows every output has a temporary name; the console's Ctrl-C,
// Ctrl-Break and close events stand for the signals.
#pragma once

#include <cstdint>
#include <string>

namespace tarvolisk::platform {

// --- interrupts ----------------------------------------------------------------

enum class InterruptEnd {
  exit_status,  // the process exits with status 128 + the signal's number
  by_signal,    // the process ends by the signal itself, as if uncaught
};

// From now on SIGINT, SIGTERM, SIGHUP, and a SIGBUS that no watched mapping
// takes (platform/raw_file.h), remove the registered temporary names and end
// the process as `end` says.
void remove_temporaries_on_interrupt(InterruptEnd end = InterruptEnd::exit_status);

// Removes every registered temporary name at once. Safe in a signal handler
// (a fault handler that ends the process itself calls it first).
void remove_temporaries_now();

// Holds the interrupts back (they stay pending) for a step that must not be cut
// in two; release_interrupts lets a pending one take effect.
void hold_interrupts();
void release_interrupts();
// Whether an interrupt arrived while held.
bool interrupt_pending();

// --- temporary names -------------------------------------------------------------

// A name ".tvk-XXXXXX" in the folder of a final name, registered for removal on
// an interrupt for as long as it exists under that name.
struct TempName {
  std::string name;  // empty: none
  int slot = -1;     // its place among the names removed on an interrupt
};

// Removes the name (if any) and forgets it.
void remove_temp_name(TempName& temp);

// --- outputs ----------------------------------------------------------------------

struct AtomicOutput {
  int fd = -1;             // open for reading and writing until named or discarded
  std::string final_name;  // the name it is to have
  TempName temp;           // its temporary name; empty while it has none
  bool unnamed = false;    // made without a name (nothing to remove if the process dies)
};

// Makes the output's file, empty and readable by its owner only, in the folder
// of `final_name`: without a name where the file system allows, else under a
// new temporary name. False (errno says why) when it cannot be made.
bool create_output(const std::string& final_name, AtomicOutput& out);

// Writes all bytes, in pieces of at most `piece` bytes; false on any failure.
bool write_all(int fd, const uint8_t* data, uint64_t size, uint64_t piece);

// Flushes the file's data to the disk; false (errno set) when that fails.
bool sync_output(const AtomicOutput& out);

enum class NameResult {
  named,
  name_taken,  // a file has the name and `replace` was not given
  unwritten,   // the file could not be closed: its data may not all be on the disk
  failed,      // it could not be named
};

// Closes the complete output and gives it its final name. An existing file of
// that name is replaced only with `replace`; without, the result is name_taken
// and that file is left as it is. The file is closed (and that checked) before
// it replaces anything, so whatever the result but named, a file that had the
// name has it still, with its bytes; once it is replaced, nothing takes the
// name away again. Unless named (errno says why), the output is still there to
// discard.
NameResult name_output(AtomicOutput& out, bool replace);

// Closes the output and removes it, unless it has its final name.
void discard_output(AtomicOutput& out);

// --- links to replaced files ---------------------------------------------------------

// A temporary name in the folder of `final_name` as a hard link to the file of
// that name; false where the file system has no hard links or the link cannot
// be made.
bool link_beside(const std::string& final_name, TempName& backup);

// Gives the linked file its old name back (replacing whatever has it now).
bool restore_link(TempName& backup, const std::string& final_name);

// --- folders ---------------------------------------------------------------------------

// Whether the last part of `name` is short enough for the folder's file system
// (Windows: taken as yes; the rename tells).
bool name_fits(const std::string& name);

// Flushes a folder's entries (the names made in it) to the disk; nothing on Windows.
void sync_folder(const std::string& folder);

}  // namespace tarvolisk::platform
