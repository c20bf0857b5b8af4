/* Preloaded into a command by test_reading.R: the first time the command
 * seeks the file CHANGE_PATH back to its start (as a reader does between
 * its scan and its second pass), the file is rewritten in place with the
 * bytes of CHANGE_WITH, so that the second pass reads another file than
 * the scan counted, at an exact point. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int changed;

static void changeOnce(int fd) {
  const char* path = getenv("CHANGE_PATH");
  const char* with = getenv("CHANGE_WITH");
  struct stat opened, named;
  if (changed || path == NULL || with == NULL) return;
  if (fstat(fd, &opened) != 0 || stat(path, &named) != 0) return;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return;
  changed = 1;
  int in = open(with, O_RDONLY);
  int out = open(path, O_WRONLY | O_TRUNC);
  char buffer[65536];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = read(in, buffer, sizeof buffer)) > 0) {
    if (write(out, buffer, (size_t)n) != n) break;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

off_t lseek(int fd, off_t offset, int whence) {
  static off_t (*next)(int, off_t, int);
  if (next == NULL) next = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
  if (offset == 0 && whence == SEEK_SET) changeOnce(fd);
  return next(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence) __attribute__((alias("lseek")));
