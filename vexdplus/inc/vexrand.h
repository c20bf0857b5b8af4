// Random numbers on the GPU: a context of 1024 XORWOW generator states in
// device memory that fills device or host vectors with uniform, normal,
// log-normal, gamma, chi-squared and Dirichlet variates, the device draws
// that other kernels take from the same states, and the random library's
// status check.
#pragma once

#include <curand.h>
#include <curand_kernel.h>

#include "inc/vexexcept.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexvectors.h"

#define VEX_SRC_VEXRAND "vexdplus/util/vexrand.cu"

namespace vexrand {

// Distribution of the generic kernels.
enum RNDIST_TYPE {
  RNDIST_UNIFORM = 0,
  RNDIST_NORMAL = 1,
  RNDIST_LOGNORMAL = 2,
  RNDIST_GAMMA = 3,        // shape at least 1
  RNDIST_GAMMA_SMALL = 4,  // shape below 1
};

// Raises RuntimeException "file(line): CURAND runtime error - text\n" for any
// status but success.
void safeRandCall(curandStatus_t status, const char* file, int line);

template <typename T>
struct RngDraw;

template <>
struct RngDraw<float> {
  static __device__ __forceinline__ float uniform(curandStateXORWOW* s) { return curand_uniform(s); }
  static __device__ __forceinline__ float normal(curandStateXORWOW* s) { return curand_normal(s); }
  static __device__ __forceinline__ float logNormal(curandStateXORWOW* s, float mean, float sd) {
    return curand_log_normal(s, mean, sd);
  }
  static __device__ __forceinline__ float affine(float a, float b, float x) { return fmaf(b, x, a); }
};

template <>
struct RngDraw<double> {
  static __device__ __forceinline__ double uniform(curandStateXORWOW* s) { return curand_uniform_double(s); }
  static __device__ __forceinline__ double normal(curandStateXORWOW* s) { return curand_normal_double(s); }
  static __device__ __forceinline__ double logNormal(curandStateXORWOW* s, double mean, double sd) {
    return curand_log_normal_double(s, mean, sd);
  }
  static __device__ __forceinline__ double affine(double a, double b, double x) { return fma(b, x, a); }
};

// Device draws, each advancing the given state. Uniform values lie in (0, 1].
template <typename T>
__device__ __forceinline__ T rngUniform(curandStateXORWOW* state) {
  return RngDraw<T>::uniform(state);
}
template <typename T>
__device__ __forceinline__ T rngUniform(curandStateXORWOW* state, T a, T b) {
  return RngDraw<T>::affine(a, b, RngDraw<T>::uniform(state));
}
template <typename T>
__device__ __forceinline__ T rngNormal(curandStateXORWOW* state) {
  return RngDraw<T>::normal(state);
}
template <typename T>
__device__ __forceinline__ T rngNormal(curandStateXORWOW* state, T mean, T sd) {
  return RngDraw<T>::affine(mean, sd, RngDraw<T>::normal(state));
}
template <typename T>
__device__ __forceinline__ T rngLogNormal(curandStateXORWOW* state, T mean, T sd) {
  return RngDraw<T>::logNormal(state, mean, sd);
}

// 1024 generator states, each owned by one thread of a 32 x 32 launch, so that
// element i of every output is drawn from state i mod 1024. Instances float
// and double.
template <typename T>
class RngContext {
public:
  // Seed 0 takes its seed from the C library's rand().
  RngContext(unsigned long long seed, unsigned long long offset);
  virtual ~RngContext() {}
  RngContext(const RngContext&) = delete;
  RngContext& operator=(const RngContext&) = delete;

  // Re-seeds all states (subsequence t for state t, at the context's offset).
  void setSeed(unsigned long long seed);
  const vex::DeviceVector<curandStateXORWOW>& states() const { return stateVector; }

  // Device targets. The async forms launch on the default stream and return;
  // the others wait for the device.
  void asyncGenerateUniform(const vex::DeviceVector<T>& v, T lo, T hi) const;  // lo + (hi - lo) u
  void generateUniform(const vex::DeviceVector<T>& v, T lo, T hi) const;
  void asyncGenerateNormal(const vex::DeviceVector<T>& v, T mean, T sd) const;
  void generateNormal(const vex::DeviceVector<T>& v, T mean, T sd) const;
  void asyncGenerateLogNormal(const vex::DeviceVector<T>& v, T mean, T sd) const;
  void generateLogNormal(const vex::DeviceVector<T>& v, T mean, T sd) const;
  // Shape a, rate b.
  void asyncGenerateGamma(const vex::DeviceVector<T>& v, T a, T b) const;
  void generateGamma(const vex::DeviceVector<T>& v, T a, T b) const;
  // Element i with df[i mod df's length] degrees of freedom.
  void asyncGenerateChiSq(const vex::DeviceVector<T>& v, const vex::DeviceVector<T>& df) const;
  void generateChiSq(const vex::DeviceVector<T>& v, const vex::DeviceVector<T>& df) const;
  void generateChiSqViaTexture(const vex::DeviceVector<T>& v, const vex::DeviceVector<T>& df) const;
  // Gamma variates of shape shapes[i mod shapes' length] and rate 1: the
  // components of Dirichlet draws before each draw is normalised.
  void asyncGenerateDirichletUnnormalized(const vex::DeviceVector<T>& v, const vex::DeviceVector<T>& shapes) const;
  void generateDirichletUnnormalized(const vex::DeviceVector<T>& v, const vex::DeviceVector<T>& shapes) const;

  // Host targets: drawn into the first work buffer and copied into h.
  void generateUniform(const vex::HVector<T>& h, T lo, T hi);
  void generateNormal(const vex::HVector<T>& h, T mean, T sd);
  void generateLogNormal(const vex::HVector<T>& h, T mean, T sd);
  void generateGamma(const vex::HVector<T>& h, T a, T b);
  // uploadDf false draws with the degrees of freedom of an earlier upload.
  void generateChiSq(const vex::HVector<T>& out, const vex::HVector<T>& df, bool uploadDf);
  // One Dirichlet draw per column of X with parameters alpha[0..X.rows-1];
  // every column sums to 1. A single-row X is set to 1 without drawing.
  void generateDirichlet(const vex::HostMatrix<T>& X, const vex::HVector<T>& alpha);

  vex::DeviceVector<curandStateXORWOW> stateVector;
  vex::DeviceVector<T> work;    // output of the host targets
  vex::DeviceVector<T> dfWork;  // degrees of freedom of the host chi-squared draws
  vex::DeviceVector<T> shapes;  // Dirichlet parameters of generateDirichlet
  unsigned long long offset;
  unsigned long grid;
  unsigned long block;
  unsigned long stateCount;

private:
  void wait(int line) const;
  // Blocks that a draw of n values needs: element i comes from state i, so
  // a short draw leaves the other blocks idle and need not launch them (a
  // launch of one block is far cheaper on the host backend).
  unsigned long gridFor(size_t n) const { return n >= stateCount ? grid : (n == 0 ? 1 : (n + block - 1) / block); }
  // Grows work to h's length, lets draw fill it and copies it into h.
  template <typename Draw>
  void drawToHost(const vex::HVector<T>& h, Draw draw);
};

// The random library's host generator filling device vectors. Instances float
// and double.
template <typename T>
class CuRngContext {
public:
  explicit CuRngContext(unsigned long long seed);
  virtual ~CuRngContext();
  CuRngContext(const CuRngContext&) = delete;
  CuRngContext& operator=(const CuRngContext&) = delete;

  void generateUniform(const vex::DeviceVector<T>& v) const;
  // The library draws normal values in pairs: v needs an even length.
  void generateNormal(const vex::DeviceVector<T>& v, T mean, T sd) const;
  void generateLogNormal(const vex::DeviceVector<T>& v, T mean, T sd) const;

  curandGenerator_t generator;
};

}  // namespace vexrand
