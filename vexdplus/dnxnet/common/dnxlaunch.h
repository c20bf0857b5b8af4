// Launch sizing shared by the deep-learning kernels: a kernel's cap is one
// wave of it on the current device (occupancy at its block size times the
// multiprocessor count), measured once and kept for the process; a launch over
// n elements takes min(cap, ceil(n / block)) blocks and walks the elements
// with a grid-stride loop.
#pragma once

#include <cuda_runtime.h>

#include "inc/vexdev.h"
#include "inc/vexexcept.h"

#define DNX_SRC_LAUNCH "vexdplus/dnxnet/common/dnxlaunch.h"

namespace dnxnet {

// Fills cap (when still 0) with the wave size of kernel at block threads and
// shared bytes of dynamic shared memory; returns it.
template <typename Kernel>
unsigned long launchCap(unsigned long& cap, Kernel kernel, unsigned block, size_t shared = 0) {
  if (cap == 0) {
    int blocks = 0;
    __vexSafeCall(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel, (int)block, shared,
                                                                         cudaOccupancyDefault),
                  DNX_SRC_LAUNCH, __LINE__);
    cap = (unsigned long)blocks * vex::mpcount();
  }
  return cap;
}

// Blocks for n elements; 0 only when n is 0 (callers then launch nothing).
inline unsigned gridSize(unsigned long cap, size_t n, unsigned block) {
  const size_t blocks = (n + block - 1) / block;
  return (unsigned)(blocks < cap ? blocks : cap);
}

// Waits for the device and raises the failure of the work before it,
// including a launch that could not run (out of memory for it, say), which
// CUDA reports to cudaGetLastError only, never to the synchronisation.
inline void synchronize(const char* file, int line) {
  __vexSafeCall(cudaDeviceSynchronize(), file, line);
  const cudaError_t launch = cudaGetLastError();
  if (launch == cudaErrorMemoryAllocation)
    throw vex::RuntimeException("Unable to allocate memory: no room to run a kernel");
  __vexSafeCall(launch, file, line);
}

}  // namespace dnxnet
