// Launchers and device constants of the Gaussian-process kernels. All GPU
// code of the module lives in one translation unit (gpdevice.cu) because its
// kernels share device constants (the kernel parameters, the norm texture),
// and device code is compiled without relocatable linking. Every launcher
// returns once the kernel is queued; callers synchronise.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

// Kernel function codes.
enum TGKKERN_TYPE : int32_t {
  TGKKERN_LINEAR = 1,
  TGKKERN_POLYNOMIAL = 2,
  TGKKERN_CAUCHY = 3,
  TGKKERN_GAUSSIAN = 4,
  TGKKERN_LAPLACIAN = 5,
  TGKKERN_SIGMOID = 6,
};

namespace vexgp {
namespace device {

// Threads per block of every kernel of the module, and the grid cap of the
// element-wise ones.
constexpr unsigned THREADS = 128;
constexpr unsigned MAX_BLOCKS = 1024;

// min(ceil(count / THREADS), MAX_BLOCKS), at least 1.
unsigned elementGrid(uint64_t count);

// Kernel parameters (degree or exponent, offset).
void setKernelParams(const double* kappa);
void setXNormTexture(cudaTextureObject_t texture);
void setYNormTexture(cudaTextureObject_t texture);

// How a covariate's difference x - y of two rows becomes its share
// (x - y)^2 / s of their squared distance under the scale s: t = (x - y)
// shift, then t t weight, with s = m 4^h (1 <= m < 4), shift = 2^-h and
// weight = 1 / m. t is exact and within a factor 2 of the share's square
// root, so neither t t nor the share leaves the double range unless the
// share itself does, for every scale a double holds (subnormal ones
// included), and where nothing leaves it the share rounds exactly as
// fl(fl((x - y)^2) fl(1 / s)).
template <typename T>
struct DifferenceScale {
  T shift;
  T weight;
};

// The rows of a kernel matrix on the device as the distances are taken from
// them, before any scaling: x (n x d, leading dimension n) and y (m x d,
// leading dimension m; x itself, m = n, in the symmetric form), and the
// scale of each covariate's difference (null: no scaling).
template <typename T>
struct KernelRows {
  const T* x;
  const T* y;
  uint64_t m;
  uint64_t d;
  const DifferenceScale<T>* scales;
};

// Kernel matrices. Symmetric: the upper triangle of the n x n Gram matrix in
// K; general: all n x m elements (leading dimension n). Nothing for the
// linear type. The distance kernels read the rows for pairs whose value the
// rounding of the squared norms could move visibly.
template <typename T>
void transformKernelMatrix(TGKKERN_TYPE type, T* K, const KernelRows<T>& rows, uint64_t n, bool symmetric);
// dst[i] = src[i (n + 1)], the diagonal of the n x n matrix src.
template <typename T>
void copyNorm(T* dst, const T* src, uint64_t n);

// Relevance determination: dimensions, covariate and candidate textures, and
// the steps of one batch of count candidates. Candidate s's matrix, of order
// N + K and packed upper by columns, starts at s * stride: its first
// N (N + 1) / 2 elements are the kernel matrix, its last K columns the class
// columns.
void setMardDims(uint64_t N, uint64_t Kd, uint64_t K, uint64_t stride);
void setMardTextures(cudaTextureObject_t covariates, cudaTextureObject_t candidates);
// Every candidate's covariates divided by the square roots of its scales
// (scaled: N x Kd per candidate, column-major) and their squared norms (N
// per candidate).
template <typename T>
void mardScale(T* scaled, T* norms, uint64_t N, uint64_t count);
// Every candidate's packed kernel matrix from its scaled covariates; the
// distance kernels take the squared distances that the norms leave rough
// from the differences of rows (N x Kd, as given), under candidate s's
// scales at scales + s Kd.
template <typename T>
void mardKernel(TGKKERN_TYPE type, T* kernels, const T* scaled, const T* norms, const T* rows,
                const DifferenceScale<T>* scales, uint64_t N, uint64_t count);
// Copies the N x K class columns into every candidate's last K columns.
template <typename T>
void mardClasses(T* kernels, const T* classes, uint64_t NK, uint64_t count);
// forms[s] = the sum of squares of candidate s's last K columns (rows
// 0 .. N-1).
template <typename T>
void mardWeight(T* forms, const T* kernels, uint64_t count);

// Mean quadrature of one chunk of h points.
void setQuadSizes(uint64_t K, uint64_t L);
void setQuadChunk(uint64_t h, uint64_t K, uint64_t L);
void setQuadTextures(cudaTextureObject_t nodes, cudaTextureObject_t weights);
void setQuadClassTexture(cudaTextureObject_t classes);
// The latent means (2-D: point, class) of the quadrature and of prediction.
void setMeanTexture(cudaTextureObject_t means);
template <typename T>
void quadLogProducts(T* work, uint64_t h, uint64_t L);
// Z_n of the chunk as its log scale (out[n]) and scaled sum (out[h + n]).
template <typename T>
void quadNormalisers(T* out, const T* work, uint64_t h);
// The expectations of the chunk (out: h x K) from its log products.
template <typename T>
void quadMeans(T* out, const T* work, uint64_t h, uint64_t K);

// Prediction.
void setPredictSizes(uint64_t M, uint64_t K, uint64_t L);
template <typename T>
void predictionQuad(T* probabilities, uint64_t MK);

}  // namespace device
}  // namespace vexgp
