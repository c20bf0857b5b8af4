/* Preloaded into a child R by test_dl_changing_files.R: cuts the file
 * CUT_PATH to CUT_TO bytes just before the CUT_AT-th read of it (pread or
 * preadv) or, with CUT_CURSOR set, just before the CUT_AT-th move of an LMDB
 * cursor, so that a data file is cut at an exact point while a call reads
 * it. Only R's own process counts (not the children it forks). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <lmdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pid_t owner;
static long calls;

__attribute__((constructor)) static void start(void) { owner = getpid(); }

static void count(int fd, int cursor) {
  const char* path = getenv("CUT_PATH");
  const char* at = getenv("CUT_AT");
  const char* to = getenv("CUT_TO");
  if (path == NULL || at == NULL || to == NULL || getpid() != owner) return;
  if ((getenv("CUT_CURSOR") != NULL) != cursor) return;
  if (!cursor) {
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || stat(path, &named) != 0) return;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return;
  }
  if (++calls == atol(at)) truncate(path, atol(to));
}

ssize_t pread(int fd, void* buffer, size_t bytes, off_t offset) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (next == NULL) next = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  count(fd, 0);
  return next(fd, buffer, bytes, offset);
}
ssize_t pread64(int fd, void* buffer, size_t bytes, off_t offset) __attribute__((alias("pread")));

ssize_t preadv(int fd, const struct iovec* parts, int n, off_t offset) {
  static ssize_t (*next)(int, const struct iovec*, int, off_t);
  if (next == NULL) next = (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "preadv");
  count(fd, 0);
  return next(fd, parts, n, offset);
}
ssize_t preadv64(int fd, const struct iovec* parts, int n, off_t offset) __attribute__((alias("preadv")));

/* R loads the library, and LMDB with it, out of the global scope, where
 * RTLD_NEXT looks: LMDB's own function is taken from LMDB itself. */
int mdb_cursor_get(MDB_cursor* cursor, MDB_val* key, MDB_val* value, MDB_cursor_op op) {
  static int (*next)(MDB_cursor*, MDB_val*, MDB_val*, MDB_cursor_op);
  if (next == NULL) {
    void* lmdb = dlopen("liblmdb.so.0", RTLD_LAZY | RTLD_NOLOAD);
    next = (int (*)(MDB_cursor*, MDB_val*, MDB_val*, MDB_cursor_op))dlsym(lmdb, "mdb_cursor_get");
  }
  count(-1, 1);
  return next(cursor, key, value, op);
}
