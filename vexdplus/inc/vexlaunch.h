// Kernel launch and dynamic shared memory, written once for both backends.
//
//   VEX_LAUNCH(kernel, grid, block[, sharedBytes[, stream]])(args...);
//   VEX_DYNAMIC_SHARED(T, name);   // inside a kernel: T* name / extern T name[]
//
// Under nvcc these are the triple-chevron launch and extern __shared__; on the
// host backend they go through cudahost's launcher. A template kernel with
// several template arguments is launched through a pointer or alias, since a
// macro argument cannot hold a bare comma.
#pragma once

#include <cuda_runtime.h>

#if defined(__CUDACC__)
#define VEX_LAUNCH(kernel, ...) kernel<<<__VA_ARGS__>>>
#define VEX_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#else
#include <cudahost/launch.h>
#define VEX_LAUNCH(kernel, ...) CUDAHOST_LAUNCH(kernel, __VA_ARGS__)
#define VEX_DYNAMIC_SHARED(T, name) CUDAHOST_DYNAMIC_SHARED(T, name)
#endif
