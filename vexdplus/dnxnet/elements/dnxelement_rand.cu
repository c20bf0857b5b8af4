#include "dnxnet/elements/dnxelement_rand.h"

#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/components/dnxdfn.h"
#include "inc/vexdev.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

#define DNX_SRC_RAND "vexdplus/dnxnet/elements/dnxelement_rand.cu"

namespace dnxnet {

unsigned long gMAX_GRID_randModForwardKernel = 0;
unsigned long gMAX_GRID_randModLogProbKernel = 0;
unsigned long gMAX_GRID_randModBackwardKernel = 0;

namespace {

constexpr unsigned RAND_THREADS = 128;
constexpr unsigned RAND_BLOCK = vex::laneThreads<RAND_THREADS>;

// Sets out[i] = value(i, u) for the used elements (p = i mod step below area,
// unit u = p mod nrow) and 0 in the tail of each frame block.
template <typename T, typename F>
__device__ __forceinline__ void forEachUnit(T* out, unsigned nrow, unsigned area, unsigned step, unsigned count,
                                            F value) {
  vex::gridStrideLanes<RAND_THREADS>(count, [&](unsigned i) {
    const unsigned p = i % step;
    out[i] = p < area ? value(i, p % nrow) : T(0);
  });
}

template <typename T>
__global__ void randModForwardKernel(T* out, const T* x, const T* eps, const T* sigma, unsigned nrow, unsigned area,
                                     unsigned step, unsigned count) {
  forEachUnit(out, nrow, area, step, count, [&](unsigned i, unsigned u) { return x[i] + eps[i] * sigma[u]; });
}

template <typename T>
__global__ void randModLogProbKernel(T* out, const T* eps, const T* s, unsigned nrow, unsigned area, unsigned step,
                                     unsigned count) {
  // 1.8378770f is ln(2 pi) in single precision.
  forEachUnit(out, nrow, area, step, count,
              [&](unsigned i, unsigned u) { return T(-0.5 * double(eps[i] * eps[i] + T(2) * s[u] + T(1.8378770f))); });
}

template <typename T>
__global__ void randModBackwardKernel(T* g, const T* eps, const T* sigma, unsigned nrow, unsigned area, unsigned step,
                                      unsigned count) {
  forEachUnit(g, nrow, area, step, count, [&](unsigned i, unsigned u) { return g[i] * eps[i] * sigma[u]; });
}

}  // namespace

template <typename T>
std::unique_ptr<DNXRandModElement<T>> DNXRandModElement<T>::create(DNXContext<T>& ctx, const std::string& name,
                                                                   bool demo) {
  return std::make_unique<DNXRandModImpl<T>>(ctx, name, demo);
}

template <typename T>
DNXRandModImpl<T>::DNXRandModImpl(DNXContext<T>& ctx, const std::string& name, bool demo)
    : DNXRandModElement<T>(ctx, name), demo(demo) {
  launchCap(gMAX_GRID_randModForwardKernel, randModForwardKernel<float>, RAND_BLOCK);
  launchCap(gMAX_GRID_randModLogProbKernel, randModLogProbKernel<float>, RAND_BLOCK);
  launchCap(gMAX_GRID_randModBackwardKernel, randModBackwardKernel<float>, RAND_BLOCK);
}

template <typename T>
DNXFeaturesParam DNXRandModImpl<T>::init(const DNXFeaturesParam& input) {
  DNXParamElement<T>::init(1, input.length, 0, input.length, 1);
  this->describe(input, input.length);
  return input;
}

template <typename T>
void DNXRandModImpl<T>::initParams() {
  const DNXParameter<T>& w = this->weightParameter();
  if (!w.empty()) w.param().setAll(T(0), SC_VALUE);
}

template <typename T>
void DNXRandModImpl<T>::forward(const DSequence<T>& x, DSequence<T>& y) {
  // Demo mode keeps its noise while the shape holds; a new shape clears the
  // buffer, so it draws again rather than add nothing.
  const bool kept = noise.values().length() != 0 && noise.features == y.features && noise.batch == y.batch &&
                    noise.frames == y.frames && noise.stride == y.stride;
  noise.alloc(y.features, y.batch, y.frames, y.stride);
  if (!(demo && kept) && noise.values().length() != 0) this->ctx->generateNormal(noise.state.values, T(0), T(1));
  const size_t units = this->nf();
  sigma.alloc(units);
  sigma.copy(this->W().data, 0, 0, units);
  vex::vecScalarOp<T, vex::VEC_EXP>(sigma.data, T(0), units);
  const size_t count = y.length();
  if (count == 0) return;
  VEX_LAUNCH(randModForwardKernel<T>, gridSize(gMAX_GRID_randModForwardKernel, count, RAND_THREADS), RAND_BLOCK)
  (y.frameData(SC_VALUE), x.frameData(SC_VALUE), noise.frameData(SC_VALUE), sigma.data, y.features, y.units, y.stride,
   unsigned(count));
}

template <typename T>
void DNXRandModImpl<T>::backward(const DSequence<T>& x, const DSequence<T>& y) {
  const size_t count = y.length();
  if (count == 0) return;
  vex::vecBinaryOp<T, vex::VEC_ADD>(x.frameData(SC_GRADIENT), y.frameData(SC_GRADIENT), x.length());
  noise.copy(y, SC_GRADIENT);
  VEX_LAUNCH(randModBackwardKernel<T>, gridSize(gMAX_GRID_randModBackwardKernel, count, RAND_THREADS), RAND_BLOCK)
  (noise.frameData(SC_GRADIENT), noise.frameData(SC_VALUE), sigma.data, y.features, y.units, y.stride, unsigned(count));
  // s is one row: its gradient is the column of row sums of the scratch.
  this->ctx->dfn().findRowSum(vex::DeviceVector<T>(this->dW().data.data, this->nf()), noise, SC_GRADIENT);
}

template <typename T>
const DSequence<T>& DNXRandModImpl<T>::getLogProb() {
  logProb.alloc(noise.features, noise.batch, noise.frames, noise.stride);
  const size_t count = noise.length();
  if (count == 0) return logProb;
  VEX_LAUNCH(randModLogProbKernel<T>, gridSize(gMAX_GRID_randModLogProbKernel, count, RAND_THREADS), RAND_BLOCK)
  (logProb.frameData(SC_VALUE), noise.frameData(SC_VALUE), this->W().data.data, noise.features, noise.units,
   noise.stride, unsigned(count));
  return logProb;
}

template class DNXRandModElement<float>;
template class DNXRandModImpl<float>;

}  // namespace dnxnet
