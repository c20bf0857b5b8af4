// Test-only launch macro for both backends: the triple-chevron launch under
// nvcc, cudahost's launcher otherwise.
#pragma once

#include <cuda_runtime.h>

#if defined(__CUDACC__)
#define TEST_LAUNCH(kernel, ...) kernel<<<__VA_ARGS__>>>
#define TEST_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#else
#include <cudahost/launch.h>
#define TEST_LAUNCH(kernel, ...) CUDAHOST_LAUNCH(kernel, __VA_ARGS__)
#define TEST_DYNAMIC_SHARED(T, name) CUDAHOST_DYNAMIC_SHARED(T, name)
#endif
