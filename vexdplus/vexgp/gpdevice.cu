// Device constants, kernels and launchers of the Gaussian-process module.
#include "vexgp/gpdevice.h"

#include <algorithm>

#include "inc/vexdevutil.cuh"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"
#include "inc/vextexture_v2.h"
#include "vexgp/gpmath.cuh"

#define VEX_SRC_GPDEVICE "vexdplus/vexgp/gpdevice.cu"

namespace vexgp {

// Kernel parameters and the kernel matrices' sizes.
__constant__ double vexgp_kappers[2];
__constant__ uint64_t tgkkern_L;
__constant__ uint64_t tgkkern_M;
// Squared norms (kernel matrices) or Gram diagonals (relevance determination).
__constant__ cudaTextureObject_t vexgp_tx_norm;
__constant__ cudaTextureObject_t vexgp_ty_norm;
// Relevance determination: N, Kd, K and the stride of one candidate's
// matrix; covariates; candidates.
__constant__ uint64_t mardkern_dims[4];
__constant__ cudaTextureObject_t vexgp_tx_xdata;
__constant__ cudaTextureObject_t vexgp_tx_expn;
// Quadrature: sizes, nodes, weights, classes and means.
__constant__ uint64_t kaqquad_K;
__constant__ uint64_t kaqquad_L;
__constant__ uint64_t kaqquad_H;
__constant__ uint64_t kaqquad_HK;
__constant__ uint64_t kaqquad_HL;
__constant__ uint64_t kaqpred_L;
__constant__ uint64_t kaqpred_M;
__constant__ uint64_t kaqpred_K;
__constant__ uint64_t kaqpred_MK;
__constant__ cudaTextureObject_t vexgp_tx_uqpnodes;
__constant__ cudaTextureObject_t vexgp_tx_uqpwts;
__constant__ cudaTextureObject_t vexgp_tx_tclass;
__constant__ cudaTextureObject_t vexgp_tx_tmdata;

namespace device {

namespace {

template <typename V>
void toSymbol(const V& symbol, const V& value, int line) {
  __vexSafeCall(cudaMemcpyToSymbol(symbol, &value, sizeof(V)), VEX_SRC_GPDEVICE, line);
}

template <typename T>
__device__ __forceinline__ T fetch(cudaTextureObject_t texture, uint64_t i) {
  return vex::TextureRead<T>::fetch(texture, (int)i);
}

template <typename T>
__device__ __forceinline__ T fetch2D(cudaTextureObject_t texture, uint64_t x, uint64_t y) {
  return vex::TextureRead<T>::fetch2D(texture, (int)x, (int)y);
}

// ---- kernel matrices ----

// A distance kernel's value at the squared distance q.
template <typename T, TGKKERN_TYPE K>
__device__ __forceinline__ T distanceKernel(T q) {
  if (K == TGKKERN_CAUCHY) return (T)powi((float)(1 + q), -(int)vexgp_kappers[0]);
  if (K == TGKKERN_LAPLACIAN) return exp(-sqrt(q));
  return exp(-q);
}

// From the squared norms, q = (u + v) - 2 g carries their rounding: a few
// units in the last place of S = u + v, which for rows far from the origin
// (or from the centre), compared with their distance, is far above q's own
// last place. Where that rounding could move a kernel value by more than a
// unit in the last place of 1 (the Gaussian and Laplacian kernels, whose
// values lie in [0, 1]: the slope of the value times S), or the Cauchy
// kernel's by more than an eighth of its single precision (its relative
// slope kappa / (1 + q) times S, against 2^-27), q is formed from the rows'
// differences instead; pairs whose values are negligible, and rows near the
// origin, keep the norms' q.
template <typename T, TGKKERN_TYPE K>
__device__ __forceinline__ bool roughFromNorms(T q, T value, T S) {
  if (K == TGKKERN_CAUCHY) return vexgp_kappers[0] * S > 0x1p25 * (1 + q);
  if (K == TGKKERN_LAPLACIAN) return value * S > 2 * sqrt(q);
  return value * S > 1;
}

// What roughFromNorms needs of q and S before the value is known: exp(-q)
// S > 1 needs S > exp(q) >= 1 + q; exp(-sqrt(q)) S > 2 sqrt(q) needs S^2 >
// 4 q. Pairs that fail it (rows near the origin, pairs far apart) cost
// their value alone. A NaN q (norms beyond the double range) passes it.
template <typename T, TGKKERN_TYPE K>
__device__ __forceinline__ bool mayBeRough(T q, T S) {
  if (K == TGKKERN_CAUCHY) return !(vexgp_kappers[0] * S <= 0x1p25 * (1 + q));
  if (K == TGKKERN_LAPLACIAN) return !(4 * q >= S * S);
  return !(q >= S - 1);
}

// Beyond a sum of squared norms of 2^42 their rounding (below 2^-48 S) is no
// longer small against 1, nor the norms' q a fair place to judge a value
// from: there a pair is judged at the least squared distance that rounding
// allows.
constexpr double LOOSE_SPAN = 0x1p42;
constexpr double LOOSE_ROUNDING = 0x1p-48;

// Bounds on log2Bits(S) for the test of roughFromNorms: below `smooth` a
// pair is not rough, above `rough` it is, and between, its value decides.
// The Gaussian's exp(-q) S > 1 is log2 S > q log2(e), the Laplacian's
// exp(-r) S > 2 r (r = sqrt(q)) is log2 S > log2(2 r) + r log2(e); each
// bound is that level in the unit of log2Bits, moved by the slack of
// log2Bits (for S, and for 2 r in the Laplacian's level) and a margin far
// beyond the rounding of both sides. They hold where S is normal (and 2 r
// normal or 0, which only lowers the level). The Cauchy kernel has none
// (the compiler keeps a comparison with an infinite bound, which could
// raise a floating-point exception, so its tests are skipped by type).
// The Laplacian's r comes along, so that its value need not take the root
// again.
template <typename T>
struct RoughBounds {
  T smooth;
  T rough;
  T root;
};

template <typename T, TGKKERN_TYPE K>
__device__ __forceinline__ RoughBounds<T> roughBounds(T q) {
  constexpr T PER_LOG2E = T(1.4426950408889634 * LOG2_UNIT), ORIGIN = T(1023 * LOG2_UNIT);
  constexpr T SLACK = T((LOG2_SLACK + 0x1p-20) * LOG2_UNIT), MARGIN = T(0x1p-20 * LOG2_UNIT);
  if (K == TGKKERN_GAUSSIAN) {
    const T level = q * PER_LOG2E;
    return {level + (ORIGIN - SLACK), level + (ORIGIN + MARGIN), 0};
  }
  if (K == TGKKERN_LAPLACIAN) {
    const T r = sqrt(q), level = T(log2Bits(r + r)) + r * PER_LOG2E;
    return {level - SLACK, level + SLACK, r};
  }
  return {-T(INFINITY), T(INFINITY), 0};
}

// Value of kernel type K from the inner product g and the squared norms u, v;
// distance() gives the squared distance of the two rows from their
// differences. The distance kernels take a squared distance never below 0,
// so that their values lie in [0, 1].
template <typename T, TGKKERN_TYPE K, typename Distance>
__device__ __forceinline__ T kernelValue(T g, T u, T v, const Distance& distance) {
  if (K == TGKKERN_POLYNOMIAL) return (T)powi((float)(g + vexgp_kappers[1]), (int)vexgp_kappers[0]);
  // An inner product beyond the double range has lost its sign with the
  // terms that overflowed (Inf - Inf is NaN; a fused product can leave +Inf
  // where the terms cancel): it has no value, whichever way it was summed.
  if (K == TGKKERN_SIGMOID) return isfinite(g) ? tanh(g + vexgp_kappers[1]) : T(NAN);
  // A q that rounded below 0 gives its magnitude, within the same rounding;
  // the Laplacian kernel's slope is unbounded there, so it takes the
  // differences. A norm beyond the double range leaves q infinite where the
  // other is finite (the rows are that far apart: value 0), and NaN where
  // both are, or where their sum overflows: there only the differences know
  // the distance, and the least q is 0 (fmax drops the NaN of q - S), which
  // sends every kernel to them.
  const T S = u + v, q = vex::squaredDistance(g, u, v);
  const bool loose = S > T(LOOSE_SPAN), bracketed = K != TGKKERN_CAUCHY;
  const RoughBounds<T> bounds = roughBounds<T, K>(q);
  const T at = bracketed ? T(log2Bits(S)) : T(0);
  // Most pairs of ordinary data keep the norms' q and leave here, by one
  // branch that goes the same way for most of them: mayBeRough, which
  // about half of the Gaussian pairs pass, went the wrong way often enough
  // to cost more than their value. Where log2Bits is no bound (a subnormal
  // S) the pair is not rough anyway and keeps the norms' q, as mayBeRough
  // says; a loose S is judged below.
  if (bracketed && !loose && at < bounds.smooth)
    return K == TGKKERN_LAPLACIAN ? exp(-bounds.root) : distanceKernel<T, K>(q);
  if (!mayBeRough<T, K>(q, S)) return distanceKernel<T, K>(q);
  if (loose) {
    const T least = fmax(q - S * T(LOOSE_ROUNDING), T(0));
    return distanceKernel<T, K>(roughFromNorms<T, K>(least, distanceKernel<T, K>(least), S) ? distance() : q);
  }
  // Rough for sure: the value from the norms would only be thrown away.
  if (bracketed && at > bounds.rough) return distanceKernel<T, K>(distance());
  const T value = distanceKernel<T, K>(q);
  return roughFromNorms<T, K>(q, value, S) ? distanceKernel<T, K>(distance()) : value;
}

// |x_i - y_j|^2 from the differences of row i of x (leading dimension ldx)
// and row j of y (ldy) over d covariates, each difference scaled as scales
// says when they are given (see DifferenceScale).
template <typename T>
__device__ __forceinline__ T rowDistance(const T* x, uint64_t ldx, uint64_t i, const T* y, uint64_t ldy, uint64_t j,
                                         uint64_t d, const DifferenceScale<T>* scales = nullptr) {
  T q = 0;
  if (scales == nullptr) {
    for (uint64_t c = 0; c < d; ++c) {
      const T t = x[i + c * ldx] - y[j + c * ldy];
      q += t * t;
    }
  } else {
    for (uint64_t c = 0; c < d; ++c) {
      const T t = (x[i + c * ldx] - y[j + c * ldy]) * scales[c].shift;
      q += t * t * scales[c].weight;
    }
  }
  return q;
}

template <TGKKERN_TYPE K>
__host__ __device__ constexpr bool usesNorms() {
  return K == TGKKERN_CAUCHY || K == TGKKERN_GAUSSIAN || K == TGKKERN_LAPLACIAN;
}

// Launched with vex::laneThreads<THREADS> threads per block.
template <typename T, TGKKERN_TYPE K, bool symmetric>
__global__ void findGPKernel(T* Km, KernelRows<T> rows) {
  const uint64_t L = tgkkern_L, n = tgkkern_M;
  forEachColumnStretch<THREADS, symmetric>(L, n, [&](uint64_t j, uint64_t first, uint64_t begin, uint64_t end) {
    const T v = usesNorms<K>() ? fetch<T>(symmetric ? vexgp_tx_norm : vexgp_ty_norm, j) : T(0);
    for (uint64_t e = begin; e < end; ++e) {
      const uint64_t i = e - first;
      T* element = symmetric ? Km + i + n * j : Km + e;
      if (symmetric && usesNorms<K>() && i == j) {
        *element = 1.0;
        continue;
      }
      const T u = usesNorms<K>() ? fetch<T>(vexgp_tx_norm, i) : T(0);
      *element = kernelValue<T, K>(*element, u, v,
                                   [&] { return rowDistance(rows.x, n, i, rows.y, rows.m, j, rows.d, rows.scales); });
    }
  });
}

template <typename T>
__global__ void copyNormKernel(T* dst, const T* src, uint64_t n) {
  vex::gridStride(n, [&](uint64_t i) { dst[i] = src[i * (n + 1)]; });
}

template <typename T, TGKKERN_TYPE K>
void launchGPKernel(T* Km, const KernelRows<T>& rows, uint64_t count, bool symmetric) {
  const unsigned grid = elementGrid(count);
  if (symmetric) {
    constexpr auto kernel = findGPKernel<T, K, true>;
    VEX_LAUNCH(kernel, grid, vex::laneThreads<THREADS>)(Km, rows);
  } else {
    constexpr auto kernel = findGPKernel<T, K, false>;
    VEX_LAUNCH(kernel, grid, vex::laneThreads<THREADS>)(Km, rows);
  }
}

// ---- relevance determination ----

__device__ __forceinline__ uint64_t mardN() { return mardkern_dims[0]; }
__device__ __forceinline__ uint64_t mardKd() { return mardkern_dims[1]; }
__device__ __forceinline__ uint64_t mardK() { return mardkern_dims[2]; }
__device__ __forceinline__ uint64_t mardStride() { return mardkern_dims[3]; }

// Candidate blockIdx.y's covariates divided by the square roots of its
// scales, covariate by covariate (scaled[k N + i] for point i), and every
// point's squared norm.
template <typename T>
__global__ void findMardScaleKernel(T* scaled, T* norms) {
  const uint64_t s = blockIdx.y, N = mardN(), Kd = mardKd();
  T* own = scaled + s * N * Kd;
  vex::gridStride(N, [&](uint64_t i) {
    T norm = 0;
    for (uint64_t k = 0; k < Kd; ++k) {
      const T v = fetch2D<T>(vexgp_tx_xdata, i, k) / sqrt(fetch<T>(vexgp_tx_expn, s * Kd + k));
      own[k * N + i] = v;
      norm += v * v;
    }
    norms[s * N + i] = norm;
  });
}

// The packed kernel matrix of candidate blockIdx.y, a row of the lower
// triangle at a time (element (r, c), c <= r, at r(r+1)/2 + c): the scaled
// inner product g over the covariates, then the kernel function, with 1
// added on the diagonal (where the distance kernels are 1 by definition).
// The distances taken from differences come from the rows as given, scaled
// by the candidate's own scales, as in the kernel matrices: the scaled
// copies have rounded every value at its own size already.
template <typename T, TGKKERN_TYPE K>
__global__ void findMardKernel(T* kernels, const T* scaled, const T* norms, const T* rows,
                               const DifferenceScale<T>* scales) {
  const uint64_t s = blockIdx.y, N = mardN(), Kd = mardKd();
  const T* own = scaled + s * N * Kd;
  const T* norm = norms + s * N;
  const DifferenceScale<T>* scale = scales + s * Kd;
  T* matrix = kernels + s * mardStride();
  // Read once: on the host backend they are thread-local, and every call of
  // exp below would make the compiler read them again.
  const uint64_t rowStep = gridDim.x, lane = threadIdx.x;
  for (uint64_t r = blockIdx.x; r < N; r += rowStep) {
    T* row = matrix + r * (r + 1) / 2;
    for (uint64_t c = lane; c <= r; c += THREADS) {
      if (usesNorms<K>() && c == r) {
        row[c] = 2;
        continue;
      }
      T g = 0;
      for (uint64_t k = 0; k < Kd; ++k) g += own[k * N + r] * own[k * N + c];
      const auto distance = [&] { return rowDistance(rows, N, r, rows, N, c, Kd, scale); };
      if (usesNorms<K>()) {
        row[c] = kernelValue<T, K>(g, norm[r], norm[c], distance);
      } else {
        row[c] = (K == TGKKERN_LINEAR ? g : kernelValue<T, K>(g, 0, 0, distance)) + (c == r ? T(1) : T(0));
      }
    }
  }
}

// Column N + k of candidate blockIdx.y's matrix (order N + K, packed
// upper by columns) takes class column k in its rows 0 .. N-1: the
// factorisation of the first N rows turns it into L^-1 t_k.
template <typename T>
__global__ void findMardClassKernel(T* kernels, const T* classes) {
  const uint64_t s = blockIdx.y, N = mardN();
  T* matrix = kernels + s * mardStride();
  vex::gridStride(N * mardK(), [&](uint64_t i) {
    const uint64_t k = i / N, row = i % N;
    matrix[(N + k) * (N + k + 1) / 2 + row] = classes[i];
  });
}

// q_s = sum over k of |L^-1 t_k|^2, from the solved columns of candidate
// blockIdx.x.
template <typename T>
__global__ void findMardWeightKernel(T* forms, const T* kernels) {
  __shared__ T sum[THREADS];
  const uint64_t s = blockIdx.x, N = mardN();
  const T* matrix = kernels + s * mardStride();
  T partial = 0;
  for (uint64_t i = threadIdx.x; i < N * mardK(); i += THREADS) {
    const uint64_t k = i / N, row = i % N;
    const T z = matrix[(N + k) * (N + k + 1) / 2 + row];
    partial += z * z;
  }
  sum[threadIdx.x] = partial;
  vex::blockSum<THREADS>(sum);
  if (threadIdx.x == 0) forms[s] = sum[0];
}

template <typename T, TGKKERN_TYPE K>
void launchMardKernel(T* kernels, const T* scaled, const T* norms, const T* rows, const DifferenceScale<T>* scales,
                      dim3 grid) {
  constexpr auto kernel = findMardKernel<T, K>;
  VEX_LAUNCH(kernel, grid, THREADS)(kernels, scaled, norms, rows, scales);
}

// ---- mean quadrature and prediction ----

// Scaled sums: a sum of w_q exp(t_q) kept as (largest t so far, the sum
// divided by its exponential), so that neither the terms nor the total
// underflow, and beside it the same sum with every term times a value r_q,
// whose ratio to the first is the weighted mean of the values.
template <typename T>
struct ScaledSum {
  T top = -INFINITY;
  T sum = 0;
  T moment = 0;
  __device__ __forceinline__ void add(T w, T t, T r = 0) {
    if (t > top) {
      const T shrink = exp(top - t);
      sum = sum * shrink + w;
      moment = moment * shrink + w * r;
      top = t;
    } else {
      const T term = w * exp(t - top);
      sum += term;
      moment += term * r;
    }
  }
};

// work[n + q h] = log of the product P_nq of point n at node q, over the
// classes j other than y of Phi(u_q + (m(n, y) - m(n, j))): finite for every
// finite node and mean. Each argument is the node plus the difference of the
// two means, never a node added to a mean: the means' common part cancels
// first, so an offset shared by the row's means changes nothing their
// digits keep (u_q + m_y would round the node to the offset's last place).
template <typename T>
__global__ void findGaussianQuadKernel(T* work) {
  const uint64_t h = kaqquad_H, K = kaqquad_K;
  vex::gridStride(kaqquad_HL, [&](uint64_t e) {
    const uint64_t q = e / h, n = e % h;
    const uint64_t y = (uint64_t)tex1Dfetch<int>(vexgp_tx_tclass, (int)n);
    const T u = fetch<T>(vexgp_tx_uqpnodes, q), my = fetch2D<T>(vexgp_tx_tmdata, n, y);
    T lp = 0;
    for (uint64_t j = 0; j < K; ++j)
      if (j != y) lp += logNormalCdf(u + (my - fetch2D<T>(vexgp_tx_tmdata, n, j)));
    work[e] = lp;
  });
}

// Z_n = sum_q w_q P_nq as (log scale, scaled sum): out[n] and out[h + n].
template <typename T>
__global__ void findQuadNormaliserKernel(T* out, const T* work) {
  const uint64_t h = kaqquad_H, L = kaqquad_L;
  vex::gridStride(h, [&](uint64_t n) {
    ScaledSum<T> z;
    for (uint64_t q = 0; q < L; ++q) z.add(fetch<T>(vexgp_tx_uqpwts, q), work[n + q * h]);
    out[n] = z.top;
    out[h + n] = z.sum;
  });
}

// out[n + k h] = m_nk - E[phi(u + (m_ny - m_nk)) prod Phi] / Z_n for k != y,
// 0 for the observed class, from the log products P_nq in work. The term of
// node q is w_q P_nq times phi(x) / Phi(x) at x = u_q + (m_ny - m_nk), so the
// ratio is the mean of that ratio weighted by the terms of Z_n: it lies
// between its smallest and largest value at the nodes, however far the
// means are apart, and no product is formed again.
template <typename T>
__global__ void findMeanQuadKernel(T* out, const T* work) {
  const uint64_t h = kaqquad_H, L = kaqquad_L;
  vex::gridStride(kaqquad_HK, [&](uint64_t e) {
    const uint64_t k = e / h, n = e % h;
    const uint64_t y = (uint64_t)tex1Dfetch<int>(vexgp_tx_tclass, (int)n);
    if (k == y) {
      out[e] = 0;
      return;
    }
    const T mk = fetch2D<T>(vexgp_tx_tmdata, n, k), my = fetch2D<T>(vexgp_tx_tmdata, n, y);
    ScaledSum<T> acc;
    for (uint64_t q = 0; q < L; ++q)
      acc.add(fetch<T>(vexgp_tx_uqpwts, q), work[n + q * h], millsRatio(fetch<T>(vexgp_tx_uqpnodes, q) + (my - mk)));
    out[e] = mk - acc.moment / acc.sum;
  });
}

template <typename T>
__global__ void findPredictionQuadKernel(T* probabilities) {
  const uint64_t M = kaqpred_M, K = kaqpred_K, L = kaqpred_L;
  vex::gridStride(kaqpred_MK, [&](uint64_t e) {
    const uint64_t k = e / M, j = e % M;
    const T mk = fetch2D<T>(vexgp_tx_tmdata, j, k);
    T acc = 0;
    // As for the normalisers: the node plus the difference of two means.
    for (uint64_t q = 0; q < L; ++q) {
      const T u = fetch<T>(vexgp_tx_uqpnodes, q);
      T P = 1;
      for (uint64_t l = 0; l < K; ++l)
        if (l != k) P = P * normalCdf(u + (mk - fetch2D<T>(vexgp_tx_tmdata, j, l)));
      acc = acc + P * fetch<T>(vexgp_tx_uqpwts, q);
    }
    probabilities[e] = acc;
  });
}

}  // namespace

unsigned elementGrid(uint64_t count) {
  return (unsigned)std::max<uint64_t>(1, std::min<uint64_t>((count + THREADS - 1) / THREADS, MAX_BLOCKS));
}

void setKernelParams(const double* kappa) {
  __vexSafeCall(cudaMemcpyToSymbol(vexgp_kappers, kappa, 2 * sizeof(double)), VEX_SRC_GPDEVICE, __LINE__);
}
void setXNormTexture(cudaTextureObject_t texture) { toSymbol(vexgp_tx_norm, texture, __LINE__); }
void setYNormTexture(cudaTextureObject_t texture) { toSymbol(vexgp_ty_norm, texture, __LINE__); }

template <typename T>
void transformKernelMatrix(TGKKERN_TYPE type, T* Km, const KernelRows<T>& rows, uint64_t n, bool symmetric) {
  const uint64_t m = rows.m;
  if (type == TGKKERN_LINEAR) return;
  const uint64_t L = symmetric ? n * (n + 1) / 2 : n * m;
  toSymbol(tgkkern_L, L, __LINE__);
  toSymbol(tgkkern_M, n, __LINE__);
  switch (type) {
    case TGKKERN_POLYNOMIAL:
      launchGPKernel<T, TGKKERN_POLYNOMIAL>(Km, rows, L, symmetric);
      break;
    case TGKKERN_CAUCHY:
      launchGPKernel<T, TGKKERN_CAUCHY>(Km, rows, L, symmetric);
      break;
    case TGKKERN_GAUSSIAN:
      launchGPKernel<T, TGKKERN_GAUSSIAN>(Km, rows, L, symmetric);
      break;
    case TGKKERN_LAPLACIAN:
      launchGPKernel<T, TGKKERN_LAPLACIAN>(Km, rows, L, symmetric);
      break;
    case TGKKERN_SIGMOID:
      launchGPKernel<T, TGKKERN_SIGMOID>(Km, rows, L, symmetric);
      break;
    default:
      return;
  }
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

template <typename T>
void copyNorm(T* dst, const T* src, uint64_t n) {
  constexpr auto kernel = copyNormKernel<T>;
  VEX_LAUNCH(kernel, elementGrid(n), THREADS)(dst, src, n);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

void setMardDims(uint64_t N, uint64_t Kd, uint64_t K, uint64_t stride) {
  const uint64_t dims[4] = {N, Kd, K, stride};
  __vexSafeCall(cudaMemcpyToSymbol(mardkern_dims, dims, sizeof dims), VEX_SRC_GPDEVICE, __LINE__);
}

void setMardTextures(cudaTextureObject_t covariates, cudaTextureObject_t candidates) {
  toSymbol(vexgp_tx_xdata, covariates, __LINE__);
  toSymbol(vexgp_tx_expn, candidates, __LINE__);
}

template <typename T>
void mardScale(T* scaled, T* norms, uint64_t N, uint64_t count) {
  constexpr auto kernel = findMardScaleKernel<T>;
  VEX_LAUNCH(kernel, dim3(elementGrid(N), (unsigned)count, 1), THREADS)(scaled, norms);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

template <typename T>
void mardKernel(TGKKERN_TYPE type, T* kernels, const T* scaled, const T* norms, const T* rows,
                const DifferenceScale<T>* scales, uint64_t N, uint64_t count) {
  const dim3 grid((unsigned)std::min<uint64_t>(N, MAX_BLOCKS), (unsigned)count, 1);
  switch (type) {
    case TGKKERN_LINEAR:
      launchMardKernel<T, TGKKERN_LINEAR>(kernels, scaled, norms, rows, scales, grid);
      break;
    case TGKKERN_POLYNOMIAL:
      launchMardKernel<T, TGKKERN_POLYNOMIAL>(kernels, scaled, norms, rows, scales, grid);
      break;
    case TGKKERN_CAUCHY:
      launchMardKernel<T, TGKKERN_CAUCHY>(kernels, scaled, norms, rows, scales, grid);
      break;
    case TGKKERN_GAUSSIAN:
      launchMardKernel<T, TGKKERN_GAUSSIAN>(kernels, scaled, norms, rows, scales, grid);
      break;
    case TGKKERN_LAPLACIAN:
      launchMardKernel<T, TGKKERN_LAPLACIAN>(kernels, scaled, norms, rows, scales, grid);
      break;
    case TGKKERN_SIGMOID:
      launchMardKernel<T, TGKKERN_SIGMOID>(kernels, scaled, norms, rows, scales, grid);
      break;
    default:
      return;
  }
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

template <typename T>
void mardClasses(T* kernels, const T* classes, uint64_t NK, uint64_t count) {
  constexpr auto kernel = findMardClassKernel<T>;
  VEX_LAUNCH(kernel, dim3(elementGrid(NK), (unsigned)count, 1), THREADS)(kernels, classes);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

template <typename T>
void mardWeight(T* forms, const T* kernels, uint64_t count) {
  constexpr auto kernel = findMardWeightKernel<T>;
  VEX_LAUNCH(kernel, (unsigned)count, THREADS)(forms, kernels);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

void setQuadSizes(uint64_t K, uint64_t L) {
  toSymbol(kaqquad_K, K, __LINE__);
  toSymbol(kaqquad_L, L, __LINE__);
}

void setQuadChunk(uint64_t h, uint64_t K, uint64_t L) {
  toSymbol(kaqquad_H, h, __LINE__);
  toSymbol(kaqquad_HK, h * K, __LINE__);
  toSymbol(kaqquad_HL, h * L, __LINE__);
}

void setQuadTextures(cudaTextureObject_t nodes, cudaTextureObject_t weights) {
  toSymbol(vexgp_tx_uqpnodes, nodes, __LINE__);
  toSymbol(vexgp_tx_uqpwts, weights, __LINE__);
}

void setQuadClassTexture(cudaTextureObject_t classes) { toSymbol(vexgp_tx_tclass, classes, __LINE__); }

void setMeanTexture(cudaTextureObject_t means) { toSymbol(vexgp_tx_tmdata, means, __LINE__); }

template <typename T>
void quadLogProducts(T* work, uint64_t h, uint64_t L) {
  constexpr auto kernel = findGaussianQuadKernel<T>;
  VEX_LAUNCH(kernel, elementGrid(h * L), THREADS)(work);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

template <typename T>
void quadNormalisers(T* out, const T* work, uint64_t h) {
  constexpr auto kernel = findQuadNormaliserKernel<T>;
  VEX_LAUNCH(kernel, elementGrid(h), THREADS)(out, work);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

template <typename T>
void quadMeans(T* out, const T* work, uint64_t h, uint64_t K) {
  constexpr auto kernel = findMeanQuadKernel<T>;
  VEX_LAUNCH(kernel, elementGrid(h * K), THREADS)(out, work);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

void setPredictSizes(uint64_t M, uint64_t K, uint64_t L) {
  toSymbol(kaqpred_M, M, __LINE__);
  toSymbol(kaqpred_K, K, __LINE__);
  toSymbol(kaqpred_MK, M * K, __LINE__);
  toSymbol(kaqpred_L, L, __LINE__);
}

template <typename T>
void predictionQuad(T* probabilities, uint64_t MK) {
  constexpr auto kernel = findPredictionQuadKernel<T>;
  VEX_LAUNCH(kernel, elementGrid(MK), THREADS)(probabilities);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_GPDEVICE, __LINE__);
}

template void transformKernelMatrix<double>(TGKKERN_TYPE, double*, const KernelRows<double>&, uint64_t, bool);
template void copyNorm<double>(double*, const double*, uint64_t);
template void mardScale<double>(double*, double*, uint64_t, uint64_t);
template void mardKernel<double>(TGKKERN_TYPE, double*, const double*, const double*, const double*,
                                 const DifferenceScale<double>*, uint64_t, uint64_t);
template void mardClasses<double>(double*, const double*, uint64_t, uint64_t);
template void mardWeight<double>(double*, const double*, uint64_t);
template void quadLogProducts<double>(double*, uint64_t, uint64_t);
template void quadNormalisers<double>(double*, const double*, uint64_t);
template void quadMeans<double>(double*, const double*, uint64_t, uint64_t);
template void predictionQuad<double>(double*, uint64_t);

}  // namespace device
}  // namespace vexgp
