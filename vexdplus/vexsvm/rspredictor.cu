// Device kernels of prediction: the kernel values of a batch, the decision
// values of every function from them, and the feature re-layout of a batch.
// They are element-wise and run as lanes (vex::laneThreads), so that a small
// batch costs the host backend a loop over its elements, not a call per
// thread of the block.
#include "vexsvm/rspredictor.h"

#include <algorithm>

#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

namespace vexsvm {

namespace {

constexpr unsigned int PREDICT_THREADS = 128;
constexpr unsigned long KERNEL_ITEMS = 4 * PREDICT_THREADS;  // kernel values per block, at least
constexpr unsigned int PAIR_TILE = 32;
constexpr unsigned int ROW_GROUP = 4;
const char* const SOURCE = "vexdplus/vexsvm/rspredictor.cu";

}  // namespace

// Row y of the products: inner products with every support vector, become
// kernel values in place.
template <typename T, int K>
__global__ void kernelValueKernel(T* products, unsigned long pitch, unsigned long svCount, const T* sampleNorms,
                                  const T* svNorms, T gamma, T coef0, unsigned int degree) {
  const unsigned int y = blockIdx.y;
  T* row = products + y * pitch;
  const T normY = K == vex::KERNEL_RADIAL ? sampleNorms[y] : T(0);
  vex::gridStrideLanes<PREDICT_THREADS>(svCount, [&](unsigned long s) {
    row[s] = vex::kernelValue<K, T>(row[s], normY, K == vex::KERNEL_RADIAL ? svNorms[s] : T(0), gamma, coef0, degree);
  });
}

// Function (a, b) of the tile of columns tb, for G rows from kv on, for
// every a of the tile of rows ta: a lane per b. Each sum runs over the
// function's vectors in order.
template <unsigned int G, typename T>
__device__ __forceinline__ void pairTile(T* values, unsigned long ld, const T* kv, unsigned long pitch,
                                         const DecisionLayout<T>& layout, unsigned long ta, unsigned long tb) {
  const unsigned long k = layout.classes;
  const unsigned long lead = layout.lead;
  const unsigned long aEnd = (ta + 1) * PAIR_TILE < k ? (ta + 1) * PAIR_TILE : k;
  for (unsigned long a = ta * PAIR_TILE; a < aEnd; ++a) {
    // Function (a, b) is number rowStart + b (the sum wraps below zero and
    // back).
    const unsigned long rowStart = a * (2 * k - a - 1) / 2 - a - 1;
    const unsigned long startA = layout.starts[a];
    const unsigned long sizeA = layout.sizes[a];
    const T* columnA = layout.coefficients + startA * lead - 1;
    for (unsigned int lane = vex::laneFirst(); lane < vex::laneEnd<PAIR_TILE>(); ++lane) {
      const unsigned long b = tb * PAIR_TILE + lane;
      if (b <= a || b >= k) continue;
      T sum[G];
      VEX_UNROLL
      for (unsigned int r = 0; r < G; ++r) sum[r] = T(0);
      const T* c = columnA + b;
      for (unsigned long t = 0; t < sizeA; ++t, c += lead) {
        VEX_UNROLL
        for (unsigned int r = 0; r < G; ++r) sum[r] += *c * kv[r * pitch + startA + t];
      }
      const unsigned long startB = layout.starts[b];
      const unsigned long sizeB = layout.sizes[b];
      c = layout.coefficients + startB * lead + a;
      for (unsigned long t = 0; t < sizeB; ++t, c += lead) {
        VEX_UNROLL
        for (unsigned int r = 0; r < G; ++r) sum[r] += *c * kv[r * pitch + startB + t];
      }
      T* out = values + (rowStart + b) * ld;
      const T rho = layout.rhos[rowStart + b];
      VEX_UNROLL
      for (unsigned int r = 0; r < G; ++r) out[r] = sum[r] - rho;
    }
  }
}

// The pairs of classes (a, b), a < b, in square tiles of PAIR_TILE x
// PAIR_TILE: a tile reads a block of each coefficient column it uses, which
// neighbouring lanes and rows share, however many classes there are (column
// a of a class's vectors lies a row of lead values apart per b). Each lane
// sums its function for a group of up to ROW_GROUP rows at once, so the
// coefficients are read once per group.
template <typename T>
__global__ void decisionValueKernel(T* values, unsigned long ld, const T* kernelValues, unsigned long pitch,
                                    unsigned int rows, DecisionLayout<T> layout) {
  const unsigned long tiles = (layout.classes + PAIR_TILE - 1) / PAIR_TILE;
  const unsigned int y0 = blockIdx.y * ROW_GROUP;
  const T* kv = kernelValues + (unsigned long)y0 * pitch;
  T* out = values + y0;
  for (unsigned long tile = blockIdx.x; tile < tiles * tiles; tile += gridDim.x) {
    const unsigned long ta = tile / tiles;
    const unsigned long tb = tile % tiles;
    if (tb < ta) continue;
    switch (rows - y0 < ROW_GROUP ? rows - y0 : ROW_GROUP) {
      case 1:
        pairTile<1>(out, ld, kv, pitch, layout, ta, tb);
        break;
      case 2:
        pairTile<2>(out, ld, kv, pitch, layout, ta, tb);
        break;
      case 3:
        pairTile<3>(out, ld, kv, pitch, layout, ta, tb);
        break;
      default:
        pairTile<ROW_GROUP>(out, ld, kv, pitch, layout, ta, tb);
    }
  }
}

template <typename T>
__global__ void alignFeaturesKernel(T* dst, const T* src, unsigned long rows, unsigned long from, unsigned long to) {
  vex::gridStrideLanesByRow<PREDICT_THREADS>(rows * to, to, [&](unsigned long e, unsigned long r) {
    const unsigned long j = e - r * to;
    dst[e] = j < from ? src[r * from + j] : T(0);
  });
}

namespace predict {

namespace {
void synchronize(int line) { __vexSafeCall(cudaDeviceSynchronize(), SOURCE, line); }
}  // namespace

template <typename T>
void kernelValues(int kernel, unsigned int rows, T* products, unsigned long pitch, unsigned long svCount,
                  const T* sampleNorms, const T* svNorms, T gamma, T coef0, T degree) {
  if (rows == 0 || svCount == 0 || kernel == SVM_KERNEL_LINEAR) return;
  const dim3 grid((unsigned int)std::min<unsigned long>((svCount + KERNEL_ITEMS - 1) / KERNEL_ITEMS, 64), rows);
  const unsigned int e = (unsigned int)degree;
  switch (kernel) {
#define VEX_PREDICT_KERNEL_LAUNCH(K)                                   \
  case K: {                                                            \
    constexpr auto k = kernelValueKernel<T, K>;                        \
    VEX_LAUNCH(k, grid, vex::laneThreads<PREDICT_THREADS>)             \
    (products, pitch, svCount, sampleNorms, svNorms, gamma, coef0, e); \
    break;                                                             \
  }
    VEX_PREDICT_KERNEL_LAUNCH(SVM_KERNEL_POLYNOMIAL)
    VEX_PREDICT_KERNEL_LAUNCH(SVM_KERNEL_RADIAL)
    VEX_PREDICT_KERNEL_LAUNCH(SVM_KERNEL_SIGMOID)
#undef VEX_PREDICT_KERNEL_LAUNCH
    default:
      return;
  }
  __vexSafeCall(cudaGetLastError(), SOURCE, __LINE__);
  synchronize(__LINE__);
}

template <typename T>
void decisionValues(unsigned int rows, T* values, unsigned long ld, const T* kernelValues, unsigned long pitch,
                    const DecisionLayout<T>& layout) {
  if (rows == 0 || layout.classes < 2) return;
  const unsigned long tiles = (layout.classes + PAIR_TILE - 1) / PAIR_TILE;
  const dim3 grid((unsigned int)std::min<unsigned long>(tiles * tiles, 4096), (rows + ROW_GROUP - 1) / ROW_GROUP);
  constexpr auto k = decisionValueKernel<T>;
  VEX_LAUNCH(k, grid, vex::laneThreads<PAIR_TILE>)(values, ld, kernelValues, pitch, rows, layout);
  __vexSafeCall(cudaGetLastError(), SOURCE, __LINE__);
  synchronize(__LINE__);
}

template <typename T>
void alignFeatures(T* dst, const T* src, unsigned long rows, unsigned long from, unsigned long to) {
  const unsigned long total = rows * to;
  if (total == 0) return;
  unsigned long blocks = (total + PREDICT_THREADS - 1) / PREDICT_THREADS;
  if (blocks > 1024) blocks = 1024;
  auto k = alignFeaturesKernel<T>;
  VEX_LAUNCH(k, (unsigned int)blocks, vex::laneThreads<PREDICT_THREADS>)(dst, src, rows, from, to);
  __vexSafeCall(cudaGetLastError(), "vexdplus/vexsvm/rspredictor.cu", __LINE__);
  synchronize(__LINE__);
}

template void kernelValues<double>(int, unsigned int, double*, unsigned long, unsigned long, const double*,
                                   const double*, double, double, double);
template void decisionValues<double>(unsigned int, double*, unsigned long, const double*, unsigned long,
                                     const DecisionLayout<double>&);
template void alignFeatures<double>(double*, const double*, unsigned long, unsigned long, unsigned long);

}  // namespace predict
}  // namespace vexsvm
