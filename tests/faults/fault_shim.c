/* A fault-injection library for the end-to-end tests (Linux, LD_PRELOAD).
 *
 * It stands between the program and the files it opens through stdio, and makes
 * one chosen file misbehave the way a real system can:
 *
 *   TARVOLISK_FAULT_FILE  which file: a name (the file itself and the temporary
 *                         files written beside it, NAME.tarvolisk-partial-*), or
 *                         a folder ending in '/' (every file under it).
 *   TARVOLISK_FAULT_KIND  full     writes succeed up to TARVOLISK_FAULT_AFTER bytes
 *                                  in all (a short write at the limit), then fail
 *                                  with ENOSPC: a disk that fills;
 *                         eio      the same limit, then EIO;
 *                         readonly opening for writing fails with EROFS;
 *                         shrink   at the first read the file is cut to
 *                                  TARVOLISK_FAULT_AFTER bytes (a file that
 *                                  shrinks while it is read).
 *
 * Files it handles are stdio streams over a plain descriptor (fopencookie), so
 * every stdio call of the program reaches the fault. A chosen file opened with
 * open() instead (the swap file, read and written at offsets) meets the same
 * limit in its positioned writes (pwrite) and in reservations of blocks
 * (fallocate, which then fails with ENOSPC or EIO once the limit would be
 * passed); its file system cannot map it (mmap fails with ENODEV), so that
 * every write goes through a call the limit sees. Other files are untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

enum kind { none, full, eio, readonly, shrink };

static enum kind fault_kind(void) {
  const char* k = getenv("TARVOLISK_FAULT_KIND");
  if (!k) return none;
  if (!strcmp(k, "full")) return full;
  if (!strcmp(k, "eio")) return eio;
  if (!strcmp(k, "readonly")) return readonly;
  if (!strcmp(k, "shrink")) return shrink;
  return none;
}

static long long fault_after(void) {
  const char* a = getenv("TARVOLISK_FAULT_AFTER");
  return a ? atoll(a) : 0;
}

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Whether `path` is the chosen file (or one of its temporary files). */
static int chosen(const char* path) {
  const char* want = getenv("TARVOLISK_FAULT_FILE");
  if (!want || !*want || !path) return 0;
  size_t n = strlen(want);
  if (want[n - 1] == '/') return strncmp(path, want, n) == 0;
  const char* b = base_name(path);
  const char* w = base_name(want);
  size_t wn = strlen(w);
  if (strncmp(b, w, wn) != 0) return 0;
  return b[wn] == 0 || strncmp(b + wn, ".tarvolisk-partial-", 19) == 0;
}

/* Bytes written so far to chosen files, over the whole process. */
static long long written_total;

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
  enum kind kind = fault_kind();
  if (kind == full || kind == eio) {
    long long room = fault_after() - written_total;
    if (room <= 0) {
      errno = kind == full ? ENOSPC : EIO;
      return -1;
    }
    if ((long long)size > room) size = (size_t)room;
  }
  ssize_t done = write(k->fd, buf, size);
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
  if (fault_kind() == readonly && (flags & (O_WRONLY | O_RDWR))) {
    errno = EROFS;
    return NULL;
  }
  int fd = open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return NULL;
  struct cookie* k = NULL;
  for (size_t i = 0; i < sizeof cookies / sizeof cookies[0] && !k; ++i)
    if (!cookies[i].used) k = &cookies[i];
  if (!k) {
    close(fd);
    errno = EMFILE;
    return NULL;
  }
  memset(k, 0, sizeof *k);
  k->used = 1;
  k->fd = fd;
  snprintf(k->path, sizeof k->path, "%s", path);
  cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
  /* fopencookie knows neither 'b' nor 'x': give it the plain mode. */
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

typedef FILE* (*fopen_fn)(const char*, const char*);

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

/* --- chosen files opened with open() --------------------------------------- */

static unsigned char chosen_fd[4096];

static int is_chosen_fd(int fd) { return fd >= 0 && fd < (int)sizeof chosen_fd && chosen_fd[fd]; }

static int limited(int fd) {
  enum kind kind = fault_kind();
  return is_chosen_fd(fd) && (kind == full || kind == eio);
}

typedef int (*open_fn)(const char*, int, ...);

static int open_with(const char* name, const char* path, int flags, va_list ap) {
  mode_t mode = 0;
  if (flags & O_CREAT) mode = va_arg(ap, mode_t);
  int want = fault_kind() != none && chosen(path);
  if (want && fault_kind() == readonly && (flags & (O_WRONLY | O_RDWR))) {
    errno = EROFS;
    return -1;
  }
  open_fn real = (open_fn)dlsym(RTLD_NEXT, name);
  int fd = real(path, flags, mode);
  if (fd >= 0 && fd < (int)sizeof chosen_fd) chosen_fd[fd] = (unsigned char)want;
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = open_with("open", path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = open_with("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

typedef int (*close_fn)(int);

int close(int fd) {
  static close_fn real;
  if (!real) real = (close_fn)dlsym(RTLD_NEXT, "close");
  if (fd >= 0 && fd < (int)sizeof chosen_fd) chosen_fd[fd] = 0;
  return real(fd);
}

/* The room left under the limit for `size` more bytes: the bytes allowed, or -1
 * with errno set when none are. */
static long long room_for(long long size) {
  long long room = fault_after() - written_total;
  if (room <= 0) {
    errno = fault_kind() == full ? ENOSPC : EIO;
    return -1;
  }
  return size > room ? room : size;
}

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

static ssize_t pwrite_with(const char* name, int fd, const void* buf, size_t size, off_t offset) {
  pwrite_fn real = (pwrite_fn)dlsym(RTLD_NEXT, name);
  if (!limited(fd)) return real(fd, buf, size, offset);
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
  if (!limited(fd)) return real(fd, mode, offset, length);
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
  if (limited(fd)) {
    errno = ENODEV;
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
