// Device API of the random-number library: XORWOW generator states and the
// draws taken from them. On the host backend these are plain inline functions.
//
// XORWOW is a five-word xorshift generator plus a Weyl sequence (d += 362437);
// each draw returns the newest xorshift word plus d.
#pragma once

#include <cmath>

#include "cudahost/curand_xorwow.h"
#include "cudahost/qualifiers.h"
#include "curand.h"

struct curandStateXORWOW {
  unsigned int d;
  unsigned int v[5];
  // Box-Muller yields values in pairs; the second waits here for the next
  // draw of the same kind (log-normal values already transformed).
  int normalFlag;
  int logNormalFlag;
  int normalDoubleFlag;
  int logNormalDoubleFlag;
  float normalExtra;
  float logNormalExtra;
  double normalDoubleExtra;
  double logNormalDoubleExtra;
};
typedef struct curandStateXORWOW curandStateXORWOW_t;
typedef struct curandStateXORWOW curandState_t;
typedef struct curandStateXORWOW curandState;

__device__ __forceinline__ void curand_init(unsigned long long seed, unsigned long long subsequence,
                                            unsigned long long offset, curandStateXORWOW* state) {
  cudahost::rand::xorwowInit(seed, subsequence, offset, state->v, &state->d);
  state->normalFlag = 0;
  state->logNormalFlag = 0;
  state->normalDoubleFlag = 0;
  state->logNormalDoubleFlag = 0;
  state->normalExtra = 0.0f;
  state->logNormalExtra = 0.0f;
  state->normalDoubleExtra = 0.0;
  state->logNormalDoubleExtra = 0.0;
}

__device__ __forceinline__ unsigned int curand(curandStateXORWOW* state) {
  unsigned int* v = state->v;
  const unsigned int t = v[0] ^ (v[0] >> 2);
  v[0] = v[1];
  v[1] = v[2];
  v[2] = v[3];
  v[3] = v[4];
  v[4] = (v[4] ^ (v[4] << 4)) ^ (t ^ (t << 1));
  state->d += 362437u;
  return v[4] + state->d;
}

// (x + 1/2) / 2^32 in single precision: never 0, and rounds up to exactly 1 at
// the top of the range.
__device__ __forceinline__ float curand_uniform(curandStateXORWOW* state) {
  const float scale = 2.3283064365386963e-10f;  // 2^-32
  return static_cast<float>(curand(state)) * scale + scale * 0.5f;
}

// 53 random bits from two draws: (k + 1) / 2^53 with k in [0, 2^53), so the
// result is exact and lies in (0, 1].
__device__ __forceinline__ double curand_uniform_double(curandStateXORWOW* state) {
  const unsigned long long hi = curand(state) >> 5;
  const unsigned long long lo = curand(state) >> 6;
  const unsigned long long k = (hi << 26) | lo;
  return static_cast<double>(k + 1) * 1.1102230246251565e-16;  // 2^-53
}

namespace cudahost {
namespace rand {

__device__ __forceinline__ void boxMuller(curandStateXORWOW* state, float* z0, float* z1) {
  const float u1 = curand_uniform(state);
  const float u2 = curand_uniform(state);
  const float r = std::sqrt(-2.0f * std::log(u1));
  const float theta = 6.28318530717958647692f * u2;
  *z0 = r * std::cos(theta);
  *z1 = r * std::sin(theta);
}

__device__ __forceinline__ void boxMullerDouble(curandStateXORWOW* state, double* z0, double* z1) {
  const double u1 = curand_uniform_double(state);
  const double u2 = curand_uniform_double(state);
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double theta = 6.28318530717958647692 * u2;
  *z0 = r * std::cos(theta);
  *z1 = r * std::sin(theta);
}

}  // namespace rand
}  // namespace cudahost

__device__ __forceinline__ float curand_normal(curandStateXORWOW* state) {
  if (state->normalFlag) {
    state->normalFlag = 0;
    return state->normalExtra;
  }
  float z0, z1;
  cudahost::rand::boxMuller(state, &z0, &z1);
  state->normalExtra = z1;
  state->normalFlag = 1;
  return z0;
}

__device__ __forceinline__ double curand_normal_double(curandStateXORWOW* state) {
  if (state->normalDoubleFlag) {
    state->normalDoubleFlag = 0;
    return state->normalDoubleExtra;
  }
  double z0, z1;
  cudahost::rand::boxMullerDouble(state, &z0, &z1);
  state->normalDoubleExtra = z1;
  state->normalDoubleFlag = 1;
  return z0;
}

__device__ __forceinline__ float curand_log_normal(curandStateXORWOW* state, float mean, float stddev) {
  if (state->logNormalFlag) {
    state->logNormalFlag = 0;
    return state->logNormalExtra;
  }
  float z0, z1;
  cudahost::rand::boxMuller(state, &z0, &z1);
  state->logNormalExtra = std::exp(mean + stddev * z1);
  state->logNormalFlag = 1;
  return std::exp(mean + stddev * z0);
}

__device__ __forceinline__ double curand_log_normal_double(curandStateXORWOW* state, double mean, double stddev) {
  if (state->logNormalDoubleFlag) {
    state->logNormalDoubleFlag = 0;
    return state->logNormalDoubleExtra;
  }
  double z0, z1;
  cudahost::rand::boxMullerDouble(state, &z0, &z1);
  state->logNormalDoubleExtra = std::exp(mean + stddev * z1);
  state->logNormalDoubleFlag = 1;
  return std::exp(mean + stddev * z0);
}
