// Random-number kernels and the context that launches them. Every drawing
// kernel runs 32 blocks of 32 threads: thread t loads state t, draws the
// elements t, t + 1024, ... in order and stores the state back, so element i
// always comes from state i mod 1024.
#include "inc/vexrand.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "inc/vexlaunch.h"

namespace vexrand {

namespace {

const unsigned GRID = 32;
const unsigned BLOCK = 32;

template <typename T>
__device__ __forceinline__ T power(T u, T e);
template <>
__device__ __forceinline__ float power<float>(float u, float e) {
  return powf(u, e);
}
template <>
__device__ __forceinline__ double power<double>(double u, double e) {
  return pow(u, e);
}

template <typename T>
__device__ __forceinline__ T notANumber();
template <>
__device__ __forceinline__ float notANumber<float>() {
  return __int_as_float(0x7fc00000);
}
template <>
__device__ __forceinline__ double notANumber<double>() {
  return __longlong_as_double(0x7ff8000000000000LL);
}

// Gamma variate of shape s >= 1 and scale 1 by the Marsaglia-Tsang method,
// in the element type; only the acceptance tests are evaluated in double.
template <typename T>
__device__ T rngGammaMT(curandStateXORWOW* state, T s) {
  if (s != s) return s;  // a NaN shape would never be accepted
  const T d = s - T(1) / T(3);
  const T c = (T(1) / T(3)) / sqrt(d);
  for (;;) {
    T x, v;
    do {
      x = rngNormal<T>(state);
      v = T(1) + c * x;
    } while (v <= T(0));
    v = v * v * v;
    const T u = rngUniform<T>(state);
    const double x2 = (double)x * (double)x;
    if ((double)u <= 1.0 - 0.0331 * x2 * x2) return d * v;
    if (log((double)u) <= 0.5 * x2 + (double)d * (1.0 - (double)v + log((double)v))) return d * v;
  }
}

// Gamma variate of any positive shape; shapes below 1 are raised by one and
// scaled back by u0^(1/s). A shape that is not positive gives NaN.
template <typename T>
__device__ T rngGamma(curandStateXORWOW* state, T s) {
  if (!(s > T(0))) return notANumber<T>();
  if (s >= T(1)) return rngGammaMT<T>(state, s);
  const T u0 = rngUniform<T>(state);
  return rngGammaMT<T>(state, s + T(1)) * power<T>(u0, T(1) / s);
}

template <typename T>
__device__ T rngChiSq(curandStateXORWOW* state, T k) {
  const T h = k * T(0.5);
  if (!(h >= T(0))) return notANumber<T>();
  if (h >= T(1)) {
    const T g = rngGammaMT<T>(state, h);
    return g + g;
  }
  const T u0 = rngUniform<T>(state);
  const T g = rngGammaMT<T>(state, h + T(1));
  return (g + g) * power<T>(u0, T(1) / h);
}

}  // namespace

__global__ void rngInitKernel(curandStateXORWOW* states, unsigned long long seed, unsigned long long offset) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  curand_init(seed, t, offset, states + t);
}

template <typename T, int KIND>
__global__ void rngGenericKernel(curandStateXORWOW* states, T* out, unsigned n) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned stride = gridDim.x * blockDim.x;
  curandStateXORWOW state = states[t];
  for (unsigned long long i = t; i < n; i += stride)
    out[i] = KIND == RNDIST_UNIFORM ? rngUniform<T>(&state) : rngNormal<T>(&state);
  states[t] = state;
}

template <typename T, int KIND>
__global__ void rngGenericKernelEx(curandStateXORWOW* states, T* out, unsigned n, T a, T b) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned stride = gridDim.x * blockDim.x;
  curandStateXORWOW state = states[t];
  for (unsigned long long i = t; i < n; i += stride) {
    T value;
    if (KIND == RNDIST_UNIFORM) {
      value = rngUniform<T>(&state, a, b);
    } else if (KIND == RNDIST_NORMAL) {
      value = rngNormal<T>(&state, a, b);
    } else if (KIND == RNDIST_LOGNORMAL) {
      value = rngLogNormal<T>(&state, a, b);
    } else if (KIND == RNDIST_GAMMA) {
      value = rngGammaMT<T>(&state, a) / b;
    } else {
      const T u0 = rngUniform<T>(&state);
      value = (rngGammaMT<T>(&state, a + T(1)) / b) * power<T>(u0, T(1) / a);
    }
    out[i] = value;
  }
  states[t] = state;
}

// FULL: df holds one entry per output element; otherwise df[i mod dfLength].
template <typename T, bool FULL>
__global__ void rngChiSqKernel(curandStateXORWOW* states, T* out, unsigned n, const T* __restrict__ df,
                               unsigned dfLength) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned stride = gridDim.x * blockDim.x;
  curandStateXORWOW state = states[t];
  for (unsigned long long i = t; i < n; i += stride)
    out[i] = rngChiSq<T>(&state, __ldg(df + (FULL ? i : i % dfLength)));
  states[t] = state;
}

// Element i gets a gamma variate of shape shapes[i mod k]: on a column-major
// k x m matrix, row i of every column has shape shapes[i].
template <typename T>
__global__ void rngDirichletKernel(curandStateXORWOW* states, T* out, unsigned n, const T* __restrict__ shapes,
                                   unsigned k) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned stride = gridDim.x * blockDim.x;
  curandStateXORWOW state = states[t];
  for (unsigned long long i = t; i < n; i += stride) out[i] = rngGamma<T>(&state, __ldg(shapes + i % k));
  states[t] = state;
}

// ---- status check ----

namespace {

const char* randStatusText(curandStatus_t status) {
  switch (static_cast<int>(status)) {
    case 100:
      return "runtime version mismatch";
    case 101:
      return "generator not initialized";
    case 102:
      return "memory allocation failed";
    case 103:
      return "incorrect generator type";
    case 104:
      return "argument out of range";
    case 105:
      return "requested length not multiple of dimension";
    case 106:
      return "double precision hardware required";
    case 201:
      return "kernel launch failure";
    case 202:
      return "pre-existing failure on library entry";
    case 203:
      return "runtime initialization failed";
    case 204:
      return "GPU architecture does not support requested feature";
    case 999:
      return "internal error";
    default:
      return "unknown";
  }
}

}  // namespace

void safeRandCall(curandStatus_t status, const char* file, int line) {
  if (status == CURAND_STATUS_SUCCESS) return;
  char message[vex::MESSAGE_SIZE];
  std::snprintf(message, sizeof message, "CURAND runtime error - %s\n", randStatusText(status));
  throw vex::RuntimeException(message, file, line);
}

// ---- RngContext ----

template <typename T>
RngContext<T>::RngContext(unsigned long long seed, unsigned long long offset)
    : stateVector(GRID * BLOCK), offset(offset), grid(GRID), block(BLOCK), stateCount(GRID * BLOCK) {
  setSeed(seed);
}

template <typename T>
void RngContext<T>::wait(int line) const {
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_VEXRAND, line);
}

template <typename T>
void RngContext<T>::setSeed(unsigned long long seed) {
  if (seed == 0) seed = (unsigned long long)std::rand();
  VEX_LAUNCH(rngInitKernel, grid, block)(stateVector.data, seed, offset);
  wait(840);
}

template <typename T>
void RngContext<T>::asyncGenerateUniform(const vex::DeviceVector<T>& v, T lo, T hi) const {
  const unsigned n = (unsigned)v.length();
  if (lo == T(0) && hi == T(1)) {
    auto k = rngGenericKernel<T, RNDIST_UNIFORM>;
    VEX_LAUNCH(k, gridFor(v.length()), block)(stateVector.data, v.data, n);
  } else {
    auto k = rngGenericKernelEx<T, RNDIST_UNIFORM>;
    VEX_LAUNCH(k, gridFor(v.length()), block)(stateVector.data, v.data, n, lo, hi - lo);
  }
}

template <typename T>
void RngContext<T>::generateUniform(const vex::DeviceVector<T>& v, T lo, T hi) const {
  asyncGenerateUniform(v, lo, hi);
  wait(511);
}

template <typename T>
void RngContext<T>::asyncGenerateNormal(const vex::DeviceVector<T>& v, T mean, T sd) const {
  const unsigned n = (unsigned)v.length();
  if (mean == T(0) && sd == T(1)) {
    auto k = rngGenericKernel<T, RNDIST_NORMAL>;
    VEX_LAUNCH(k, gridFor(v.length()), block)(stateVector.data, v.data, n);
  } else {
    auto k = rngGenericKernelEx<T, RNDIST_NORMAL>;
    VEX_LAUNCH(k, gridFor(v.length()), block)(stateVector.data, v.data, n, mean, sd);
  }
}

template <typename T>
void RngContext<T>::generateNormal(const vex::DeviceVector<T>& v, T mean, T sd) const {
  asyncGenerateNormal(v, mean, sd);
  wait(543);
}

template <typename T>
void RngContext<T>::asyncGenerateLogNormal(const vex::DeviceVector<T>& v, T mean, T sd) const {
  auto k = rngGenericKernelEx<T, RNDIST_LOGNORMAL>;
  VEX_LAUNCH(k, gridFor(v.length()), block)(stateVector.data, v.data, (unsigned)v.length(), mean, sd);
}

template <typename T>
void RngContext<T>::generateLogNormal(const vex::DeviceVector<T>& v, T mean, T sd) const {
  asyncGenerateLogNormal(v, mean, sd);
  wait(567);
}

template <typename T>
void RngContext<T>::asyncGenerateGamma(const vex::DeviceVector<T>& v, T a, T b) const {
  if (a <= T(0) || b <= T(0)) throw vex::RuntimeException("Invalid Gamma distribution parameters");
  if (a < T(1)) {
    auto k = rngGenericKernelEx<T, RNDIST_GAMMA_SMALL>;
    VEX_LAUNCH(k, gridFor(v.length()), block)(stateVector.data, v.data, (unsigned)v.length(), a, b);
  } else {
    auto k = rngGenericKernelEx<T, RNDIST_GAMMA>;
    VEX_LAUNCH(k, gridFor(v.length()), block)(stateVector.data, v.data, (unsigned)v.length(), a, b);
  }
}

template <typename T>
void RngContext<T>::generateGamma(const vex::DeviceVector<T>& v, T a, T b) const {
  asyncGenerateGamma(v, a, b);
  wait(605);
}

template <typename T>
void RngContext<T>::asyncGenerateChiSq(const vex::DeviceVector<T>& v, const vex::DeviceVector<T>& df) const {
  if (df.length() == 0) throw vex::RuntimeException("Invalid Chi-squared distribution parameters");
  if (df.length() < v.length()) {
    generateChiSqViaTexture(v, df);
    return;
  }
  auto k = rngChiSqKernel<T, true>;
  VEX_LAUNCH(k, gridFor(v.length()), block)
  (stateVector.data, v.data, (unsigned)v.length(), df.data, (unsigned)df.length());
}

template <typename T>
void RngContext<T>::generateChiSq(const vex::DeviceVector<T>& v, const vex::DeviceVector<T>& df) const {
  asyncGenerateChiSq(v, df);
  wait(660);
}

template <typename T>
void RngContext<T>::generateChiSqViaTexture(const vex::DeviceVector<T>& v, const vex::DeviceVector<T>& df) const {
  auto k = rngChiSqKernel<T, false>;
  VEX_LAUNCH(k, gridFor(v.length()), block)
  (stateVector.data, v.data, (unsigned)v.length(), df.data, (unsigned)df.length());
}

template <typename T>
void RngContext<T>::asyncGenerateDirichletUnnormalized(const vex::DeviceVector<T>& v,
                                                       const vex::DeviceVector<T>& shapes) const {
  if (shapes.length() == 0) throw vex::RuntimeException("Invalid Dirichlet distribution parameters");
  auto k = rngDirichletKernel<T>;
  VEX_LAUNCH(k, gridFor(v.length()), block)
  (stateVector.data, v.data, (unsigned)v.length(), shapes.data, (unsigned)shapes.length());
}

template <typename T>
void RngContext<T>::generateDirichletUnnormalized(const vex::DeviceVector<T>& v,
                                                  const vex::DeviceVector<T>& shapes) const {
  asyncGenerateDirichletUnnormalized(v, shapes);
  wait(684);
}

template <typename T>
template <typename Draw>
void RngContext<T>::drawToHost(const vex::HVector<T>& h, Draw draw) {
  work.alloc(h.length());
  draw();
  h.copy(work, 0, 0, h.length());
}

template <typename T>
void RngContext<T>::generateUniform(const vex::HVector<T>& h, T lo, T hi) {
  drawToHost(h, [&] { generateUniform(work, lo, hi); });
}

template <typename T>
void RngContext<T>::generateNormal(const vex::HVector<T>& h, T mean, T sd) {
  drawToHost(h, [&] { generateNormal(work, mean, sd); });
}

template <typename T>
void RngContext<T>::generateLogNormal(const vex::HVector<T>& h, T mean, T sd) {
  drawToHost(h, [&] { generateLogNormal(work, mean, sd); });
}

template <typename T>
void RngContext<T>::generateGamma(const vex::HVector<T>& h, T a, T b) {
  drawToHost(h, [&] { generateGamma(work, a, b); });
}

template <typename T>
void RngContext<T>::generateChiSq(const vex::HVector<T>& out, const vex::HVector<T>& df, bool uploadDf) {
  if (uploadDf) {
    dfWork.alloc(df.length());
    dfWork.copy(df, 0, 0, df.length());
  }
  drawToHost(out, [&] { generateChiSq(work, dfWork); });
}

template <typename T>
void RngContext<T>::generateDirichlet(const vex::HostMatrix<T>& X, const vex::HVector<T>& alpha) {
  if (X.rows == 1) {
    X.data.setAll(T(1));
    return;
  }
  const size_t n = X.rows * X.cols;
  work.alloc(n);
  shapes.alloc(X.rows);
  shapes.copy(alpha, 0, 0, X.rows);
  generateDirichletUnnormalized(work, shapes);
  X.data.copy(work, 0, 0, n);
  for (unsigned long j = 0; j < X.cols; ++j) {
    T* column = X.data.data + j * X.rows;
    T sum = 0;
    for (unsigned long i = 0; i < X.rows; ++i) sum += column[i];
    for (unsigned long i = 0; i < X.rows; ++i) column[i] /= sum;
  }
}

template class RngContext<float>;
template class RngContext<double>;

// ---- CuRngContext ----

namespace {

template <typename T>
struct HostGenerate;

template <>
struct HostGenerate<float> {
  enum { UNIFORM = 89, NORMAL = 112, LOGNORMAL = 136 };
  static curandStatus_t uniform(curandGenerator_t g, float* v, size_t n) { return curandGenerateUniform(g, v, n); }
  static curandStatus_t normal(curandGenerator_t g, float* v, size_t n, float m, float s) {
    return curandGenerateNormal(g, v, n, m, s);
  }
  static curandStatus_t logNormal(curandGenerator_t g, float* v, size_t n, float m, float s) {
    return curandGenerateLogNormal(g, v, n, m, s);
  }
};

template <>
struct HostGenerate<double> {
  enum { UNIFORM = 100, NORMAL = 124, LOGNORMAL = 148 };
  static curandStatus_t uniform(curandGenerator_t g, double* v, size_t n) {
    return curandGenerateUniformDouble(g, v, n);
  }
  static curandStatus_t normal(curandGenerator_t g, double* v, size_t n, double m, double s) {
    return curandGenerateNormalDouble(g, v, n, m, s);
  }
  static curandStatus_t logNormal(curandGenerator_t g, double* v, size_t n, double m, double s) {
    return curandGenerateLogNormalDouble(g, v, n, m, s);
  }
};

}  // namespace

template <typename T>
CuRngContext<T>::CuRngContext(unsigned long long seed) : generator(nullptr) {
  safeRandCall(curandCreateGenerator(&generator, CURAND_RNG_PSEUDO_XORWOW), VEX_SRC_VEXRAND, __LINE__);
  try {
    safeRandCall(curandSetPseudoRandomGeneratorSeed(generator, seed), VEX_SRC_VEXRAND, __LINE__);
  } catch (...) {
    curandDestroyGenerator(generator);
    throw;
  }
}

template <typename T>
CuRngContext<T>::~CuRngContext() {
  if (generator != nullptr) curandDestroyGenerator(generator);
}

template <typename T>
void CuRngContext<T>::generateUniform(const vex::DeviceVector<T>& v) const {
  safeRandCall(HostGenerate<T>::uniform(generator, v.data, v.length()), VEX_SRC_VEXRAND, HostGenerate<T>::UNIFORM);
}

template <typename T>
void CuRngContext<T>::generateNormal(const vex::DeviceVector<T>& v, T mean, T sd) const {
  safeRandCall(HostGenerate<T>::normal(generator, v.data, v.length(), mean, sd), VEX_SRC_VEXRAND,
               HostGenerate<T>::NORMAL);
}

template <typename T>
void CuRngContext<T>::generateLogNormal(const vex::DeviceVector<T>& v, T mean, T sd) const {
  safeRandCall(HostGenerate<T>::logNormal(generator, v.data, v.length(), mean, sd), VEX_SRC_VEXRAND,
               HostGenerate<T>::LOGNORMAL);
}

template class CuRngContext<float>;
template class CuRngContext<double>;

}  // namespace vexrand
