// Test-only entry points for the R binding of the core: they fail on purpose
// so that R scripts can check the failure protocol end to end (the binding
// itself is the shared library's own vexrbind.cpp, compiled in here).
#include "inc/vexdev.h"
#include "inc/vexentry.h"
#include "inc/vexexcept.h"
#include "inc/vexvectors.h"

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>

namespace {

int gLiveObjects = 0;

struct Tracked {
  Tracked() { ++gLiveObjects; }
  ~Tracked() { --gLiveObjects; }
};

}  // namespace

extern "C" {

// Fails with the caller's text as the message (percent signs included).
VEX_EXPORT void probeFault(char** text) {
  vex::entry([&] {
    Tracked t;
    vex::fault("%s", text[0]);
  });
}

// Throws something that is not a std::exception.
VEX_EXPORT void probeForeign() {
  vex::entry([&] {
    Tracked t;
    throw std::string("foreign");
  });
}

// Allocates device memory and host objects, then fails.
VEX_EXPORT void probeAllocateAndFail(int* elements) {
  vex::entry([&] {
    Tracked t;
    vex::DeviceVector<double> held(static_cast<size_t>(*elements));
    vex::HVector<double> pinned(static_cast<size_t>(*elements), vex::MEM_PINNED);
    vex::fault("failed after allocating %d elements", *elements);
  });
}

// Live probe objects and free device memory (bytes, as a double).
VEX_EXPORT void probeState(int* live, double* freeBytes) {
  vex::entry([&] {
    *live = gLiveObjects;
    *freeBytes = static_cast<double>(vex::memsize());
  });
}

// Polls for an interrupt `steps` times, printing one mark per step. With
// *interrupt set, the process first interrupts itself as a user's Ctrl-C
// would (the signal is delivered before raise() returns).
VEX_EXPORT void probeInterrupt(int* steps, int* interrupt, int* done) {
  vex::entry([&] {
    Tracked t;
    if (*interrupt) std::raise(SIGINT);
    for (*done = 0; *done < *steps; ++*done) {
      vex::checkUserInterrupt();
      vex::printf(".");
    }
  });
}

// Sets this process's soft limit on its address space (bytes; infinite:
// none), the hard limit kept. A test lifts a limit it set this way, without
// starting a process, which would need room the limit may no longer leave.
VEX_EXPORT void probeAddressSpace(double* soft) {
  vex::entry([&] {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) vex::fault("getrlimit: %s", std::strerror(errno));
    limit.rlim_cur = std::isinf(*soft) ? RLIM_INFINITY : static_cast<rlim_t>(*soft);
    if (setrlimit(RLIMIT_AS, &limit) != 0) vex::fault("setrlimit: %s", std::strerror(errno));
  });
}

}  // extern "C"
