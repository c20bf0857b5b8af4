// Copies and fills. Device memory is host memory, so every direction is a
// plain memory move; the kind is still checked as the runtime checks it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cuda_runtime.h"
#include "parallel_for.h"
#include "runtime_internal.h"

using cudahost::ApiScope;
using cudahost::detail::record;

namespace {

// Any direction in the enumeration passes, from host-to-host through default; pointers are never
// compared against the direction.
bool validKind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

constexpr size_t kParallelCopyBytes = size_t(1) << 20;
constexpr size_t kCopyPieceBytes = size_t(256) << 10;

// Half-open ranges [a, a+aBytes) and [b, b+bBytes) intersect. For a=100, aBytes=10: b=105
// overlaps, while b=110 does not because 110 < 110 is false.
bool overlaps(const unsigned char* a, size_t aBytes, const unsigned char* b, size_t bBytes) {
  return a < b + bBytes && b < a + aBytes;
}

}  // namespace

namespace cudahost {
namespace detail {

void copyRows(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height) {
  if (width == 0 || height == 0) return;
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  const bool packed = dpitch == width && spitch == width;
  const size_t total = width * height;
  // Each extent ends at the last byte of its last row, not a full pitch later. For spitch=10,
  // width=4, height=3 it is 10*2+4 = 24.
  const size_t sExtent = spitch * (height - 1) + width, dExtent = dpitch * (height - 1) + width;
  // Overlapping blocks keep the order of one memmove per row.
  if (total >= kParallelCopyBytes && parallelWidth() > 1 && !overlaps(s, sExtent, d, dExtent)) {
    if (packed) {
      parallelFor(int64_t(total), int64_t(kCopyPieceBytes), [&](int64_t first, int64_t last) {
        std::memcpy(d + first, s + first, size_t(last - first));
      });
    } else {
      // Rows per piece, so that each piece moves about 256 KiB. For width=1000 that is 262 rows; a
      // row wider than 256 KiB still gets a grain of 1.
      const int64_t grain = int64_t(std::max<size_t>(1, kCopyPieceBytes / width));
      parallelFor(int64_t(height), grain, [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) std::memcpy(d + r * dpitch, s + r * spitch, width);
      });
    }
    return;
  }
  // Small or overlapping packed blocks are one contiguous span, so a single memmove covers them.
  if (packed) {
    std::memmove(d, s, total);
    return;
  }
  // Rows go in ascending order, each by its own memmove, so a row may overlap its own source
  // safely even when rows of the two blocks interleave.
  for (size_t r = 0; r < height; ++r) std::memmove(d + r * dpitch, s + r * spitch, width);
}

}  // namespace detail
}  // namespace cudahost

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  ApiScope scope;
  // The kind is checked before the count, so a bad direction fails even for zero bytes.
  if (!validKind(kind)) return record(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return record(cudaErrorInvalidValue);
  // A single row whose pitch equals its width always takes a packed path.
  cudahost::detail::copyRows(dst, count, src, count, count, 1);
  return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  ApiScope scope;
  if (!validKind(kind)) return record(cudaErrorInvalidMemcpyDirection);
  if (width == 0 || height == 0) return cudaSuccess;
  if (!dst || !src) return record(cudaErrorInvalidValue);
  // A pitch below the width would make consecutive rows overlap within one block.
  if (dpitch < width || spitch < width) return record(cudaErrorInvalidPitchValue);
  cudahost::detail::copyRows(dst, dpitch, src, spitch, width, height);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  ApiScope scope;
  if (count == 0) return cudaSuccess;
  if (!devPtr) return record(cudaErrorInvalidValue);
  // std::memset writes value converted to unsigned char into every byte.
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

namespace cudahost {
namespace detail {

cudaError_t copyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                         cudaMemcpyKind kind) {
  ApiScope scope;
  // Only directions that can end in device memory are accepted.
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return record(cudaErrorInvalidMemcpyDirection);
  // Comparing count against symbolSize - offset avoids overflowing offset + count. The check runs
  // before the zero-count return, so an offset past the symbol fails even when nothing would be
  // copied.
  if (offset > symbolSize || count > symbolSize - offset) return record(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (!src) return record(cudaErrorInvalidValue);
  std::memmove(static_cast<unsigned char*>(symbol) + offset, src, count);
  return cudaSuccess;
}

cudaError_t copyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                           cudaMemcpyKind kind) {
  ApiScope scope;
  // Only directions that can start in device memory are accepted.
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
