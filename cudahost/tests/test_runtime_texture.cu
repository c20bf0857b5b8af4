// Texture objects over linear memory and CUDA arrays: element reads at
// integer and unnormalised coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "launch_compat.h"

namespace {

// A texture of element reads over the resource.
cudaTextureObject_t textureOver(const cudaResourceDesc& res) {
  cudaTextureDesc tex;
  std::memset(&tex, 0, sizeof tex);
  cudaTextureObject_t t = 0;
  EXPECT_EQ(cudaSuccess, cudaCreateTextureObject(&t, &res, &tex, nullptr));
  return t;
}

cudaTextureObject_t linearTexture(void* data, size_t bytes, cudaChannelFormatDesc desc) {
  cudaResourceDesc res;
  std::memset(&res, 0, sizeof res);
  res.resType = cudaResourceTypeLinear;
  res.res.linear.devPtr = data;
  res.res.linear.desc = desc;
  res.res.linear.sizeInBytes = bytes;
  return textureOver(res);
}

cudaTextureObject_t arrayTexture(cudaArray_t array) {
  cudaResourceDesc res;
  std::memset(&res, 0, sizeof res);
  res.resType = cudaResourceTypeArray;
  res.res.array.array = array;
  return textureOver(res);
}

// Doubles come back through two 32-bit words, low word first.
__global__ void fetchDoublesKernel(cudaTextureObject_t t, double* out, int from, int count) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) {
    int2 w = tex1Dfetch<int2>(t, from + i);
    out[i] = __hiloint2double(w.y, w.x);
  }
}

std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(Texture, DoublesThroughTwoWordsAreBitExact) {
  std::vector<double> values = {-0.0,
                                0.0,
                                1.0,
                                -3.25,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min() * 12345,
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::max()};
  for (std::uint64_t payload : {0x7ff8000000000001ull, 0xfff4000000abcdefull, 0x7ff0000000000001ull}) {
    double d;
    std::memcpy(&d, &payload, sizeof d);
    values.push_back(d);
  }
  const int n = int(values.size());
  double *d = nullptr, *out = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, n * sizeof(double)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&out, (n + 2) * sizeof(double)));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d, values.data(), n * sizeof(double), cudaMemcpyHostToDevice));
  cudaTextureObject_t t =
      linearTexture(d, n * sizeof(double), cudaCreateChannelDesc(32, 32, 0, 0, cudaChannelFormatKindSigned));
  // One element before and one after the range read as zero words.
  TEST_LAUNCH(fetchDoublesKernel, 1, 64)(t, out, -1, n + 2);
  std::vector<double> back(n + 2);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), out, back.size() * sizeof(double), cudaMemcpyDeviceToHost));
  EXPECT_EQ(0u, bitsOf(back[0]));
  for (int i = 0; i < n; ++i) EXPECT_EQ(bitsOf(values[i]), bitsOf(back[i + 1])) << i;
  EXPECT_EQ(0u, bitsOf(back[n + 1]));
  EXPECT_EQ(cudaSuccess, cudaDestroyTextureObject(t));
  cudaFree(d);
  cudaFree(out);
}

// Handles are plain values: kept in constant memory and used by a later launch.
__constant__ cudaTextureObject_t storedTexture;

__global__ void fetchStoredKernel(int* out, int count) {
  int i = threadIdx.x;
  if (i < count) {
    char2 c = tex1Dfetch<char2>(storedTexture, i);
    out[i] = c.x * 1000 + c.y + tex1Dfetch<int>(storedTexture, i) * 0;
  }
}

__global__ void fetchIntsAndFloatsKernel(cudaTextureObject_t ti, cudaTextureObject_t tf, int* oi, float* of,
                                         int count) {
  int i = threadIdx.x;
  if (i < count) {
    oi[i] = tex1Dfetch<int>(ti, i - 2);
    of[i] = tex1Dfetch<float>(tf, i - 2);
  }
}

TEST(Texture, ElementTypesAndOutOfRangeFetches) {
  const int n = 5;
  const int ints[n] = {-7, 0, 9, 2147483647, -2147483647 - 1};
  const float floats[n] = {1.5f, -0.0f, 3.0e-40f, 1.0e30f, -2.0f};
  int* di = nullptr;
  float* df = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&di, sizeof ints));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&df, sizeof floats));
  cudaMemcpy(di, ints, sizeof ints, cudaMemcpyHostToDevice);
  cudaMemcpy(df, floats, sizeof floats, cudaMemcpyHostToDevice);
  cudaTextureObject_t ti = linearTexture(di, sizeof ints, cudaCreateChannelDesc<int>());
  cudaTextureObject_t tf = linearTexture(df, sizeof floats, cudaCreateChannelDesc<float>());
  int* oi = nullptr;
  float* of = nullptr;
  const int m = n + 4;  // two before, two after
  ASSERT_EQ(cudaSuccess, cudaMalloc(&oi, m * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&of, m * sizeof(float)));
  TEST_LAUNCH(fetchIntsAndFloatsKernel, 1, 32)(ti, tf, oi, of, m);
  int hi[m];
  float hf[m];
  cudaMemcpy(hi, oi, sizeof hi, cudaMemcpyDeviceToHost);
  cudaMemcpy(hf, of, sizeof hf, cudaMemcpyDeviceToHost);
  for (int i = 0; i < m; ++i) {
    bool inside = i >= 2 && i < n + 2;
    EXPECT_EQ(inside ? ints[i - 2] : 0, hi[i]) << i;
    float expect = inside ? floats[i - 2] : 0.0f;
    EXPECT_EQ(0, std::memcmp(&expect, &hf[i], sizeof expect)) << i;
  }

  // char2 pairs through a handle stored in constant memory.
  const char2 pairs[3] = {{0, 1}, {1, -1}, {-128, 127}};
  char2* dc = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&dc, sizeof pairs));
  cudaMemcpy(dc, pairs, sizeof pairs, cudaMemcpyHostToDevice);
  cudaTextureObject_t tc = linearTexture(dc, sizeof pairs, cudaCreateChannelDesc<char2>());
  ASSERT_EQ(cudaSuccess, cudaMemcpyToSymbol(storedTexture, &tc, sizeof tc));
  TEST_LAUNCH(fetchStoredKernel, 1, 4)(oi, 4);
  cudaMemcpy(hi, oi, 4 * sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(1, hi[0]);
  EXPECT_EQ(999, hi[1]);
  EXPECT_EQ(-128000 + 127, hi[2]);
  EXPECT_EQ(0, hi[3]);

  for (cudaTextureObject_t t : {ti, tf, tc}) EXPECT_EQ(cudaSuccess, cudaDestroyTextureObject(t));
  for (void* p : {static_cast<void*>(di), static_cast<void*>(df), static_cast<void*>(dc), static_cast<void*>(oi),
                  static_cast<void*>(of)})
    cudaFree(p);
}

// Reads every texel of an array, and one texel beyond each edge.
__global__ void fetch2DKernel(cudaTextureObject_t t, float* out, int width) {
  int x = int(threadIdx.x) - 1, y = int(blockIdx.x) - 1;
  out[blockIdx.x * (width + 2) + threadIdx.x] = tex2D<float>(t, float(x), float(y));
}

TEST(Texture, ArraysClampAtTheEdges) {
  const int width = 5, height = 3;
  std::vector<float> host(width * height);
  for (int i = 0; i < width * height; ++i) host[i] = float(i);
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t array = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMallocArray(&array, &desc, width, height));
  // Filled in two strips of rows, the first from a wider pitch.
  std::vector<float> padded(2 * 8, -1.0f);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < width; ++c) padded[r * 8 + c] = host[r * width + c];
  ASSERT_EQ(cudaSuccess, cudaMemcpy2DToArray(array, 0, 0, padded.data(), 8 * sizeof(float), width * sizeof(float), 2,
                                             cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy2DToArray(array, 0, 2, host.data() + 2 * width, width * sizeof(float),
                                             width * sizeof(float), 1, cudaMemcpyHostToDevice));
  const cudaTextureObject_t t = arrayTexture(array);
  float* out = nullptr;
  const int cells = (width + 2) * (height + 2);
  ASSERT_EQ(cudaSuccess, cudaMalloc(&out, cells * sizeof(float)));
  TEST_LAUNCH(fetch2DKernel, height + 2, width + 2)(t, out, width);
  std::vector<float> back(cells);
  cudaMemcpy(back.data(), out, cells * sizeof(float), cudaMemcpyDeviceToHost);
  for (int y = -1; y <= height; ++y)
    for (int x = -1; x <= width; ++x) {
      int cx = std::min(std::max(x, 0), width - 1), cy = std::min(std::max(y, 0), height - 1);
      EXPECT_EQ(host[cy * width + cx], back[(y + 1) * (width + 2) + x + 1]) << x << "," << y;
    }
  EXPECT_EQ(cudaSuccess, cudaDestroyTextureObject(t));
  // The array outlives its texture.
  float corner = 0;
  ASSERT_EQ(cudaSuccess, cudaMemcpy2DToArray(array, (width - 1) * sizeof(float), height - 1, &corner, sizeof corner,
                                             sizeof corner, 1, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaSuccess, cudaFreeArray(array));
  cudaFree(out);
}

__global__ void fetchAtKernel(cudaTextureObject_t t, const float* xs, const float* ys, float* out) {
  out[threadIdx.x] = tex2D<float>(t, xs[threadIdx.x], ys[threadIdx.x]);
}

// What a kernel fetches from t at the coordinates (xs[i], ys[i]).
std::vector<float> fetchAt(cudaTextureObject_t t, const std::vector<float>& xs, const std::vector<float>& ys) {
  const size_t bytes = xs.size() * sizeof(float);
  float *dx = nullptr, *dy = nullptr, *out = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&dx, bytes));
  EXPECT_EQ(cudaSuccess, cudaMalloc(&dy, bytes));
  EXPECT_EQ(cudaSuccess, cudaMalloc(&out, bytes));
  cudaMemcpy(dx, xs.data(), bytes, cudaMemcpyHostToDevice);
  cudaMemcpy(dy, ys.data(), bytes, cudaMemcpyHostToDevice);
  TEST_LAUNCH(fetchAtKernel, 1, unsigned(xs.size()))(t, dx, dy, out);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  std::vector<float> back(xs.size());
  cudaMemcpy(back.data(), out, bytes, cudaMemcpyDeviceToHost);
  cudaFree(dx);
  cudaFree(dy);
  cudaFree(out);
  return back;
}

// A row of 4096 floats is 16 KiB, the width whose columns the array layout
// must keep apart in the cache. Coordinates floor to the texel they fall in
// and clamp at every edge, infinities and NaN included.
TEST(Texture, ArraysFloorAndClampAnyCoordinate) {
  const int width = 4096, height = 3;
  std::vector<float> host(size_t(width) * height);
  for (size_t i = 0; i < host.size(); ++i) host[i] = float(i);
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t array = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMallocArray(&array, &desc, width, height));
  // Rows 1 and 2 from a source with a shorter pitch than a row, then row 0.
  ASSERT_EQ(cudaSuccess, cudaMemcpy2DToArray(array, 0, 1, host.data() + width, width * sizeof(float),
                                             width * sizeof(float), 2, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy2DToArray(array, 0, 0, host.data(), width * sizeof(float), width * sizeof(float), 1,
                                             cudaMemcpyHostToDevice));
  const cudaTextureObject_t t = arrayTexture(array);

  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    int cx, cy;
  };
  const std::vector<Case> cases = {
      {0.5f, 0.99f, 0, 0},      {1.0f, 1.5f, 1, 1},   {17.999f, 1e-30f, 17, 0}, {4095.9f, 2.2f, 4095, 2},
      {4096.0f, 3.0f, 4095, 2}, {-0.5f, -3.0f, 0, 0}, {-1e30f, 1.0f, 0, 1},     {nan, 1.0f, 0, 1},
      {2.0f, nan, 2, 0},        {inf, -inf, 4095, 0}, {1e30f, 2.999f, 4095, 2}, {4000.25f, inf, 4000, 2},
  };
  const int count = int(cases.size());
  std::vector<float> xs, ys;
  for (const Case& c : cases) {
    xs.push_back(c.x);
    ys.push_back(c.y);
  }
  const std::vector<float> back = fetchAt(t, xs, ys);
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(host[size_t(cases[i].cy) * width + cases[i].cx], back[i])
        << "at (" << cases[i].x << ", " << cases[i].y << ")";
  EXPECT_EQ(cudaSuccess, cudaDestroyTextureObject(t));
  EXPECT_EQ(cudaSuccess, cudaFreeArray(array));
}

// Coordinates are floats: an array reaches as far as they tell neighbouring
// texels apart, 2^24 in each dimension, and no further. The last texels of a
// row of 2^24 read as themselves; a texel more is refused, as the device's
// limits say.
TEST(Texture, ArraysReachAsFarAsFloatCoordinates) {
  const int extent = 1 << 24;
  int width = 0, height = 0;
  ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&width, cudaDevAttrMaxTexture2DWidth, 0));
  ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&height, cudaDevAttrMaxTexture2DHeight, 0));
  EXPECT_EQ(extent, width);
  EXPECT_EQ(extent, height);
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t array = nullptr;
  EXPECT_EQ(cudaErrorInvalidValue, cudaMallocArray(&array, &desc, size_t(extent) + 1, 1));
  EXPECT_EQ(cudaErrorInvalidValue, cudaMallocArray(&array, &desc, 4, size_t(extent) + 1));
  cudaGetLastError();
  ASSERT_EQ(cudaSuccess, cudaMallocArray(&array, &desc, extent, 1));
  const float last[4] = {1, 2, 3, 4};
  ASSERT_EQ(cudaSuccess, cudaMemcpy2DToArray(array, (extent - 4) * sizeof(float), 0, last, sizeof last, sizeof last, 1,
                                             cudaMemcpyHostToDevice));
  const cudaTextureObject_t t = arrayTexture(array);
  const std::vector<float> back =
      fetchAt(t, {float(extent - 4), float(extent - 3), float(extent - 2), float(extent - 1)}, {0, 0, 0, 0});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(last[i], back[i]) << "texel " << extent - 4 + i;
  EXPECT_EQ(cudaSuccess, cudaDestroyTextureObject(t));
  EXPECT_EQ(cudaSuccess, cudaFreeArray(array));
}

TEST(Texture, Errors) {
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t array = nullptr;
  EXPECT_EQ(cudaErrorInvalidValue, cudaMallocArray(&array, nullptr, 4, 4));
  EXPECT_EQ(cudaErrorInvalidValue, cudaMallocArray(&array, &desc, 0, 4));
  cudaChannelFormatDesc odd = cudaCreateChannelDesc(24, 0, 0, 0, cudaChannelFormatKindSigned);
  EXPECT_EQ(cudaErrorInvalidChannelDescriptor, cudaMallocArray(&array, &odd, 4, 4));
  ASSERT_EQ(cudaSuccess, cudaMallocArray(&array, &desc, 4, 2));
  float row[5] = {};
  // Past the right edge, past the last row, and a pitch shorter than a row.
  EXPECT_EQ(cudaErrorInvalidValue,
            cudaMemcpy2DToArray(array, 4, 0, row, sizeof row, 4 * sizeof(float), 1, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaErrorInvalidValue,
            cudaMemcpy2DToArray(array, 0, 1, row, sizeof row, 4 * sizeof(float), 2, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaErrorInvalidPitchValue, cudaMemcpy2DToArray(array, 0, 0, row, 8, 16, 2, cudaMemcpyHostToDevice));
  cudaResourceDesc res;
  std::memset(&res, 0, sizeof res);
  res.resType = cudaResourceTypeLinear;
  cudaTextureDesc tex;
  std::memset(&tex, 0, sizeof tex);
  cudaTextureObject_t t = 0;
  EXPECT_EQ(cudaErrorInvalidValue, cudaCreateTextureObject(&t, &res, &tex, nullptr));  // no memory
  EXPECT_EQ(cudaErrorInvalidValue, cudaCreateTextureObject(&t, nullptr, &tex, nullptr));
  cudaFreeArray(array);
  cudaGetLastError();
}

}  // namespace
