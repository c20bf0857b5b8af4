// Random corruption of device sequences from the context's generator states.
#include "dnxnet/components/dnxnoise.h"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#define DNX_SRC_NOISE "vexdplus/dnxnet/components/dnxnoise.cu"

namespace dnxnet {

namespace {

constexpr unsigned NOISE_THREADS = 32;

// Thread k owns state k for the whole launch and sets the elements k, k +
// states, ... to draw(i, state); padding elements get 0 without a draw.
template <typename T, typename Draw>
__device__ void drawEach(T* values, unsigned units, unsigned stride, unsigned count, curandStateXORWOW* states,
                         Draw draw) {
  const unsigned k = blockIdx.x * blockDim.x + threadIdx.x;
  curandStateXORWOW s = states[k];
  for (unsigned i = k; i < count; i += blockDim.x * gridDim.x)
    values[i] = (units < stride && i % stride >= units) ? T(0) : draw(i, &s);
  states[k] = s;
}

template <typename T>
__global__ void bernoulliStatesKernel(T* values, unsigned units, unsigned stride, unsigned count,
                                      curandStateXORWOW* states) {
  drawEach(values, units, stride, count, states,
           [&](unsigned i, curandStateXORWOW* s) { return values[i] > vexrand::rngUniform<T>(s) ? T(1) : T(0); });
}

template <typename T>
__global__ void gaussianNoiseKernel(T* values, const T* src, unsigned units, unsigned stride, unsigned count,
                                    float scale, curandStateXORWOW* states) {
  drawEach(values, units, stride, count, states,
           [&](unsigned i, curandStateXORWOW* s) { return src[i] + scale * vexrand::rngNormal<T>(s); });
}

template <typename T>
__global__ void bernoulliDropoutKernel(T* values, unsigned units, unsigned stride, unsigned count, float rate,
                                       float scale, curandStateXORWOW* states) {
  drawEach(values, units, stride, count, states, [&](unsigned i, curandStateXORWOW* s) {
    return vexrand::rngUniform<T>(s) <= rate ? T(0) : values[i] * scale;
  });
}

template <typename T>
void copyValues(const DSequence<T>& dst, const DSequence<T>& src, int line) {
  if (dst.length() != 0)
    __vexSafeCall(cudaMemcpy(dst.frameData(SC_VALUE), src.frameData(SC_VALUE), dst.length() * sizeof(T),
                             cudaMemcpyDeviceToDevice),
                  DNX_SRC_NOISE, line);
}

}  // namespace

template <typename T>
void DNXNoise<T>::setDropoutRate(float rate) {
  if (!(rate >= 0 && rate < 1)) vex::fault("invalid dropout rate: '%g'", rate);
  this->rate = rate;
}

template <typename T>
void DNXNoise<T>::generateBernoulliNoise(const DSequence<T>& seq, float rate) const {
  if (rate <= 0 || seq.length() == 0) return;
  if (rate >= 1) return seq.setAllZero(SC_VALUE);
  const float scale = 1.0f / (1.0f - rate);
  VEX_LAUNCH(bernoulliDropoutKernel<T>, (unsigned)(rng->stateCount / NOISE_THREADS), NOISE_THREADS)
  (seq.frameData(SC_VALUE), seq.units, seq.stride, (unsigned)seq.length(), rate, scale, rng->stateVector.data);
}

template <typename T>
void DNXNoise<T>::generateBernoulliNoise(const DSequence<T>& dst, const DSequence<T>& src, float rate) const {
  if (rate == 1) return dst.setAllZero(SC_VALUE);
  copyValues(dst, src, 85);
  if (rate != 0) generateBernoulliNoise(dst, rate);
}

template <typename T>
void DNXNoise<T>::generateGaussianNoise(const DSequence<T>& dst, const DSequence<T>& src, float scale) const {
  copyValues(dst, src, 92);
  if (scale == 0 || src.length() == 0) return;
  VEX_LAUNCH(gaussianNoiseKernel<T>, (unsigned)(rng->stateCount / NOISE_THREADS), NOISE_THREADS)
  (dst.frameData(SC_VALUE), src.frameData(SC_VALUE), src.units, src.stride, (unsigned)src.length(), scale,
   rng->stateVector.data);
}

template <typename T>
void DNXNoise<T>::generateBinaryStates(const DSequence<T>& seq) const {
  if (seq.length() == 0) return;
  VEX_LAUNCH(bernoulliStatesKernel<T>, (unsigned)(rng->stateCount / NOISE_THREADS), NOISE_THREADS)
  (seq.frameData(SC_VALUE), seq.units, seq.stride, (unsigned)seq.length(), rng->stateVector.data);
}

template class DNXNoise<float>;

}  // namespace dnxnet
