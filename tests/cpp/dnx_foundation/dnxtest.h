// Helpers of the deep-learning foundation tests: moving sequence buffers
// between the device and std::vector, and filling them with known values.
#pragma once

#include "dnxnet/common/dnxstructs.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace dnxtest {

using dnxnet::DSequence;
using dnxnet::SCType;

// The whole selected buffer (frames * stride elements from the offset frame).
inline std::vector<float> get(const DSequence<float>& s, SCType sc = dnxnet::SC_VALUE) {
  std::vector<float> h(s.length());
  if (!h.empty()) {
    EXPECT_EQ(cudaMemcpy(h.data(), s.frameData(sc), h.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return h;
}

inline std::vector<float> get(const vex::DeviceVector<float>& v) {
  std::vector<float> h(v.length());
  if (!h.empty()) {
    EXPECT_EQ(cudaMemcpy(h.data(), v.data, h.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return h;
}

inline void put(const DSequence<float>& s, const std::vector<float>& h, SCType sc = dnxnet::SC_VALUE) {
  ASSERT_EQ(h.size(), s.length());
  if (!h.empty()) {
    ASSERT_EQ(cudaMemcpy(s.frameData(sc), h.data(), h.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
}

inline void put(const vex::DeviceVector<float>& v, const std::vector<float>& h) {
  ASSERT_LE(h.size(), v.length());
  if (!h.empty()) {
    ASSERT_EQ(cudaMemcpy(v.data, h.data(), h.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
}

// A buffer image whose data element (r, c, t) holds f(r, c, t) and whose
// padding holds pad.
template <typename F>
std::vector<float> image(const DSequence<float>& s, F f, float pad = 0) {
  std::vector<float> h(s.length(), pad);
  for (uint32_t t = 0; t < s.frames; ++t)
    for (uint32_t c = 0; c < s.batch; ++c)
      for (uint32_t r = 0; r < s.features; ++r) h[(size_t)t * s.stride + (size_t)c * s.features + r] = f(r, c, t);
  return h;
}

// Padding elements of a buffer image that are not zero.
inline size_t nonzeroPadding(const DSequence<float>& s, const std::vector<float>& h) {
  size_t bad = 0;
  for (size_t i = 0; i < h.size(); ++i)
    if (i % s.stride >= s.units && h[i] != 0) ++bad;
  return bad;
}

}  // namespace dnxtest

namespace dnxtest {

// Largest |a - b| / (atol + rtol |b|) over two arrays (NaN matches NaN, an
// infinity itself); at most 1 means close.
template <typename A, typename B>
double closeness(const A& a, const B& b, double atol, double rtol) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double x = a[i], y = b[i];
    if ((std::isnan(x) && std::isnan(y)) || (std::isinf(x) && x == y)) continue;
    const double d = std::abs(x - y) / (atol + rtol * std::abs(y));
    if (std::isnan(d)) return HUGE_VAL;
    if (d > worst) worst = d;
  }
  return worst;
}

// n normal values of deviation scale.
inline std::vector<float> normals(size_t n, std::mt19937& gen, float scale = 1) {
  std::normal_distribution<float> d(0, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

// Data elements of a buffer image, frame after frame.
inline std::vector<float> packedOf(const DSequence<float>& s, const std::vector<float>& h) {
  std::vector<float> out;
  for (uint32_t t = 0; t < s.frames; ++t)
    out.insert(out.end(), h.begin() + (size_t)t * s.stride, h.begin() + (size_t)t * s.stride + s.units);
  return out;
}

// A buffer image holding the packed data, with padding pad.
inline std::vector<float> imageOf(const DSequence<float>& s, const std::vector<float>& data, float pad) {
  std::vector<float> h(s.length(), pad);
  for (uint32_t t = 0; t < s.frames; ++t)
    std::copy(data.begin() + (size_t)t * s.units, data.begin() + (size_t)(t + 1) * s.units,
              h.begin() + (size_t)t * s.stride);
  return h;
}

}  // namespace dnxtest
