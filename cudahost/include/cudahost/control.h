// Settings of the host platform, for tests and benchmarks.
#pragma once

#include <cstddef>

namespace cudahost {

// Worker threads that run the blocks of a launch (default: the CPUs of the
// affinity mask, at most the CPU quota of the process's control group). Also
// the device's multiprocessor count. 0 means the default.
void setWorkerCount(unsigned n);
unsigned workerCount();

// Guard mode: device memory lives in a reserved region that is inaccessible
// while no API call or kernel is running, so that host code dereferencing a
// device pointer faults. Off by default; CUDAHOST_GUARD=1 in the environment
// turns it on from the start.
void setGuardMode(bool on);
bool guardMode();

// The device memory total reported by the driver's memory query and enforced
// by cudaMalloc (default 16 GiB).
void setDeviceMemoryTotal(size_t bytes);

// Whether the device reports that kernels reach pageable host memory (on by
// default, as they do): off, callers take the path of a device that cannot.
void setPageableMemoryAccess(bool on);

}  // namespace cudahost
