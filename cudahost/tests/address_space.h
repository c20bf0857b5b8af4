// The address space of the process as the kernel counts it, and a limit on
// it (as `ulimit -v`, `prlimit --as` and batch schedulers set), for tests
// that run short of it in a death-test child: the limit binds the whole
// process. Failures end the child with a code of their own.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace addrtest {

inline size_t addressSpaceBytes() {
  unsigned long pages = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f || std::fscanf(f, "%lu", &pages) != 1) std::_Exit(3);
  std::fclose(f);
  return pages * size_t(sysconf(_SC_PAGESIZE));
}

inline void limitAddressSpace(rlim_t bytes) {
  rlimit r;
  getrlimit(RLIMIT_AS, &r);
  r.rlim_cur = bytes;
  if (setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(4);
}

// Room for `bytes` more than the process holds now.
inline void leaveRoom(size_t bytes) { limitAddressSpace(addressSpaceBytes() + bytes); }

}  // namespace addrtest
