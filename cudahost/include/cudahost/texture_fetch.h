// Texture fetches: element reads with point filtering and unnormalised
// coordinates. A texture object handle is the address of its description.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "../driver_types.h"

namespace cudahost {
namespace detail {

struct TextureObject {
  const unsigned char* data;
  size_t elementSize;  // bytes of one texel
  size_t width;        // texels per row (1-D: texel count)
  size_t height;       // rows (1 for linear memory)
  size_t pitch;        // bytes from one row to the next
};

template <class T>
inline T readTexel(const TextureObject& t, size_t x, size_t y) {
  // A fetch type wider than the texel reads the texel and zeros.
  T v;
  if (sizeof(T) > t.elementSize) std::memset(&v, 0, sizeof v);
  std::memcpy(&v, t.data + y * t.pitch + x * t.elementSize, sizeof(T) < t.elementSize ? sizeof(T) : t.elementSize);
  return v;
}

// Unnormalised coordinate to texel index with clamping: texel i covers
// [i, i + 1).
inline size_t clampCoordinate(float c, size_t extent) {
  if (!(c >= 1.0f)) return 0;  // also NaN
  float f = std::floor(c);
  return f >= static_cast<float>(extent) ? extent - 1 : static_cast<size_t>(f);
}

}  // namespace detail
}  // namespace cudahost

// Fetches outside the texture's element range read as zero.
template <class T>
inline T tex1Dfetch(cudaTextureObject_t tex, int x) {
  const auto& t = *reinterpret_cast<const cudahost::detail::TextureObject*>(tex);
  if (x < 0 || static_cast<size_t>(x) >= t.width) {
    T zero;
    std::memset(&zero, 0, sizeof zero);
    return zero;
  }
  return cudahost::detail::readTexel<T>(t, static_cast<size_t>(x), 0);
}

// Coordinates outside the array clamp to its edge.
template <class T>
inline T tex2D(cudaTextureObject_t tex, float x, float y) {
  const auto& t = *reinterpret_cast<const cudahost::detail::TextureObject*>(tex);
  return cudahost::detail::readTexel<T>(t, cudahost::detail::clampCoordinate(x, t.width),
                                        cudahost::detail::clampCoordinate(y, t.height));
}
