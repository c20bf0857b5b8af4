// Host API generators. A generator is one XORWOW stream (subsequence 0 of its
// seed); each call continues where the previous one stopped, and setting the
// seed restarts the stream.
#include <curand.h>
#include <curand_kernel.h>

#include <new>

#include "cudahost/api_scope.h"

// The opaque curandGenerator_t handle points at this; its one XORWOW state carries a generator's
// whole position in its stream.
struct curandGenerator_st {
  curandStateXORWOW state;
};

namespace {

// Subsequence 0 and offset 0: the same seed always yields the same stream from its start.
void restart(curandGenerator_t generator, unsigned long long seed) { curand_init(seed, 0, 0, &generator->state); }

// Normal and log-normal values come in Box-Muller pairs, so n must be even.
template <typename T, typename Draw>
curandStatus_t fillPairs(curandGenerator_t generator, T* out, size_t n, Draw draw) {
  cudahost::ApiScope scope;
  if (generator == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // An odd n is refused before any draw, so the state is left as it was.
  if (n % 2 != 0) return CURAND_STATUS_LENGTH_NOT_MULTIPLE;
  // Each draw advances the shared state, so the next call on this generator continues where this
  // one stopped.
  for (size_t i = 0; i < n; ++i) out[i] = draw(&generator->state);
  return CURAND_STATUS_SUCCESS;
}

template <typename T, typename Draw>
curandStatus_t fill(curandGenerator_t generator, T* out, size_t n, Draw draw) {
  cudahost::ApiScope scope;
  if (generator == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // Uniform output has no length rule; n = 0 returns success without touching the state.
  for (size_t i = 0; i < n; ++i) out[i] = draw(&generator->state);
  return CURAND_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

curandStatus_t curandCreateGenerator(curandGenerator_t* generator, curandRngType_t rng_type) {
  cudahost::ApiScope scope;
  // Only the default and XORWOW types are accepted; any other type is refused before anything is
  // allocated.
  if (rng_type != CURAND_RNG_PSEUDO_DEFAULT && rng_type != CURAND_RNG_PSEUDO_XORWOW) return CURAND_STATUS_TYPE_ERROR;
  curandGenerator_t created = new (std::nothrow) curandGenerator_st;
  // With nothrow new a failure gives null, and *generator is then left unwritten.
  if (created == nullptr) return CURAND_STATUS_ALLOCATION_FAILED;
  // Seeded with 0, so an unseeded generator still has a defined stream.
  restart(created, 0);
  *generator = created;
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandDestroyGenerator(curandGenerator_t generator) {
  cudahost::ApiScope scope;
  if (generator == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // The handle is invalid after this; only null is caught, not a handle destroyed twice.
  delete generator;
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator, unsigned long long seed) {
  cudahost::ApiScope scope;
  if (generator == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // Restarts even with the same seed, so draws after the call repeat the stream from its start.
  restart(generator, seed);
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandGenerateUniform(curandGenerator_t generator, float* outputPtr, size_t num) {
  // The device draws are always_inline: wrapped, never taken by address.
  return fill(generator, outputPtr, num, [](curandStateXORWOW* s) { return curand_uniform(s); });
}

curandStatus_t curandGenerateUniformDouble(curandGenerator_t generator, double* outputPtr, size_t num) {
  return fill(generator, outputPtr, num, [](curandStateXORWOW* s) { return curand_uniform_double(s); });
}

// Each standard normal draw is scaled by stddev and shifted by mean after it is drawn.
curandStatus_t curandGenerateNormal(curandGenerator_t generator, float* outputPtr, size_t n, float mean, float stddev) {
  return fillPairs(generator, outputPtr, n, [=](curandStateXORWOW* s) { return mean + stddev * curand_normal(s); });
}

curandStatus_t curandGenerateNormalDouble(curandGenerator_t generator, double* outputPtr, size_t n, double mean,
                                          double stddev) {
  return fillPairs(generator, outputPtr, n,
                   [=](curandStateXORWOW* s) { return mean + stddev * curand_normal_double(s); });
}

// mean and stddev are passed into curand_log_normal, which applies them to the underlying normal
// before exponentiating it, so they describe the log of each value.
curandStatus_t curandGenerateLogNormal(curandGenerator_t generator, float* outputPtr, size_t n, float mean,
                                       float stddev) {
  return fillPairs(generator, outputPtr, n, [=](curandStateXORWOW* s) { return curand_log_normal(s, mean, stddev); });
}

curandStatus_t curandGenerateLogNormalDouble(curandGenerator_t generator, double* outputPtr, size_t n, double mean,
                                             double stddev) {
  return fillPairs(generator, outputPtr, n,
                   [=](curandStateXORWOW* s) { return curand_log_normal_double(s, mean, stddev); });
}

}  // extern "C"
