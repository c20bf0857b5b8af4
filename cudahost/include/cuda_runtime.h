// The CUDA runtime on the host: API functions, built-in types, and what
// kernels see (coordinates, barriers, shared memory, atomics, intrinsics,
// texture fetches). Kernels are launched with cudahost/launch.h.
#pragma once

#include <cstddef>

#include "cuda_runtime_api.h"
#include "cudahost/api_scope.h"
#include "cudahost/device_atomics.h"
#include "cudahost/device_functions.h"
#include "cudahost/device_runtime.h"
#include "cudahost/qualifiers.h"
#include "cudahost/texture_fetch.h"
#include "driver_types.h"
#include "vector_types.h"

namespace cudahost {
namespace detail {
// symbolSize is sizeof the variable's type, supplied by the templates below, so the callee knows
// how far the variable extends.
cudaError_t copyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                         cudaMemcpyKind kind);
cudaError_t copyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                           cudaMemcpyKind kind);

// The primary template is only declared, so cudaCreateChannelDesc<T> compiles just for the element
// types specialized here.
template <class T>
struct ChannelOf;
template <>
struct ChannelOf<float> {
  // Bits in the first and second channel; y = 0 means a single-channel element.
  static constexpr int x = 32, y = 0;
  static constexpr cudaChannelFormatKind f = cudaChannelFormatKindFloat;
};
template <>
struct ChannelOf<int> {
  static constexpr int x = 32, y = 0;
  static constexpr cudaChannelFormatKind f = cudaChannelFormatKindSigned;
};
template <>
struct ChannelOf<unsigned int> {
  static constexpr int x = 32, y = 0;
  static constexpr cudaChannelFormatKind f = cudaChannelFormatKindUnsigned;
};
template <>
struct ChannelOf<int2> {
  static constexpr int x = 32, y = 32;
  static constexpr cudaChannelFormatKind f = cudaChannelFormatKindSigned;
};
template <>
struct ChannelOf<float2> {
  static constexpr int x = 32, y = 32;
  static constexpr cudaChannelFormatKind f = cudaChannelFormatKindFloat;
};
template <>
struct ChannelOf<char2> {
  // Two signed channels of 8 bits each.
  static constexpr int x = 8, y = 8;
  static constexpr cudaChannelFormatKind f = cudaChannelFormatKindSigned;
};
}  // namespace detail
}  // namespace cudahost

// Symbol copies take the __device__/__constant__ variable itself; the copy
// must stay within the variable.
template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  // The symbol is bound by const reference so that const variables can be passed too; the write
  // goes through a pointer with const cast away.
  return cudahost::detail::copyToSymbol(const_cast<T*>(&symbol), sizeof(T), src, count, offset, kind);
}
template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return cudahost::detail::copyFromSymbol(dst, &symbol, sizeof(T), count, offset, kind);
}

template <class T>
cudaChannelFormatDesc cudaCreateChannelDesc() {
  using C = cudahost::detail::ChannelOf<T>;
  // The third and fourth channels are always 0 bits, since no specialization has more than two
  // channels.
  return cudaCreateChannelDesc(C::x, C::y, 0, 0, C::f);
}

template <class T>
cudaError_t cudaFuncSetCacheConfig(T* func, cudaFuncCache cacheConfig) {
  // A kernel's function pointer does not convert implicitly to const void*, so without these
  // templates passing the kernel itself would not compile. They cast it and forward to the
  // address-based overloads.
  return cudaFuncSetCacheConfig(reinterpret_cast<const void*>(func), cacheConfig);
}
template <class T>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, T func, int blockSize,
                                                          size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, reinterpret_cast<const void*>(func), blockSize,
                                                       dynamicSMemSize);
}
template <class T>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, T func, int blockSize,
                                                                   size_t dynamicSMemSize, unsigned int flags) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, reinterpret_cast<const void*>(func),
                                                                blockSize, dynamicSMemSize, flags);
}

// Allocation into a typed pointer, as the runtime's C++ overloads allow.
template <class T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
  // size is in bytes, not elements: float* p; cudaMalloc(&p, n * sizeof(float)). A void** argument
  // picks the non-template overload instead.
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
cudaError_t cudaHostAlloc(T** ptr, size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
template <class T>
cudaError_t cudaMallocHost(T** ptr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
