// CUDA 2-D arrays and the texture objects through which kernels read their
// large read-only inputs. Each object owns exactly one CUDA handle and
// releases it in its destructor. Every texture reads elements as they are
// stored: point filtering, unnormalised coordinates, no conversion.
#pragma once

#include <cuda_runtime.h>

#include <cstring>

#include "inc/vexexcept.h"
#include "inc/vexvectors.h"
#if defined(__CUDACC__) || !defined(VEX_BACKEND_CUDA)
#include "inc/vexdevutil.cuh"
#endif

#define VEX_SRC_VEXTEXTURE "vexdplus/inc/vextexture_v2.h"

namespace vex {

// Channel of each element type. A double travels as two signed 32-bit words,
// since texture hardware has no 64-bit channel; device code joins them again
// bit for bit.
template <typename T>
cudaChannelFormatDesc textureChannel();
template <>
inline cudaChannelFormatDesc textureChannel<float>() {
  return cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
}
template <>
inline cudaChannelFormatDesc textureChannel<double>() {
  return cudaCreateChannelDesc(32, 32, 0, 0, cudaChannelFormatKindSigned);
}
template <>
inline cudaChannelFormatDesc textureChannel<int>() {
  return cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindSigned);
}
template <>
inline cudaChannelFormatDesc textureChannel<char2>() {
  return cudaCreateChannelDesc(8, 8, 0, 0, cudaChannelFormatKindSigned);
}

// Owner of one 2-D CUDA array of width x height elements (width the
// fast-moving dimension); the caller fills it. Instances float and double.
template <typename T>
class Array2D {
public:
  Array2D(size_t width, size_t height) : array(nullptr) {
    cudaChannelFormatDesc description = textureChannel<T>();
    __vexSafeCall(cudaMallocArray(&array, &description, width, height, 0), VEX_SRC_VEXTEXTURE, 94);
  }
  virtual ~Array2D() {
    if (array != nullptr) cudaFreeArray(array);
  }
  Array2D(const Array2D&) = delete;
  Array2D& operator=(const Array2D&) = delete;

  cudaArray_t array;
};

class AbstractTexture {
public:
  AbstractTexture() : texture(0) {}
  virtual ~AbstractTexture() {
    if (texture != 0) cudaDestroyTextureObject(texture);
  }
  AbstractTexture(const AbstractTexture&) = delete;
  AbstractTexture& operator=(const AbstractTexture&) = delete;

  cudaTextureObject_t texture;

protected:
  static cudaTextureDesc elementReads() {
    cudaTextureDesc description;
    std::memset(&description, 0, sizeof description);
    return description;
  }
};

// A texture over a 2-D array, fetched by (x, y) element coordinates. It must be
// destroyed before the array. Instances float and double.
template <typename T>
class ArrayTexture : public AbstractTexture {
public:
  explicit ArrayTexture(const Array2D<T>& array) {
    cudaResourceDesc resource;
    std::memset(&resource, 0, sizeof resource);
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = array.array;
    cudaTextureDesc description = elementReads();
    __vexSafeCall(cudaCreateTextureObject(&texture, &resource, &description, nullptr), VEX_SRC_VEXTEXTURE, 134);
  }
};

// A texture over the storage of a device vector as it is now, fetched by
// element index: build it again after the vector is reallocated. Instances
// float, double, int and char2.
template <typename T>
class LinearTexture : public AbstractTexture {
public:
  explicit LinearTexture(const DeviceVector<T>& vector) {
    cudaResourceDesc resource;
    std::memset(&resource, 0, sizeof resource);
    resource.resType = cudaResourceTypeLinear;
    resource.res.linear.devPtr = vector.data;
    resource.res.linear.desc = textureChannel<T>();
    resource.res.linear.sizeInBytes = vector.length() * sizeof(T);
    cudaTextureDesc description = elementReads();
    __vexSafeCall(cudaCreateTextureObject(&texture, &resource, &description, nullptr), VEX_SRC_VEXTEXTURE, 72);
  }
};

#if defined(__CUDACC__) || !defined(VEX_BACKEND_CUDA)
// Device-side reads of element i (linear) or (x, y) (array) in the element
// type, joining the two words of a double.
template <typename T>
struct TextureRead {
  static __device__ __forceinline__ T fetch(cudaTextureObject_t texture, int i) { return tex1Dfetch<T>(texture, i); }
  static __device__ __forceinline__ T fetch2D(cudaTextureObject_t texture, int x, int y) {
    return tex2D<T>(texture, (float)x, (float)y);
  }
};

template <>
struct TextureRead<double> {
  static __device__ __forceinline__ double fetch(cudaTextureObject_t texture, int i) { return fetchDouble(texture, i); }
  static __device__ __forceinline__ double fetch2D(cudaTextureObject_t texture, int x, int y) {
    const int2 w = tex2D<int2>(texture, (float)x, (float)y);
    return __hiloint2double(w.y, w.x);
  }
};
#endif

}  // namespace vex
