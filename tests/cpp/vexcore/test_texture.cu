// Texture objects read by kernels: exact element reads of every element type
// (doubles bit for bit), the extent taken from the vector's length, 2-D
// arrays filled in strips, and construction failures that own nothing.
#include "inc/vextexture_v2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "inc/vexlaunch.h"

namespace {

template <typename T>
__global__ void fetchLinearKernel(cudaTextureObject_t texture, T* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = vex::TextureRead<T>::fetch(texture, i);
}

template <typename T>
__global__ void fetchArrayKernel(cudaTextureObject_t texture, T* out, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y;
  if (x < width && y < height) out[x + y * width] = vex::TextureRead<T>::fetch2D(texture, x, y);
}

// Fetches n elements (some beyond the texture) through a texture over v.
template <typename T>
std::vector<T> fetchAll(const vex::DeviceVector<T>& v, int n) {
  vex::LinearTexture<T> texture(v);
  EXPECT_NE(texture.texture, 0u);
  vex::DeviceVector<T> out((size_t)n);
  auto k = fetchLinearKernel<T>;
  VEX_LAUNCH(k, (n + 127) / 128, 128)(texture.texture, out.data, n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<T> h((size_t)n);
  EXPECT_EQ(cudaMemcpy(h.data(), out.data, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

template <typename T>
void upload(vex::DeviceVector<T>& v, const std::vector<T>& h) {
  ASSERT_EQ(cudaMemcpy(v.data, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(Texture, LinearDoublesAreExactAndBoundedByLength) {
  uint64_t payload = 0x7ff80000deadbeefULL;
  double nan;
  std::memcpy(&nan, &payload, sizeof nan);
  const std::vector<double> values{-0.0, nan, 4.9406564584124654e-324};
  // Storage for 512 doubles, but only the 3 in use belong to the texture.
  vex::DeviceVector<double> v(600);
  v.alloc(3);
  upload(v, values);
  std::vector<double> got = fetchAll(v, 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(got[i]), bits(values[i])) << i;
  EXPECT_EQ(bits(got[3]), 0u);
}

TEST(Texture, LinearChar2IntAndFloat) {
  std::vector<char2> pairs(1000);
  for (int i = 0; i < 1000; ++i) pairs[i] = make_char2((signed char)(i % 256 - 128), (signed char)(-(i % 7)));
  vex::DeviceVector<char2> c(1000);
  upload(c, pairs);
  std::vector<char2> gotPairs = fetchAll(c, 1001);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(gotPairs[i].x, pairs[i].x);
    EXPECT_EQ(gotPairs[i].y, pairs[i].y);
  }
  EXPECT_EQ(gotPairs[1000].x, 0);
  EXPECT_EQ(gotPairs[1000].y, 0);

  const std::vector<int> ints{-2147483647 - 1, -1, 0, 7, 2147483647};
  vex::DeviceVector<int> vi(ints.size());
  upload(vi, ints);
  std::vector<int> gotInts = fetchAll(vi, (int)ints.size());
  EXPECT_EQ(gotInts, ints);

  const std::vector<float> floats{-0.0f, 1.5f, 1e-40f, INFINITY};
  vex::DeviceVector<float> vf(floats.size());
  upload(vf, floats);
  std::vector<float> gotFloats = fetchAll(vf, (int)floats.size());
  for (size_t i = 0; i < floats.size(); ++i) EXPECT_EQ(std::memcmp(&gotFloats[i], &floats[i], sizeof(float)), 0) << i;
}

template <typename T>
void checkArray(size_t width, size_t height, size_t strip) {
  std::vector<T> h(width * height);
  for (size_t i = 0; i < h.size(); ++i) h[i] = (T)(i * 0.25 - 1000.0);
  vex::Array2D<T> array(width, height);
  ASSERT_NE(array.array, nullptr);
  // Filled in strips of rows, as callers do for large inputs.
  for (size_t y0 = 0; y0 < height; y0 += strip) {
    const size_t rows = std::min(strip, height - y0);
    ASSERT_EQ(cudaMemcpy2DToArray(array.array, 0, y0, h.data() + y0 * width, width * sizeof(T), width * sizeof(T), rows,
                                  cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  vex::DeviceVector<T> out(width * height);
  for (int round = 0; round < 2; ++round) {
    // A second texture after the first is destroyed reads the same array.
    vex::ArrayTexture<T> texture(array);
    auto k = fetchArrayKernel<T>;
    VEX_LAUNCH(k, dim3((unsigned)((width + 127) / 128), (unsigned)height), 128)
    (texture.texture, out.data, (int)width, (int)height);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<T> got(width * height);
    ASSERT_EQ(cudaMemcpy(got.data(), out.data, got.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(got, h) << "round " << round;
  }
}

TEST(Texture, ArraysReadByCoordinates) {
  checkArray<float>(4096, 5, 2);
  checkArray<double>(33, 4, 3);
}

TEST(Texture, FailedConstructionOwnsNothing) {
  std::string message;
  try {
    vex::Array2D<float> empty(0, 4);
  } catch (const vex::RuntimeException& e) {
    message = e.what();
  }
  EXPECT_EQ(message, std::string("vexdplus/inc/vextexture_v2.h(94): vexSafeCall: CUDA runtime error - ") +
                         cudaGetErrorString(cudaErrorInvalidValue) + ".\n");
  message.clear();
  vex::DeviceVector<double> none;
  try {
    vex::LinearTexture<double> texture(none);
  } catch (const vex::RuntimeException& e) {
    message = e.what();
  }
  EXPECT_EQ(message, std::string("vexdplus/inc/vextexture_v2.h(72): vexSafeCall: CUDA runtime error - ") +
                         cudaGetErrorString(cudaErrorInvalidValue) + ".\n");
  cudaGetLastError();
}

}  // namespace
