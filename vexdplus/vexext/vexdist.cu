// Distance kernels and the block schedule of the distance matrix.
#include <cmath>
#include <cstring>

#include "vexext/vexdist.h"
#include "inc/vexlaunch.h"

namespace vexdist {

namespace {

const char* const METRIC_NAMES[] = {"euclidean", "maximum", "manhattan", "canberra", "binary", "minkowski"};

// Smallest positive subnormal float: sums and differences at or below it
// count as zero for the Canberra metric.
constexpr float TINY = 1.40129846e-45f;

template <typename T>
__device__ __forceinline__ bool isNaN(T v) {
  return v != v;
}

template <typename T>
__device__ __forceinline__ bool isInf(T v) {
  return fabsf(v) == INFINITY;
}

}  // namespace

int32_t metricCode(const char* name) {
  if (name == nullptr) return 0;
  for (int32_t c = 0; c < int32_t(sizeof METRIC_NAMES / sizeof METRIC_NAMES[0]); ++c)
    if (std::strcmp(name, METRIC_NAMES[c]) == 0) return c + 1;
  return 0;
}

// Distance between observation i of block a and observation j of block b.
// Components with a missing value are skipped; sums are rescaled to all m
// components. The maximum has no such scale, and "binary" is the proportion
// of mismatches among the components where either value is non-zero (0 when
// there is none), NaN only when no component is usable.
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ T pairDistance(cudaTextureObject_t a, unsigned i, cudaTextureObject_t b, unsigned j,
                                          unsigned long long m, T p) {
  T acc = 0;
  unsigned long long count = 0;
  unsigned long long usable = 0;
  // Coordinates convert from int: m and the block positions are int-sized,
  // and int converts to float in one instruction.
  const float xa = float(int(i)), xb = float(int(j));
  for (unsigned long long k = 0; k < m; ++k) {
    const float yk = float(int(k));
    T const x = tex2D<T>(a, xa, yk);
    T const y = tex2D<T>(b, xb, yk);
    // A missing value makes the difference NaN, so the metrics built on the
    // difference alone need no separate test.
    if constexpr (K == VEXDIST_EUCLIDEAN) {
      T const diff = x - y;
      if (!isNaN(diff)) {
        // Contracted to a fused multiply-add on the GPU; on the host a
        // library fmaf call would cost more than the rest of the step.
        acc += diff * diff;
        ++count;
      }
    } else if constexpr (K == VEXDIST_MAXIMUM) {
      T const dev = fabsf(x - y);
      if (!isNaN(dev)) {
        if (dev > acc) acc = dev;
        ++count;
      }
    } else if constexpr (K == VEXDIST_MANHATTAN) {
      T const dev = fabsf(x - y);
      if (!isNaN(dev)) {
        acc += dev;
        ++count;
      }
    } else if constexpr (K == VEXDIST_CANBERRA) {
      if (isNaN(x) || isNaN(y)) continue;
      T const sum = fabsf(x) + fabsf(y);
      T const diff = fabsf(x - y);
      if (sum <= TINY && diff <= TINY) continue;
      T const q = diff / sum;
      if (!isNaN(q)) {
        acc += q;
        ++count;
      } else if (isInf(diff) && diff == sum) {
        acc += 1;
        ++count;
      }
    } else if constexpr (K == VEXDIST_BINARY) {
      if (isNaN(x) || isNaN(y)) continue;
      if (isInf(x) || isInf(y)) continue;
      ++usable;
      if (x == 0 && y == 0) continue;
      ++count;
      if (x == 0 || y == 0) acc += 1;
    } else {
      T const dev = fabsf(x - y);
      if (!isNaN(dev)) {
        acc += exp2f(p * __log2f(dev));
        ++count;
      }
    }
  }
  if constexpr (K == VEXDIST_BINARY) {
    if (usable == 0) return NAN;
    return count == 0 ? T(0) : acc / T(count);
  } else if constexpr (K == VEXDIST_MAXIMUM) {
    return count == 0 ? T(NAN) : acc;
  } else {
    if (count != m) acc *= T(m) / T(count);
    if constexpr (K == VEXDIST_EUCLIDEAN) return sqrtf(acc);
    if constexpr (K == VEXDIST_MINKOWSKI) return exp2f(__log2f(acc) * (T(1) / p));
    return acc;
  }
}

// One thread per pair (i of block a, j of block b); on a diagonal block only
// the pairs i < j of block a.
template <typename T, VEXDIST_TYPE K>
__global__ void distanceKernel(cudaTextureObject_t a, cudaTextureObject_t b, T* out, unsigned long long m,
                               unsigned long long rows, bool offDiagonal, T p) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned j = blockIdx.y * blockDim.y + threadIdx.y;
  if (j >= rows || (!offDiagonal && i >= j)) return;
  out[size_t(i) * DIST_BLOCK + j] = pairDistance<T, K>(a, i, offDiagonal ? b : a, j, m, p);
}

// Each metric's kernel is launched by a constant name, so the host backend
// can inline it into its loop over the threads of a block.
template <typename T>
void VEXDist<T>::invokeKernel(vex::ArrayTexture<T>& a, vex::ArrayTexture<T>& b, vex::DeviceVector<T>& out, size_t rows,
                              bool offDiagonal) {
  switch (type) {
#define VEXDIST_LAUNCH(K)                                                                             \
  case K: {                                                                                           \
    constexpr auto kernel = distanceKernel<T, K>;                                                     \
    VEX_LAUNCH(kernel, gridSize, blockSize)(a.texture, b.texture, out.data, m, rows, offDiagonal, p); \
    return;                                                                                           \
  }
    VEXDIST_LAUNCH(VEXDIST_EUCLIDEAN)
    VEXDIST_LAUNCH(VEXDIST_MAXIMUM)
    VEXDIST_LAUNCH(VEXDIST_MANHATTAN)
    VEXDIST_LAUNCH(VEXDIST_CANBERRA)
    VEXDIST_LAUNCH(VEXDIST_BINARY)
    VEXDIST_LAUNCH(VEXDIST_MINKOWSKI)
#undef VEXDIST_LAUNCH
    default:
      return;
  }
}

template <typename T>
void VEXDist<T>::loadBlock(vex::Array2D<T>& array, size_t row, size_t rows) {
  __vexSafeCall(
      cudaMemcpy2DToArray(array.array, 0, 0, x.data + row, n * sizeof(T), rows * sizeof(T), m, cudaMemcpyHostToDevice),
      __FILE__, __LINE__);
}

template <typename T>
void VEXDist<T>::copyDataBlock(vex::HVector<T>& d, vex::DeviceVector<T>& out, size_t rowA, size_t rowB, size_t count) {
  // For a fixed first observation the packed order runs over consecutive
  // second observations, so each row of the result block is one copy.
  auto packed = [this](size_t r, size_t s) { return r * n - r * (r + 1) / 2 + (s - r - 1); };
  if (rowA != rowB) {
    for (size_t a = 0; a < DIST_BLOCK; ++a) d.copy(out, packed(rowA + a, rowB), a * DIST_BLOCK, count);
  } else {
    for (size_t a = 0; a + 1 < count; ++a)
      d.copy(out, packed(rowA + a, rowA + a + 1), a * DIST_BLOCK + a + 1, count - 1 - a);
  }
}

template <typename T>
void VEXDist<T>::find(vex::HVector<T>& d) {
  vex::Array2D<T> arrayA(DIST_BLOCK, m);
  vex::Array2D<T> arrayB(DIST_BLOCK, m);
  vex::ArrayTexture<T> textureA(arrayA);
  vex::ArrayTexture<T> textureB(arrayB);
  vex::DeviceVector<T> out(DIST_BLOCK * DIST_BLOCK);
  for (size_t i = 0; i < n; i += DIST_BLOCK) {
    const size_t rowsA = n - i < DIST_BLOCK ? n - i : DIST_BLOCK;
    loadBlock(arrayA, i, rowsA);
    invokeKernel(textureA, textureB, out, rowsA, false);
    __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
    copyDataBlock(d, out, i, i, rowsA);
    for (size_t j = i + DIST_BLOCK; j < n; j += DIST_BLOCK) {
      const size_t rowsB = n - j < DIST_BLOCK ? n - j : DIST_BLOCK;
      loadBlock(arrayB, j, rowsB);
      invokeKernel(textureA, textureB, out, rowsB, true);
      __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
      copyDataBlock(d, out, i, j, rowsB);
      vex::checkUserInterrupt();
    }
  }
}

template class VEXDist<float>;

}  // namespace vexdist
