// The SMO solver's copies of small records between host and device memory
// and its waits for the device. A failure raises through the CUDA status
// check with the file and line of the call.
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

#include "inc/vexexcept.h"

namespace vexsvm {

template <typename R>
R fromDevice(const R* source, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  R value;
  __vexSafeCall(cudaMemcpy(&value, source, sizeof(R), cudaMemcpyDeviceToHost), file, line);
  return value;
}

inline void upload(void* to, const void* from, size_t bytes, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE()) {
  __vexSafeCall(cudaMemcpy(to, from, bytes, cudaMemcpyHostToDevice), file, line);
}

inline void synchronize(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  __vexSafeCall(cudaDeviceSynchronize(), file, line);
}

}  // namespace vexsvm
