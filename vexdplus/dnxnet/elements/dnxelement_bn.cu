#include "dnxnet/elements/dnxelement_bn.h"

#include <cmath>
#include <istream>
#include <ostream>

#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/components/dnxdfn.h"
#include "inc/vexdev.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

#define DNX_SRC_BN "vexdplus/dnxnet/elements/dnxelement_bn.cu"

namespace dnxnet {

// Where an element's statistic lies: p = i mod step is its place in the
// frame block (used when p < area), (p / nrch) mod nchn its statistic.
struct DNXBnData {
  unsigned nrch;   // rows of one statistic within a sample column
  unsigned nchn;   // statistic count
  unsigned area;   // used elements of a frame block
  unsigned step;   // frame stride
  unsigned batch;  // values per statistic
};

__constant__ DNXBnData dnx_bn_data;

unsigned long gMAX_GRID_batchPreVarKernel = 0;
unsigned long gMAX_GRID_batchAffineKernel = 0;
unsigned long gMAX_GRID_batchNormDeltaKernel = 0;

namespace {

constexpr unsigned BN_THREADS = 128;
constexpr unsigned BN_BLOCK = vex::laneThreads<BN_THREADS>;

// Calls body(i, c) for each used element i with statistic c and tail(i) for the padding.
template <typename F, typename G>
__device__ __forceinline__ void forEachStatistic(unsigned count, F body, G tail) {
  const DNXBnData d = dnx_bn_data;
  vex::gridStrideLanes<BN_THREADS>(count, [&](unsigned i) {
    const unsigned p = i % d.step;
    if (d.area >= d.step || p < d.area)
      body(i, p / d.nrch % d.nchn);
    else
      tail(i);
  });
}

template <typename T>
__global__ void batchPreVarKernel(T* out, const T* x, const T* mean, unsigned count) {
  forEachStatistic(
      count,
      [&](unsigned i, unsigned c) {
        const T d = x[i] - mean[c];
        out[i] = d * d;
      },
      [&](unsigned i) { out[i] = T(0); });
}

// INVERSE: out = (x - b) / a, else out = a x + b.
template <typename T, bool INVERSE>
__global__ void batchAffineKernel(T* out, const T* x, const T* a, const T* b, unsigned count) {
  forEachStatistic(
      count, [&](unsigned i, unsigned c) { out[i] = INVERSE ? (x[i] - b[c]) / a[c] : a[c] * x[i] + b[c]; },
      [&](unsigned i) { out[i] = T(0); });
}

// dx += gamma (N dy - S0 - xhat S1) / (sigma N), the gradient through the
// batch statistics; s1 = sum of xhat dy, s0 = sum of dy per statistic.
template <typename T, bool SCALED>
__global__ void batchNormDeltaKernel(T* dx, const T* dy, const T* xhat, const T* sigma, const T* gamma, const T* s1,
                                     const T* s0, unsigned count) {
  const T n = T(dnx_bn_data.batch);
  forEachStatistic(
      count,
      [&](unsigned i, unsigned c) {
        const T g = (n * dy[i] - s0[c] - xhat[i] * s1[c]) / (sigma[c] * n);
        dx[i] += SCALED ? gamma[c] * g : g;
      },
      [](unsigned) {});
}

template <typename T>
void fillDevice(const vex::DeviceVector<T>& v, T value) {
  if (v.length() != 0) vex::vecScalarOp<T, vex::VEC_FILL>(v.data, value, v.length());
}

}  // namespace

template <typename T>
std::unique_ptr<DNXBatchNormElement<T>> DNXBatchNormElement<T>::create(DNXContext<T>& ctx, const std::string& name,
                                                                       const dnxns::BatchNormParam& p) {
  return std::make_unique<DNXBatchNormImpl<T>>(ctx, name, p);
}

template <typename T>
DNXBatchNormImpl<T>::DNXBatchNormImpl(DNXContext<T>& ctx, const std::string& name, const dnxns::BatchNormParam& p)
    : DNXBatchNormElement<T>(ctx, name),
      epsilon(p.epsilon() > 0 ? p.epsilon() : 1e-5f),
      decay(p.decay() > 0 ? p.decay() : 0.999f),
      scaled(p.scaled()) {
  launchCap(gMAX_GRID_batchPreVarKernel, batchPreVarKernel<float>, BN_BLOCK);
  launchCap(gMAX_GRID_batchAffineKernel, batchAffineKernel<float, false>, BN_BLOCK);
  launchCap(gMAX_GRID_batchNormDeltaKernel, batchNormDeltaKernel<float, true>, BN_BLOCK);
  if (decay > 1) vex::fault("invalid decay parameter in '%s'", name.c_str());
}

template <typename T>
void DNXBatchNormImpl<T>::initParamNames(std::vector<std::string>& names, unsigned id) {
  if (scaled) DNXBatchNormElement<T>::initParamNames(names, id);
}

template <typename T>
void DNXBatchNormImpl<T>::update() {
  if (scaled) DNXBatchNormElement<T>::update();
}

template <typename T>
DNXFeaturesParam DNXBatchNormImpl<T>::init(const DNXFeaturesParam& input) {
  features = input;
  perUnit = input.channels == 1;
  const unsigned n = count();
  DNXParamElement<T>::init(n, 1, n, 1, n);
  this->describe(input, input.length);
  return input;
}

template <typename T>
void DNXBatchNormImpl<T>::createParams() {
  DNXBatchNormElement<T>::createParams();
  const unsigned n = count();
  fillDevice(vex::DeviceVector<T>(this->W().data.data, n), T(1));
  for (vex::DeviceVector<T>* v : {&batchMean, &batchVariance, &stdDev, &runningMean, &runningVariance}) v->alloc(n);
  fillDevice(runningMean, T(0));
  fillDevice(runningVariance, T(0));
}

template <typename T>
void DNXBatchNormImpl<T>::writeParams(std::ostream& os) const {
  DNXBatchNormElement<T>::writeParams(os);
  runningMean.write(os);
  runningVariance.write(os);
  const float tail[2] = {statWeight, 0.0f};
  os.write(reinterpret_cast<const char*>(tail), sizeof tail);
}

template <typename T>
void DNXBatchNormImpl<T>::readParams(std::istream& is) const {
  DNXBatchNormElement<T>::readParams(is);
  runningMean.read(is);
  runningVariance.read(is);
  float tail[2] = {0, 0};
  is.read(reinterpret_cast<char*>(tail), sizeof tail);
  statWeight = tail[0];
}

template <typename T>
void DNXBatchNormImpl<T>::setConstants(const DSequence<T>& x) const {
  const unsigned n = count();
  const DNXBnData d{perUnit ? 1u : x.features / n, n, x.units, x.stride, unsigned((size_t)x.frames * x.units / n)};
  __vexSafeCall(cudaMemcpyToSymbol(dnx_bn_data, &d, sizeof d), DNX_SRC_BN, __LINE__);
}

template <typename T>
void DNXBatchNormImpl<T>::aggregateValues(const vex::DeviceVector<T>& out, const DSequence<T>& seq, SCType sc,
                                          bool average) {
  const unsigned n = count();
  const size_t perStatistic = (size_t)seq.frames * seq.units / n;
  T const factor = average ? T(1) / T(perStatistic) : T(1);
  vexlas::BlasContext* const las = this->ctx->btx();
  if (perUnit) {
    sumBuffer.alloc((size_t)seq.frames * seq.units);
    seq.pack(sumBuffer, sc);
    this->ctx->dfn().findRowSum(out, vexlas::DenseMatrix<T>(las, sumBuffer.data, n, perStatistic, n), factor, T(0));
    return;
  }
  // Each sample column split into its n channel columns: the column sums are
  // then per channel and sample, and their row sums per channel.
  const unsigned rows = seq.features / n;
  if ((size_t)rows * seq.batch * n != seq.units) vex::fault("incompatible reshape parameters");
  DSequence<T> planes;
  planes.mock(seq);
  planes.features = rows;
  planes.batch = seq.batch * n;
  const size_t columns = (size_t)seq.frames * seq.batch;
  sumBuffer.alloc(columns * n);
  planes.findColumnSum(sumBuffer, sc);
  this->ctx->dfn().findRowSum(out, vexlas::DenseMatrix<T>(las, sumBuffer.data, n, columns, n), factor, T(0));
}

template <typename T>
float DNXBatchNormImpl<T>::aggregateStat(const vex::DeviceVector<T>& r, const vex::DeviceVector<T>& b, float f) {
  const size_t n = r.length();
  if (statWeight == 0) {
    r.copy(b, 0, 0, n);
    if (f != 1) vex::vecScalarOp<T, vex::VEC_SCALE>(r.data, T(f), n);
    return 1;
  }
  const float past = statWeight * decay, s = 1 + past;
  vex::axpby<T>(r.data, T(f / s), b.data, T(past / s), n);
  return s;
}

template <typename T>
void DNXBatchNormImpl<T>::batchNormalize(DSequence<T>& y, const DSequence<T>& x, const vex::DeviceVector<T>& mean,
                                         const vex::DeviceVector<T>& variance) {
  const unsigned n = count();
  stdDev.copy(variance, 0, 0, n);
  vex::vecScalarOp<T, vex::VEC_SQRT>(stdDev.data, T(epsilon), n);
  const size_t len = work.length();
  if (len == 0) return;
  auto normalize = batchAffineKernel<T, true>;
  VEX_LAUNCH(normalize, gridSize(gMAX_GRID_batchAffineKernel, len, BN_THREADS), BN_BLOCK)
  (work.frameData(SC_VALUE), x.frameData(SC_VALUE), stdDev.data, mean.data, unsigned(len));
  if (scaled) {
    const size_t ylen = y.length();
    auto affine = batchAffineKernel<T, false>;
    VEX_LAUNCH(affine, gridSize(gMAX_GRID_batchAffineKernel, ylen, BN_THREADS), BN_BLOCK)
    (y.frameData(SC_VALUE), work.frameData(SC_VALUE), this->W().data.data, this->bias().data, unsigned(ylen));
    return;
  }
  y.copy(work, SC_VALUE);
  y.copy(work, SC_GRADIENT);
}

template <typename T>
void DNXBatchNormImpl<T>::forward(const DSequence<T>& x, DSequence<T>& y) {
  work.alloc(x.features, x.batch, x.frames, x.stride);
  setConstants(x);
  if (!this->ctx->training()) return batchNormalize(y, x, runningMean, runningVariance);
  const size_t len = work.length();
  if (len == 0) return;
  aggregateValues(batchMean, x, SC_VALUE, true);
  VEX_LAUNCH(batchPreVarKernel<T>, gridSize(gMAX_GRID_batchPreVarKernel, len, BN_THREADS), BN_BLOCK)
  (work.frameData(SC_VALUE), x.frameData(SC_VALUE), batchMean.data, unsigned(len));
  aggregateValues(batchVariance, work, SC_VALUE, true);
  // Both running statistics fold in this batch with the weight as it stood before it.
  aggregateStat(runningMean, batchMean, 1);
  const size_t m = (size_t)x.frames * x.units / count();
  statWeight = aggregateStat(runningVariance, batchVariance, m > 1 ? float(m) / float(m - 1) : 1.0f);
  batchNormalize(y, x, batchMean, batchVariance);
}

template <typename T>
void DNXBatchNormImpl<T>::backwardParams(const DSequence<T>& x, const DSequence<T>& y) {
  setConstants(x);
  aggregateValues(this->dbias(), y, SC_GRADIENT, false);
  DNXDfnUtil<T>::hadamardProduct(work, SC_GRADIENT, work, SC_VALUE, y, SC_GRADIENT);
  const vex::DeviceVector<T> dscale(this->dW().data.data, count());
  aggregateValues(dscale, work, SC_GRADIENT, false);
}

// The input gradient reads the sums backwardParams leaves in dscale and dbias.
template <typename T>
void DNXBatchNormImpl<T>::backward(const DSequence<T>& x, const DSequence<T>& y) {
  backwardParams(x, y);
  const vex::DeviceVector<T> dscale(this->dW().data.data, count());
  const size_t len = x.length();
  if (len == 0) return;
  auto kernel = scaled ? batchNormDeltaKernel<T, true> : batchNormDeltaKernel<T, false>;
  VEX_LAUNCH(kernel, gridSize(gMAX_GRID_batchNormDeltaKernel, len, BN_THREADS), BN_BLOCK)
  (x.frameData(SC_GRADIENT), y.frameData(SC_GRADIENT), work.frameData(SC_VALUE), stdDev.data, this->W().data.data,
   dscale.data, this->dbias().data, unsigned(len));
}

template class DNXBatchNormElement<float>;
template class DNXBatchNormImpl<float>;

}  // namespace dnxnet
