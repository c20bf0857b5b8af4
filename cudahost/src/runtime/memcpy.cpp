// Copies and fills. Device memory is host memory, so every direction is a
// plain memory move; the kind is still checked as the runtime checks it.
#include <cstring>

#include "cuda_runtime.h"
#include "runtime_internal.h"

using cudahost::ApiScope;
using cudahost::detail::record;

namespace {
bool validKind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }
}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  ApiScope scope;
  if (!validKind(kind)) return record(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return record(cudaErrorInvalidValue);
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  ApiScope scope;
  if (!validKind(kind)) return record(cudaErrorInvalidMemcpyDirection);
  if (width == 0 || height == 0) return cudaSuccess;
  if (!dst || !src) return record(cudaErrorInvalidValue);
  if (dpitch < width || spitch < width) return record(cudaErrorInvalidPitchValue);
  auto d = static_cast<unsigned char*>(dst);
  auto s = static_cast<const unsigned char*>(src);
  for (size_t row = 0; row < height; ++row) std::memmove(d + row * dpitch, s + row * spitch, width);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  ApiScope scope;
  if (count == 0) return cudaSuccess;
  if (!devPtr) return record(cudaErrorInvalidValue);
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

namespace cudahost {
namespace detail {

cudaError_t copyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                         cudaMemcpyKind kind) {
  ApiScope scope;
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return record(cudaErrorInvalidMemcpyDirection);
  if (offset > symbolSize || count > symbolSize - offset) return record(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (!src) return record(cudaErrorInvalidValue);
  std::memmove(static_cast<unsigned char*>(symbol) + offset, src, count);
  return cudaSuccess;
}

cudaError_t copyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                           cudaMemcpyKind kind) {
  ApiScope scope;
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return record(cudaErrorInvalidMemcpyDirection);
  if (offset > symbolSize || count > symbolSize - offset) return record(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (!dst) return record(cudaErrorInvalidValue);
  std::memmove(dst, static_cast<const unsigned char*>(symbol) + offset, count);
  return cudaSuccess;
}

}  // namespace detail
}  // namespace cudahost
