/* A fault-injection library for the end-to-end tests (Linux, LD_PRELOAD).
 *
 * It stands between the program and the files it opens, and makes one chosen
 * file misbehave the way a real system can:
 *
 *   TARVOLISK_FAULT_FILE  which file: a name (the file itself), a folder ending
 *                         in '/' (every file under it, temporary files included),
 *                         or "#N": the Nth temporary file that the process makes
 *                         (counted from 1: a file made without a name, O_TMPFILE,
 *                         or a new ".tvk-" file, or one of mkstemp and its kin),
 *                         which is how an output is written before it takes its
 *                         name. A file made without a name is chosen by a folder
 *                         when it is made in that folder.
 *   TARVOLISK_FAULT_KIND  full     writes succeed up to TARVOLISK_FAULT_AFTER bytes
 *                                  in all (a short write at the limit), then fail
 *                                  with ENOSPC: a disk that fills;
 *                         eio      the same limit, then EIO;
 *                         readonly opening for writing fails with EROFS;
 *                         shrink   at the first read the file is cut to
 *                                  TARVOLISK_FAULT_AFTER bytes (a file that
 *                                  shrinks while it is read);
 *                         mismatch the Nth comparison (memcmp, bcmp) of exactly
 *                                  TARVOLISK_FAULT_AFTER bytes finds a difference
 *                                  (N from "#N" in TARVOLISK_FAULT_FILE): a
 *                                  verification that fails;
 *                         memory   memory mapped without a file (the large
 *                                  blocks of the program) is refused with
 *                                  ENOMEM from TARVOLISK_FAULT_AFTER bytes on;
 *                         close    closing the file fails with EIO (it is closed,
 *                                  as a network file system that could not write
 *                                  it back does);
 *                         sync     flushing it to the disk (fsync) fails with
 *                                  EIO;
 *                         pause    writes succeed up to TARVOLISK_FAULT_AFTER
 *                                  bytes in all; the write that goes past first
 *                                  waits as TARVOLISK_FAULT_HOLD says, then
 *                                  succeeds: a run stopped at a known point for
 *                                  a test to signal it there.
 *   TARVOLISK_NO_TMPFILE  set: the file system makes no file without a name
 *                         (opening with O_TMPFILE fails with EOPNOTSUPP), as
 *                         on a file system that cannot.
 *   TARVOLISK_FAULT_HOLD  a folder: before the first write that fails (or
 *                         pauses), the library creates FOLDER/held and waits
 *                         until FOLDER/go exists, so that a test can let another
 *                         run go first, or signal this one while it waits.
 *
 * Files opened through stdio become stdio streams over a plain descriptor
 * (fopencookie), so every stdio call of the program reaches the fault; files
 * opened with open() or made with mkstemp() are watched at write(), and a
 * stream made over such a descriptor with fdopen() is a faulty stream too.
 * A watched descriptor (the swap file, read and written at offsets, is one)
 * meets the same limit in its positioned writes (pwrite) and in reservations
 * of blocks (fallocate, which then fails with ENOSPC or EIO once the limit
 * would be passed); its file system cannot map it (mmap fails with ENODEV), so
 * that every write goes through a call the limit sees. Other files are
 * untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum kind { none, full, eio, readonly, shrink, mismatch, memory, close_fails, sync_fails, pausing };

static enum kind fault_kind(void) {
  const char* k = getenv("TARVOLISK_FAULT_KIND");
  if (!k) return none;
  if (!strcmp(k, "full")) return full;
  if (!strcmp(k, "eio")) return eio;
  if (!strcmp(k, "readonly")) return readonly;
  if (!strcmp(k, "shrink")) return shrink;
  if (!strcmp(k, "mismatch")) return mismatch;
  if (!strcmp(k, "memory")) return memory;
  if (!strcmp(k, "close")) return close_fails;
  if (!strcmp(k, "sync")) return sync_fails;
  if (!strcmp(k, "pause")) return pausing;
  return none;
}

static long long fault_after(void) {
  const char* a = getenv("TARVOLISK_FAULT_AFTER");
  return a ? atoll(a) : 0;
}

/* N of "#N", or 0 when the file is chosen by name. */
static long fault_number(void) {
  const char* want = getenv("TARVOLISK_FAULT_FILE");
  return want && want[0] == '#' ? atol(want + 1) : 0;
}

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Whether `path` is the chosen file by its name or folder. */
static int chosen(const char* path) {
  const char* want = getenv("TARVOLISK_FAULT_FILE");
  if (!want || !*want || want[0] == '#' || !path) return 0;
  size_t n = strlen(want);
  if (want[n - 1] == '/') return strncmp(path, want, n) == 0;
  return strcmp(base_name(path), base_name(want)) == 0;
}

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*close_fn)(int);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*mkostemp_fn)(char*, int);
typedef FILE* (*fdopen_fn)(int, const char*);
typedef FILE* (*fopen_fn)(const char*, const char*);

static ssize_t real_write(int fd, const void* buf, size_t size) {
  static write_fn real;
  if (!real) real = (write_fn)dlsym(RTLD_NEXT, "write");
  return real(fd, buf, size);
}

static int real_close(int fd) {
  static close_fn real;
  if (!real) real = (close_fn)dlsym(RTLD_NEXT, "close");
  return real(fd);
}

/* Bytes written so far to chosen files, over the whole process. */
static long long written_total;

/* Before the first failing (or pausing) write: let the test run something
 * else first. */
static void hold_before_failing(void) {
  static int held;
  const char* hold = getenv("TARVOLISK_FAULT_HOLD");
  if (!hold || held) return;
  held = 1;
  char path[4096];
  snprintf(path, sizeof path, "%s/held", hold);
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) real_close(fd);
  snprintf(path, sizeof path, "%s/go", hold);
  for (int waited = 0; waited < 60000 && access(path, F_OK) != 0; waited += 5) usleep(5000);
}

/* The part of a write of `size` bytes that the disk still takes; -1 with errno
 * set when none. */
static ssize_t limited(size_t size) {
  enum kind kind = fault_kind();
  if (kind == pausing && written_total + (long long)size > fault_after()) hold_before_failing();
  if (kind != full && kind != eio) return (ssize_t)size;
  long long room = fault_after() - written_total;
  if (room <= 0) {
    hold_before_failing();
    errno = kind == full ? ENOSPC : EIO;
    return -1;
  }
  return (long long)size > room ? (ssize_t)room : (ssize_t)size;
}

/* Descriptors of chosen files opened with open() or mkstemp(). */
static char watched[4096];

static void watch(int fd) {
  if (fd >= 0 && fd < (int)sizeof watched) watched[fd] = 1;
}

static int is_watched(int fd) { return fd >= 0 && fd < (int)sizeof watched && watched[fd]; }

ssize_t write(int fd, const void* buf, size_t size) {
  if (!is_watched(fd)) return real_write(fd, buf, size);
  ssize_t take = limited(size);
  if (take < 0) return -1;
  ssize_t done = real_write(fd, buf, (size_t)take);
  if (done > 0) written_total += done;
  return done;
}

int close(int fd) {
  const int failing = is_watched(fd) && fault_kind() == close_fails;
  if (fd >= 0 && fd < (int)sizeof watched) watched[fd] = 0;
  const int status = real_close(fd);
  if (status == 0 && failing) {
    errno = EIO;
    return -1;
  }
  return status;
}

struct cookie {
  int used;
  int fd;
  int shrunk;
  char path[4096];
};

/* Cookies live here, not on the heap: files left open at exit are no leak. */
static struct cookie cookies[64];

static ssize_t cookie_read(void* c, char* buf, size_t size) {
  struct cookie* k = c;
  if (fault_kind() == shrink && !k->shrunk) {
    k->shrunk = 1;
    if (truncate(k->path, (off_t)fault_after()) != 0) return -1;
  }
  return read(k->fd, buf, size);
}

static ssize_t cookie_write(void* c, const char* buf, size_t size) {
  struct cookie* k = c;
  ssize_t take = limited(size);
  if (take < 0) return -1;
  ssize_t done = real_write(k->fd, buf, (size_t)take);
  if (done > 0) written_total += done;
  return done;
}

static int cookie_seek(void* c, off64_t* offset, int whence) {
  struct cookie* k = c;
  off64_t at = lseek64(k->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

static int cookie_close(void* c) {
  struct cookie* k = c;
  int status = close(k->fd);
  k->used = 0;
  return status;
}

/* A stdio stream over the open descriptor `fd`; closes fd on failure. */
static FILE* faulty_stream(int fd, const char* path, const char* mode) {
  struct cookie* k = NULL;
  for (size_t i = 0; i < sizeof cookies / sizeof cookies[0] && !k; ++i)
    if (!cookies[i].used) k = &cookies[i];
  if (!k) {
    close(fd);
    errno = EMFILE;
    return NULL;
  }
  if (fd < (int)sizeof watched) watched[fd] = 0; /* the cookie counts its writes itself */
  memset(k, 0, sizeof *k);
  k->used = 1;
  k->fd = fd;
  snprintf(k->path, sizeof k->path, "%s", path);
  cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
  /* fopencookie knows neither 'b' nor 'x': give it the plain mode. */
  int plus = strchr(mode, '+') != NULL;
  char plain[3] = {mode[0], plus ? '+' : 0, 0};
  FILE* f = fopencookie(k, plain, io);
  if (!f) {
    close(fd);
    k->used = 0;
    return NULL;
  }
  if (mode[0] == 'a') fseeko64(f, 0, SEEK_END);
  return f;
}

static int writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

static FILE* open_faulty(const char* path, const char* mode) {
  int flags = 0;
  int plus = strchr(mode, '+') != NULL;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return NULL;
  }
  if (strchr(mode, 'x')) flags |= O_EXCL;
  if (fault_kind() == readonly && writes(flags)) {
    errno = EROFS;
    return NULL;
  }
  static open_fn real;
  if (!real) real = (open_fn)dlsym(RTLD_NEXT, "open");
  int fd = real(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return NULL;
  return faulty_stream(fd, path, mode);
}

FILE* fopen(const char* path, const char* mode) {
  if (fault_kind() != none && chosen(path)) return open_faulty(path, mode);
  static fopen_fn real;
  if (!real) real = (fopen_fn)dlsym(RTLD_NEXT, "fopen");
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (fault_kind() != none && chosen(path)) return open_faulty(path, mode);
  static fopen_fn real;
  if (!real) real = (fopen_fn)dlsym(RTLD_NEXT, "fopen64");
  return real(path, mode);
}

FILE* fdopen(int fd, const char* mode) {
  if (is_watched(fd)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    return faulty_stream(fd, target, mode);
  }
  static fdopen_fn real;
  if (!real) real = (fdopen_fn)dlsym(RTLD_NEXT, "fdopen");
  return real(fd, mode);
}

static int temp_made(char* pattern, int fd, int unnamed);

/* A file made without a name in the folder `path` is looked at as "path/". */
static int unnamed_flags(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

/* A new temporary file beside an output: ".tvk-XXXXXX", made exclusively. */
static int temp_name_flags(const char* path, int flags) {
  return (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && strncmp(base_name(path), ".tvk-", 5) == 0;
}

static int open_common(const char* symbol, const char* path, int flags, mode_t mode) {
  char folder[4096];
  const char* seen = path;
  if (unnamed_flags(flags) && getenv("TARVOLISK_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (unnamed_flags(flags)) {
    snprintf(folder, sizeof folder, "%s/", path);
    seen = folder;
  }
  if (fault_kind() != none && chosen(seen) && fault_kind() == readonly && writes(flags)) {
    errno = EROFS;
    return -1;
  }
  open_fn real = (open_fn)dlsym(RTLD_NEXT, symbol);
  int fd = real(path, flags, mode);
  if (fd >= 0 && (unnamed_flags(flags) || temp_name_flags(path, flags))) {
    char name[4096];
    snprintf(name, sizeof name, "%s", seen);
    return temp_made(name, fd, unnamed_flags(flags));
  }
  if (fault_kind() != none && chosen(seen)) watch(fd);
  return fd;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return open_common("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return open_common("open64", path, flags, mode);
}

/* Temporary files: counted, and the chosen one watched (or refused). */
static int temp_made(char* pattern, int fd, int unnamed) {
  static long made;
  if (fd < 0) return fd;
  ++made;
  enum kind kind = fault_kind();
  if (kind == none || kind == mismatch) return fd;
  if (fault_number() == made || chosen(pattern)) {
    if (kind == readonly) {
      real_close(fd);
      if (!unnamed) unlink(pattern);
      errno = EROFS;
      return -1;
    }
    watch(fd);
  }
  return fd;
}

int mkostemp(char* pattern, int flags) {
  static mkostemp_fn real;
  if (!real) real = (mkostemp_fn)dlsym(RTLD_NEXT, "mkostemp");
  return temp_made(pattern, real(pattern, flags), 0);
}

int mkostemp64(char* pattern, int flags) {
  static mkostemp_fn real;
  if (!real) real = (mkostemp_fn)dlsym(RTLD_NEXT, "mkostemp64");
  return temp_made(pattern, real(pattern, flags), 0);
}

int mkstemp(char* pattern) { return mkostemp(pattern, 0); }
int mkstemp64(char* pattern) { return mkostemp64(pattern, 0); }

/* Comparisons: byte for byte, except the chosen one. Written out here (no call
 * to the library's own), and kept from being turned back into a call. */
#if defined(__clang__)
#define WRITTEN_OUT __attribute__((no_builtin))
#else
#define WRITTEN_OUT __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
WRITTEN_OUT static int compare(const void* a, const void* b, size_t n) {
  static int kind = -1;
  static long seen;
  if (kind < 0) kind = fault_kind();
  if (kind == mismatch && (long long)n == fault_after() && ++seen == fault_number()) return 1;
  const unsigned char* x = a;
  const unsigned char* y = b;
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

int memcmp(const void* a, const void* b, size_t n) { return compare(a, b, n); }
int bcmp(const void* a, const void* b, size_t n) { return compare(a, b, n); }

/* TARVOLISK_TRACE: a file that gets one line per fsync ("fsync PATH"), per
 * rename ("rename FROM TO") and per hard link ("link FROM TO"), in the order
 * the program makes them. A file without a name is traced as /proc names it
 * ("FOLDER/#INODE (deleted)"). */
static void trace(const char* what, const char* a, const char* b) {
  const char* log = getenv("TARVOLISK_TRACE");
  if (!log) return;
  static open_fn real_open;
  if (!real_open) real_open = (open_fn)dlsym(RTLD_NEXT, "open");
  int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[8400];
  int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
  if (n > 0) real_write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  real_close(fd);
}

typedef int (*fsync_fn)(int);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*linkat_fn)(int, const char*, int, const char*, int);

int fsync(int fd) {
  static fsync_fn real;
  if (!real) real = (fsync_fn)dlsym(RTLD_NEXT, "fsync");
  if (is_watched(fd) && fault_kind() == sync_fails) {
    errno = EIO;
    return -1;
  }
  int status = real(fd);
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = readlink(path, target, sizeof target - 1);
  target[n > 0 ? n : 0] = 0;
  if (status == 0) trace("fsync", target, NULL);
  return status;
}

int rename(const char* from, const char* to) {
  static rename_fn real;
  if (!real) real = (rename_fn)dlsym(RTLD_NEXT, "rename");
  int status = real(from, to);
  if (status == 0) trace("rename", from, to);
  return status;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static linkat_fn real;
  if (!real) real = (linkat_fn)dlsym(RTLD_NEXT, "linkat");
  /* What the link names, before it is made (a /proc name of a descriptor). */
  char target[4096];
  ssize_t n = readlink(from, target, sizeof target - 1);
  target[n > 0 ? n : 0] = 0;
  int status = real(from_dir, from, to_dir, to, flags);
  if (status == 0) trace("link", n > 0 ? target : from, to);
  return status;
}

/* The room left under the limit for `size` more bytes: the bytes allowed, or -1
 * with errno set when none are. */
static long long room_for(long long size) {
  long long room = fault_after() - written_total;
  if (room <= 0) {
    hold_before_failing();
    errno = fault_kind() == full ? ENOSPC : EIO;
    return -1;
  }
  return size > room ? room : size;
}

/* A watched descriptor under a limit of the disk's room. */
static int limited_fd(int fd) {
  enum kind kind = fault_kind();
  return is_watched(fd) && (kind == full || kind == eio);
}

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

/* A watched descriptor whose writes pause once past the limit. */
static int pausing_fd(int fd) { return is_watched(fd) && fault_kind() == pausing; }

static void pause_past(long long size) {
  if (written_total + size > fault_after()) hold_before_failing();
  written_total += size;
}

static ssize_t pwrite_with(const char* name, int fd, const void* buf, size_t size, off_t offset) {
  pwrite_fn real = (pwrite_fn)dlsym(RTLD_NEXT, name);
  if (pausing_fd(fd)) pause_past((long long)size);
  if (!limited_fd(fd)) return real(fd, buf, size, offset);
  long long allowed = room_for((long long)size);
  if (allowed < 0) return -1;
  ssize_t done = real(fd, buf, (size_t)allowed, offset);
  if (done > 0) written_total += done;
  return done;
}

ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
  return pwrite_with("pwrite", fd, buf, size, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t size, off_t offset) {
  return pwrite_with("pwrite64", fd, buf, size, offset);
}

typedef int (*fallocate_fn)(int, int, off_t, off_t);

static int fallocate_with(const char* name, int fd, int mode, off_t offset, off_t length) {
  fallocate_fn real = (fallocate_fn)dlsym(RTLD_NEXT, name);
  if (pausing_fd(fd)) pause_past((long long)length);
  if (!limited_fd(fd)) return real(fd, mode, offset, length);
  long long allowed = room_for((long long)length);
  if (allowed < 0) return -1;
  if (allowed < (long long)length) {
    errno = fault_kind() == full ? ENOSPC : EIO;
    return -1;
  }
  int status = real(fd, mode, offset, length);
  if (status == 0) written_total += (long long)length;
  return status;
}

int fallocate(int fd, int mode, off_t offset, off_t length) { return fallocate_with("fallocate", fd, mode, offset, length); }

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  return fallocate_with("fallocate64", fd, mode, offset, length);
}

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

static void* mmap_with(const char* name, void* address, size_t size, int protection, int flags, int fd, off_t offset) {
  if (limited_fd(fd)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  if ((flags & MAP_ANONYMOUS) && fault_kind() == memory && (long long)size >= fault_after()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  mmap_fn real = (mmap_fn)dlsym(RTLD_NEXT, name);
  return real(address, size, protection, flags, fd, offset);
}

void* mmap(void* address, size_t size, int protection, int flags, int fd, off_t offset) {
  return mmap_with("mmap", address, size, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t size, int protection, int flags, int fd, off_t offset) {
  return mmap_with("mmap64", address, size, protection, flags, fd, offset);
}
