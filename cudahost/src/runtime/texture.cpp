// CUDA arrays and texture objects. An array is a row-major block of device
// memory; a texture object handle is the address of its fetch description.
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "cuda_runtime.h"
#include "launch_limits.h"
#include "runtime_internal.h"

using cudahost::ApiScope;
using cudahost::detail::record;
using cudahost::detail::TextureObject;

struct cudaArray {
  cudaChannelFormatDesc desc;
  size_t width;        // elements per row
  size_t height;       // rows (at least 1)
  size_t elementSize;  // bytes
  size_t pitch;        // bytes from one row to the next
  unsigned char* data;
};

namespace {

// Bytes of one element, or 0 when the description is not one the hardware
// accepts (channels of 8, 16 or 32 bits, filled from x onwards).
size_t elementBytes(const cudaChannelFormatDesc& d) {
  if (d.f < cudaChannelFormatKindSigned || d.f > cudaChannelFormatKindFloat) return 0;
  const int bits[4] = {d.x, d.y, d.z, d.w};
  int total = 0;
  bool ended = false;
  for (int b : bits) {
    if (b == 0) {
      ended = true;
      continue;
    }
    if (ended || (b != 8 && b != 16 && b != 32)) return 0;
    if (d.f == cudaChannelFormatKindFloat && b == 8) return 0;
    total += b;
  }
  return static_cast<size_t>(total / 8);
}

// Rows start an odd number of cache lines apart. A power-of-two pitch (a
// 4096-float row is 16 KiB) would map one column of every row to the same
// cache set, and a kernel reading down a column would evict its own lines.
constexpr size_t kCacheLine = 64;
size_t rowPitch(size_t rowBytes) {
  size_t lines = (rowBytes + kCacheLine - 1) / kCacheLine;
  if (lines % 2 == 0) ++lines;
  return lines * kCacheLine;
}

struct TextureRegistry {
  std::mutex mutex;
  std::unordered_set<TextureObject*> live;
};
TextureRegistry& textures() {
  static TextureRegistry* r = new TextureRegistry;
  return *r;
}

}  // namespace

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  return cudaChannelFormatDesc{x, y, z, w, f};
}

cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width, size_t height,
                            unsigned int flags) {
  ApiScope scope;
  if (!array || !desc || width == 0 || flags != 0) return record(cudaErrorInvalidValue);
  // As a GPU does, refuse extents beyond the device's texture limits.
  constexpr size_t extent = cudahost::detail::limits::kArrayExtent;
  if (width > extent || height > extent) return record(cudaErrorInvalidValue);
  size_t element = elementBytes(*desc);
  if (element == 0) return record(cudaErrorInvalidChannelDescriptor);
  size_t rows = height == 0 ? 1 : height;
  if (width > (SIZE_MAX - 2 * kCacheLine) / element) return record(cudaErrorMemoryAllocation);
  size_t rowBytes = width * element;
  size_t pitch = rowPitch(rowBytes);
  if (rows - 1 > (SIZE_MAX - rowBytes) / pitch) return record(cudaErrorMemoryAllocation);
  // The last row ends the allocation, so a read past it still meets the guard.
  void* data = nullptr;
  cudaError_t status = cudahost::detail::deviceAllocate(&data, pitch * (rows - 1) + rowBytes);
  if (status != cudaSuccess) return record(status);
  *array = new cudaArray{*desc, width, rows, element, pitch, static_cast<unsigned char*>(data)};
  return cudaSuccess;
}

cudaError_t cudaFreeArray(cudaArray_t array) {
  ApiScope scope;
  if (!array) return cudaSuccess;
  cudahost::detail::deviceRelease(array->data);
  delete array;
  return cudaSuccess;
}

cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, cudaMemcpyKind kind) {
  ApiScope scope;
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return record(cudaErrorInvalidMemcpyDirection);
  if (!dst) return record(cudaErrorInvalidValue);
  const size_t rowBytes = dst->width * dst->elementSize;
  if (wOffset > rowBytes || width > rowBytes - wOffset || hOffset > dst->height || height > dst->height - hOffset)
    return record(cudaErrorInvalidValue);
  if (width == 0 || height == 0) return cudaSuccess;
  if (!src) return record(cudaErrorInvalidValue);
  if (spitch < width) return record(cudaErrorInvalidPitchValue);
  auto s = static_cast<const unsigned char*>(src);
  for (size_t row = 0; row < height; ++row)
    std::memcpy(dst->data + (hOffset + row) * dst->pitch + wOffset, s + row * spitch, width);
  return cudaSuccess;
}

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                    const cudaTextureDesc* pTexDesc, const void* pResViewDesc) {
  ApiScope scope;
  if (!pTexObject || !pResDesc || !pTexDesc || pResViewDesc) return record(cudaErrorInvalidValue);
  // Fetches are element reads at unnormalised coordinates; nothing else is
  // implemented.
  if (pTexDesc->filterMode != cudaFilterModePoint || pTexDesc->readMode != cudaReadModeElementType ||
      pTexDesc->normalizedCoords)
    return record(cudaErrorNotSupported);
  TextureObject t{};
  if (pResDesc->resType == cudaResourceTypeLinear) {
    const auto& r = pResDesc->res.linear;
    if (!r.devPtr) return record(cudaErrorInvalidValue);
    t.elementSize = elementBytes(r.desc);
    if (t.elementSize == 0) return record(cudaErrorInvalidChannelDescriptor);
    t.data = static_cast<const unsigned char*>(r.devPtr);
    t.width = r.sizeInBytes / t.elementSize;
    t.height = 1;
    t.pitch = r.sizeInBytes;
  } else if (pResDesc->resType == cudaResourceTypeArray) {
    const cudaArray* a = pResDesc->res.array.array;
    if (!a) return record(cudaErrorInvalidResourceHandle);
    t.data = a->data;
    t.elementSize = a->elementSize;
    t.width = a->width;
    t.height = a->height;
    t.pitch = a->pitch;
  } else {
    return record(cudaErrorNotSupported);
  }
  t.widthLimit = static_cast<float>(t.width);
  t.heightLimit = static_cast<float>(t.height);
  auto* object = new TextureObject(t);
  auto& reg = textures();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.live.insert(object);
  *pTexObject = reinterpret_cast<std::uintptr_t>(object);
  return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
  ApiScope scope;
  if (texObject == 0) return cudaSuccess;
  auto* object = reinterpret_cast<TextureObject*>(static_cast<std::uintptr_t>(texObject));
  auto& reg = textures();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (reg.live.erase(object) == 0) return record(cudaErrorInvalidValue);
  delete object;
  return cudaSuccess;
}
