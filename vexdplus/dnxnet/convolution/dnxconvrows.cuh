// Row helpers of the convolution kernels: the rows never overlap, which
// lets the loops vectorise (they are copied or cleared inline, not by a
// library call each).
#pragma once

#include <cuda_runtime.h>

namespace dnxnet {

// dst[i] = src[i], i < n.
template <typename T>
__device__ __forceinline__ void copyRow(T* __restrict__ dst, T const* __restrict__ src, unsigned n) {
  for (unsigned i = 0; i < n; ++i) dst[i] = src[i];
}

// dst[i] += src[i], i < n.
template <typename T>
__device__ __forceinline__ void addRow(T* __restrict__ dst, T const* __restrict__ src, unsigned n) {
  for (unsigned i = 0; i < n; ++i) dst[i] += src[i];
}

template <typename T>
__device__ __forceinline__ void clearRow(T* dst, unsigned n) {
  for (unsigned i = 0; i < n; ++i) dst[i] = T(0);
}

}  // namespace dnxnet
