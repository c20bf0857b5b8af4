// Optimizer steps: one kernel per parameter, the method's state stored before
// the value is computed from it.
#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/components/dnxoptim.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

#include <cmath>

#define DNX_SRC_OPTIM "vexdplus/dnxnet/components/dnxoptim.cu"

namespace dnxnet {

// bias factor, momentum, epsilon
__constant__ float dnx_optim_params[3];
__constant__ float dnx_optim_beta_1;
__constant__ float dnx_optim_beta_2;

unsigned long gMAX_GRID_optimL1RegKernel = 0;

namespace {

constexpr unsigned OPTIM_THREADS = 128;
constexpr unsigned OPTIM_BLOCK = vex::laneThreads<OPTIM_THREADS>;

__device__ __forceinline__ float rateOf(float lr, bool isBias) { return isBias ? lr * dnx_optim_params[0] : lr; }

template <typename T>
__global__ void optimGradientDescentKernel(T* velocity, T* value, const T* gradient, float lr, bool isBias,
                                           unsigned n) {
  const float r = rateOf(lr, isBias), mu = dnx_optim_params[1];
  vex::gridStrideLanes<OPTIM_THREADS>(n, [&](unsigned i) {
    const T v = velocity[i] = mu * velocity[i] + r * gradient[i];
    value[i] -= v;
  });
}

template <typename T>
__global__ void optimAdaGradKernel(T* accumulator, T* value, const T* gradient, float lr, bool isBias, unsigned n) {
  const float r = rateOf(lr, isBias), eps = dnx_optim_params[2];
  vex::gridStrideLanes<OPTIM_THREADS>(n, [&](unsigned i) {
    const T g = gradient[i];
    const T a = accumulator[i] += g * g;
    value[i] -= r * g / (eps + sqrtf(a));
  });
}

template <typename T>
__global__ void optimRmsPropKernel(T* meanSquare, T* value, const T* gradient, float lr, bool isBias, unsigned n) {
  const float r = rateOf(lr, isBias), mu = dnx_optim_params[1], eps = dnx_optim_params[2];
  vex::gridStrideLanes<OPTIM_THREADS>(n, [&](unsigned i) {
    const T g = gradient[i];
    const T s = meanSquare[i] = mu * meanSquare[i] + (1 - mu) * g * g;
    value[i] -= r * g / (eps + sqrtf(s));
  });
}

template <typename T>
__global__ void optimAdamKernel(T* first, T* second, T* value, const T* gradient, float lr, bool isBias, unsigned n) {
  const float r = rateOf(lr, isBias), eps = dnx_optim_params[2];
  const float b1 = dnx_optim_beta_1, b2 = dnx_optim_beta_2;
  vex::gridStrideLanes<OPTIM_THREADS>(n, [&](unsigned i) {
    const T g = gradient[i];
    const T m = first[i] = b1 * first[i] + (1 - b1) * g;
    const T v = second[i] = b2 * second[i] + (1 - b2) * g * g;
    value[i] -= r * m / (eps + sqrtf(v));
  });
}

// work[i] += c sign(value[i]), nothing for values within the smallest
// positive float of 0.
template <typename T>
__global__ void optimL1RegKernel(T* work, const T* value, float c, unsigned n) {
  vex::gridStrideLanes<OPTIM_THREADS>(n, [&](unsigned i) {
    const T w = value[i];
    if (w > 1.4e-45f)
      work[i] += c;
    else if (w < -1.4e-45f)
      work[i] -= c;
  });
}

float positiveOr(float value, float otherwise) { return value > 0 ? value : otherwise; }

}  // namespace

template <typename T>
DNXOptimizer<T>::DNXOptimizer(DNXContext<T>& ctx, const dnxns::Optimizer& desc, float momentum, float epsilon)
    : ctx(&ctx),
      rate(positiveOr(desc.learning_rate(), 1e-4f)),
      biasFactor(positiveOr(desc.bias_factor(), 1.0f)),
      momentum(momentum),
      epsilon(positiveOr(epsilon, 1e-8f)),
      clip(positiveOr(desc.clip_gradient(), 0)),
      l1(positiveOr(desc.l1_loss(), 0)),
      l2(positiveOr(desc.l2_loss(), 0)),
      regularize(l1 > 0 || l2 > 0) {
  launchCap(gMAX_GRID_optimL1RegKernel, optimL1RegKernel<float>, OPTIM_BLOCK);
}

template <typename T>
void DNXOptimizer<T>::validate(const dnxns::Optimizer& desc) {
  float momentum = 0;
  switch (desc.method_case()) {
    case dnxns::Optimizer::kAdam: {
      const float beta1 = positiveOr(desc.adam().beta1(), 0.9f), beta2 = positiveOr(desc.adam().beta2(), 0.999f);
      if (!(beta1 < 1 && beta2 < 1)) vex::fault("Invalid Adam optimization parameters");
      break;
    }
    case dnxns::Optimizer::kRmsProp:
      momentum = positiveOr(desc.rms_prop().momentum(), 0);
      break;
    case dnxns::Optimizer::kAdaGrad:
      break;
    default:
      momentum = positiveOr(desc.sgd().momentum(), 0);
      break;
  }
  if (!(momentum < 1)) vex::fault("invalid optimization momentum parameter");
}

template <typename T>
std::unique_ptr<DNXOptimizer<T>> DNXOptimizer<T>::create(DNXContext<T>& ctx, const dnxns::Optimizer& desc,
                                                         uint32_t start) {
  validate(desc);
  std::unique_ptr<DNXOptimizer<T>> o;
  switch (desc.method_case()) {
    case dnxns::Optimizer::kAdaGrad:
      o.reset(new AdaGrad<T>(ctx, desc));
      break;
    case dnxns::Optimizer::kAdam:
      o.reset(new Adam<T>(ctx, desc, start));
      break;
    case dnxns::Optimizer::kRmsProp:
      o.reset(new RMSProp<T>(ctx, desc));
      break;
    default:
      o.reset(new GradientDescent<T>(ctx, desc, positiveOr(desc.sgd().momentum(), 0)));
      break;
  }
  o->install();
  return o;
}

template <typename T>
void DNXOptimizer<T>::install() const {
  const float params[3] = {biasFactor, momentum, epsilon};
  __vexSafeCall(cudaMemcpyToSymbol(dnx_optim_params, params, sizeof params), DNX_SRC_OPTIM, __LINE__);
}

template <typename T>
void DNXOptimizer<T>::synchronize() const {
  dnxnet::synchronize(DNX_SRC_OPTIM, __LINE__);
}

template <typename T>
void DNXOptimizer<T>::setLearningRate(float rate) {
  if (rate <= 0) return;
  this->rate = rate;
  if (verbose) vex::printf("Setting learning rate: %g\n", rate);
}

template <typename T>
void DNXOptimizer<T>::update(const DNXParameter<T>& parameter, bool isBias) {
  const DSequence<T>& p = parameter.param();
  const DSequence<T>& s = parameter.state();
  const size_t n = parameter.area();
  if (n == 0) return;
  const vex::DeviceVector<T> value(p.frameData(SC_VALUE), n), gradient(p.frameData(SC_GRADIENT), n);
  const vex::DeviceVector<T> state1(s.frameData(SC_VALUE), n), state2(s.frameData(SC_GRADIENT), n);
  if (!regularize) return _update(value, gradient, state1, state2, isBias);
  work.alloc(n);
  work.copy(gradient, 0, 0, n);
  if (l2 > 0) vexlas::DenseVector<T>(ctx->btx(), work.data, n).axpy(2 * l2 * rate, value.data, 1);
  if (l1 > 0) VEX_LAUNCH(optimL1RegKernel<T>, gridSize(gMAX_GRID_optimL1RegKernel, n, OPTIM_THREADS), OPTIM_BLOCK)
  (work.data, value.data, l1 * rate, (unsigned)n);
  _update(value, work, state1, state2, isBias);
}

template <typename T>
GradientDescent<T>::GradientDescent(DNXContext<T>& ctx, const dnxns::Optimizer& desc, float momentum)
    : DNXOptimizer<T>(ctx, desc, momentum, 0) {
  launchCap(cap, optimGradientDescentKernel<float>, OPTIM_BLOCK);
}

template <typename T>
void GradientDescent<T>::_update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
                                 const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>&, bool isBias) {
  const size_t n = value.length();
  VEX_LAUNCH(optimGradientDescentKernel<T>, gridSize(cap, n, OPTIM_THREADS), OPTIM_BLOCK)
  (state1.data, value.data, gradient.data, this->rate, isBias, (unsigned)n);
  this->synchronize();
}

template <typename T>
AdaGrad<T>::AdaGrad(DNXContext<T>& ctx, const dnxns::Optimizer& desc)
    : DNXOptimizer<T>(ctx, desc, 0, desc.ada_grad().epsilon()) {
  launchCap(cap, optimAdaGradKernel<float>, OPTIM_BLOCK);
}

template <typename T>
void AdaGrad<T>::_update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
                         const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>&, bool isBias) {
  const size_t n = value.length();
  VEX_LAUNCH(optimAdaGradKernel<T>, gridSize(cap, n, OPTIM_THREADS), OPTIM_BLOCK)
  (state1.data, value.data, gradient.data, this->rate, isBias, (unsigned)n);
  this->synchronize();
}

template <typename T>
RMSProp<T>::RMSProp(DNXContext<T>& ctx, const dnxns::Optimizer& desc)
    : DNXOptimizer<T>(ctx, desc, positiveOr(desc.rms_prop().momentum(), 0), desc.rms_prop().epsilon()) {
  launchCap(cap, optimRmsPropKernel<float>, OPTIM_BLOCK);
}

template <typename T>
void RMSProp<T>::_update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
                         const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>&, bool isBias) {
  const size_t n = value.length();
  VEX_LAUNCH(optimRmsPropKernel<T>, gridSize(cap, n, OPTIM_THREADS), OPTIM_BLOCK)
  (state1.data, value.data, gradient.data, this->rate, isBias, (unsigned)n);
  this->synchronize();
}

template <typename T>
Adam<T>::Adam(DNXContext<T>& ctx, const dnxns::Optimizer& desc, uint32_t start)
    : DNXOptimizer<T>(ctx, desc, 0, desc.adam().epsilon()),
      beta1(positiveOr(desc.adam().beta1(), 0.9f)),
      beta2(positiveOr(desc.adam().beta2(), 0.999f)),
      beta1Power((float)std::pow((double)beta1, (double)start + 1)),
      beta2Power((float)std::pow((double)beta2, (double)start + 1)) {
  launchCap(cap, optimAdamKernel<float>, OPTIM_BLOCK);
}

template <typename T>
void Adam<T>::install() const {
  DNXOptimizer<T>::install();
  __vexSafeCall(cudaMemcpyToSymbol(dnx_optim_beta_1, &beta1, sizeof beta1), DNX_SRC_OPTIM, __LINE__);
  __vexSafeCall(cudaMemcpyToSymbol(dnx_optim_beta_2, &beta2, sizeof beta2), DNX_SRC_OPTIM, __LINE__);
}

template <typename T>
void Adam<T>::_update(const vex::DeviceVector<T>& value, const vex::DeviceVector<T>& gradient,
                      const vex::DeviceVector<T>& state1, const vex::DeviceVector<T>& state2, bool isBias) {
  const size_t n = value.length();
  const float lr = this->rate * std::sqrt(1 - beta2Power) / (1 - beta1Power);
  VEX_LAUNCH(optimAdamKernel<T>, gridSize(cap, n, OPTIM_THREADS), OPTIM_BLOCK)
  (state1.data, state2.data, value.data, gradient.data, lr, isBias, (unsigned)n);
  this->synchronize();
}

template <typename T>
void Adam<T>::endStep() {
  beta1Power *= beta1;
  beta2Power *= beta2;
}

template class DNXOptimizer<float>;
template class GradientDescent<float>;
template class AdaGrad<float>;
template class RMSProp<float>;
template class Adam<float>;

}  // namespace dnxnet
