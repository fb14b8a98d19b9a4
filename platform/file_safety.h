// The operating-system side of keeping files whole: what kind of file a name
// is, the files of a command (opening, terminals, one file under two names,
// times), modes and owners, shared text logs that several runs append to under
// an advisory lock, and the swap file. (Outputs made whole before they take
// their names are in platform/atomic_output.h.)
//
// On Windows the same calls exist in the nearest form the system offers: the
// lock is a byte-range lock on a byte far past any log's end, and a mode is not
// copied (the file keeps the attributes the system gives it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvolisk::platform {

enum class FileKind { missing, regular, other };

// What `name` is, following symbolic links: a regular file, something else (a
// folder, a device, a pipe, a socket), or nothing that can be looked at.
FileKind file_kind(const std::string& name);

// The same for an open stream (regular when the stream has no descriptor to look at).
FileKind stream_kind(std::FILE* file);

// The folder part of `name` ("." when it has none), as a name that opens it.
std::string folder_of(const std::string& name);

// The part of `name` up to and including its last separator ("" when none).
std::string folder_prefix(const std::string& name);

// --- the files of a command (tvk) ---------------------------------------------------

// Opens a file by its UTF-8 name for reading / an existing one (a device, a
// pipe) for writing, in binary mode, not inherited by programs it starts.
// -1 (errno set) on failure.
int open_for_reading(const std::string& name);
int open_for_writing(const std::string& name);

// Whether the descriptor is a terminal (on Windows, a console).
bool is_terminal(int fd);

// Standard input and standard output carry bytes as they are (Windows: binary
// mode instead of text mode; elsewhere there is nothing to do).
void binary_standard_streams();

// Whether the open file `fd` and the file named `name` are one file.
bool same_file(int fd, const std::string& name);

// Gives an open file the access and modification times given (seconds and
// nanoseconds since the epoch). False (errno set) when that fails.
bool set_file_times(int fd, int64_t access_s, long access_ns, int64_t modify_s, long modify_ns);

// Gives a new file, made readable by its owner only, the mode a new file gets
// (0666 less the umask; Windows: nothing to do). False when that fails.
bool give_new_file_mode(int fd);

// Whether `fd` may be written with holes: a regular file, not in append mode,
// ending at or before its offset (so that what is sought over is new).
// Windows: no (the file system fills them).
bool can_write_sparse(int fd);

// Removes a file by its UTF-8 name; false (errno set) on failure.
bool remove_named_file(const std::string& name);

// --- modes ---------------------------------------------------------------------------

struct FileMode {
  bool known = false;
  uint32_t mode = 0;  // permission bits
  uint32_t owner = 0, group = 0;
};

// The mode and owner of an existing file; known is false when there is none.
FileMode file_mode(const std::string& name);

// Gives an open file the mode, and the owner where the system permits it.
void apply_mode(int fd, const FileMode& mode);

// --- shared logs -----------------------------------------------------------------------

// A text log several runs append to. On Windows, line breaks are written as
// CR LF, as a text-mode stream writes them.
struct SharedLog {
  int fd = -1;
  bool locked = false;
};

// Opens `name` for appending, creating it when missing. False when it cannot be
// opened (a folder in its place, no right to write).
bool open_shared_log(const std::string& name, SharedLog& log);

// Waits for the log's advisory lock / lets it go.
bool lock_shared_log(SharedLog& log);
void unlock_shared_log(SharedLog& log);

// Where one append began and ended, for taking it back.
struct AppendSpan {
  int64_t start = -1;
  int64_t end = -1;
};

// With the lock held: writes `header` first if the log is empty, then `text`,
// in one write at the end of the file. On a failed or short write, the bytes of
// this append are taken back. True when all was written.
bool append_locked(SharedLog& log, const std::string& text, const char* header, AppendSpan& span);

// With the lock held: cuts the log back to where the append began, if nothing
// was appended after it. True when the append is gone.
bool take_back_locked(SharedLog& log, const AppendSpan& span);

// Lock, append, unlock: one append of `text` that no other run's append can cut
// into or cut back. True when all was written.
bool append_shared(SharedLog& log, const std::string& text);

void close_shared_log(SharedLog& log);

// --- the swap file -------------------------------------------------------------------

enum class SwapOpen { opened, busy, failed };

// Opens the swap file for reading and writing, creating it, and holds an
// advisory lock on it until it is closed; only then is it emptied. `handle`
// is what a RawFile holds (platform/raw_file.h): a handle on Windows, a
// descriptor elsewhere; -1 unless opened. busy: another run holds it (the
// file is left as it is).
SwapOpen open_swap_file(const std::string& name, intptr_t& handle);

}  // namespace tarvolisk::platform
