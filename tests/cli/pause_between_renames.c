/* Preloaded into one vexsvm-scale -s run by test_output_places.R: right
 * after the run's exchange (the first of the two renames that put its two
 * outputs in place) it makes the file PAUSE_MARK and waits until the file
 * PAUSE_GO exists, so that a second run commits the same pair while the
 * first stands between its renames, at an exact point. It waits two
 * minutes at most, so that a test that fails cannot hang. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static int (*next)(int, const char*, int, const char*, unsigned);
  static int paused;
  if (next == NULL) next = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  const int rc = next(fromDir, from, toDir, to, flags);
  const char* mark = getenv("PAUSE_MARK");
  const char* go = getenv("PAUSE_GO");
  if (rc == 0 && (flags & RENAME_EXCHANGE) != 0 && !paused && mark != NULL && go != NULL) {
    paused = 1;
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    const struct timespec pause = {0, 1000000};
    for (int i = 0; i < 120000 && access(go, F_OK) != 0; ++i) nanosleep(&pause, NULL);
  }
  return rc;
}
