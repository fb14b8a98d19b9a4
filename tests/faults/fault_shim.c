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
 * every stdio call of the program reaches the fault. Other files are untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
