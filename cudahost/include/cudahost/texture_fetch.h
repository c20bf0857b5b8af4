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
  float widthLimit;    // width and height as floats, the first coordinates
  float heightLimit;   // that clamp to the last texel
};

// A fetch type of another size than the texel: a wider one reads the texel
// and zeros, a narrower one the texel's first bytes. Out of line, cold and
// pure (it changes nothing): a loop of fetches then keeps what it derived
// from the description (converted coordinates, row offsets) past this rare
// path instead of computing it again for every fetch.
template <class T>
__attribute__((pure, noinline, cold)) T readResizedTexel(const TextureObject& t, size_t x, size_t y) {
  const unsigned char* p = t.data + y * t.pitch + x * t.elementSize;
  T v;
  if (sizeof(T) > t.elementSize) std::memset(&v, 0, sizeof v);
  std::memcpy(&v, p, sizeof(T) < t.elementSize ? sizeof(T) : t.elementSize);
  return v;
}

template <class T>
inline T readTexel(const TextureObject& t, size_t x, size_t y) {
  // The usual fetch reads the texel as it is: its offset scales by a
  // constant (so a loop over x computes it once) and a copy of constant
  // size compiles to a single load.
  if (__builtin_expect(sizeof(T) == t.elementSize, 1)) {
    T v;
    std::memcpy(&v, t.data + y * t.pitch + x * sizeof(T), sizeof(T));
    return v;
  }
  return readResizedTexel<T>(t, x, y);
}

// Unnormalised coordinate to texel index with clamping: texel i covers
// [i, i + 1); limit is the extent as a float. Written as selects, which the
// compiler turns mostly into max, masks and a conditional move: fewer
// branches in a loop of fetches. Below limit, truncation is floor, and the
// largest float below limit truncates to at most extent - 1.
inline size_t clampCoordinate(float c, size_t extent, float limit) {
  float inside = c > 0.0f ? c : 0.0f;  // NaN and negatives read texel 0
  inside = inside < limit ? inside : 0.0f;
  const size_t index = static_cast<size_t>(static_cast<long long>(inside));
  return c >= limit ? extent - 1 : index;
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
  return cudahost::detail::readTexel<T>(t, cudahost::detail::clampCoordinate(x, t.width, t.widthLimit),
                                        cudahost::detail::clampCoordinate(y, t.height, t.heightLimit));
}
