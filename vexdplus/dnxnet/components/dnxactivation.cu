// Activation kernels: one instance per type and padding form for the simple
// activations, one fused kernel per direction for the LSTM gates.
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/components/dnxactivation.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

#include <cmath>

#define DNX_SRC_ACTIVATION "vexdplus/dnxnet/components/dnxactivation.cu"

namespace dnxnet {

// Geometry of the LSTM gate kernels, rewritten before every gate launch.
struct DNXActData {
  unsigned nrow;      // H, rows of the hidden output
  unsigned area;      // hidden output units (H x batch)
  unsigned step;      // hidden output (and cell-state) stride
  unsigned array[3];  // activation types f, g, h
};

__constant__ DNXActData dnx_act_data;
__constant__ float dnx_leaky_relu_coeff = DNXActivation<float>::defaultLeakyReluCoeff;

unsigned long gMAX_GRID_simpleActivation = 0;
unsigned long gMAX_GRID_simpleDerivative = 0;
unsigned long gMAX_GRID_activateLstmGates = 0;
unsigned long gMAX_GRID_deriveLstmGates = 0;

namespace {

// The host's copy of dnx_leaky_relu_coeff on the device it was last written
// to: a model that runs with the slope already in force copies nothing (each
// device keeps a constant of its own, initially the default).
float leakyReluCoeffInForce = DNXActivation<float>::defaultLeakyReluCoeff;
int leakyReluCoeffDevice = -1;

constexpr unsigned ACT_THREADS = 128;
constexpr unsigned ACT_BLOCK = vex::laneThreads<ACT_THREADS>;

using dnxns::Activation;

// tanh within 2.5 ulp (the device library's own is within 2) without a
// library call, so that the gate kernels stay in registers: with
// m = expm1(-2 |x|), tanh |x| = -m / (m + 2). expm1 by y = n ln 2 + r,
// |r| <= ln 2 / 2 (Cody-Waite, ln 2 in two parts), the Taylor polynomial of
// expm1(r) to r^7, and expm1(y) = 2^n expm1(r) + (2^n - 1), both terms exact
// but for one rounding. NaN stays NaN. The selections work on the bits, as
// integers: a selection between float values would become a branch (float
// arithmetic may trap), and a loop over the elements would not vectorise.
__device__ __forceinline__ float tanhInline(float x) {
  const int bits = __float_as_int(x) & 0x7fffffff;                        // |x|
  const float a = __int_as_float(bits < 0x41100000 ? bits : 0x41100000);  // min(|x|, 9): tanh(9) rounds to 1
  const int nan = bits > 0x7f800000 ? 0x7fc00000 : 0;
  const float y = -2.0f * a;
  const float shift = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const float t = y * 1.44269504f + shift;
  const float n = t - shift;
  const int k = __float_as_int(t) - __float_as_int(shift);
  const float r = (y - n * 0.693359375f) + n * 2.12194440e-4f;
  // The polynomial in pairs of terms (Estrin), a shorter chain than Horner's.
  const float r2 = r * r, r4 = r2 * r2;
  const float p = (0.5f + r * (1.0f / 6.0f)) + r2 * (1.0f / 24.0f + r * (1.0f / 120.0f)) +
                  r4 * (1.0f / 720.0f + r * (1.0f / 5040.0f));
  const float scale = __int_as_float(int((unsigned(k) + 127u) << 23));
  const float m = (p * r2 + r) * scale + (scale - 1.0f);
  return __int_as_float(__float_as_int(copysignf(-m / (m + 2.0f), x)) | nan);
}

template <int TYPE>
__device__ __forceinline__ float activate(float x) {
  switch (TYPE) {
    case Activation::SIGMOID:
      return (1.0f + tanhInline(x * 0.5f)) * 0.5f;
    case Activation::TANH:
      return tanhInline(x);
    case Activation::ELU:
      return expf(x) - 1.0f;  // for every x: trained parameters rely on it
    case Activation::RELU:
      return x > 0 ? x : 0.0f;  // NaN gives 0
    case Activation::LEAKY_RELU:
      return x > 0 ? x : dnx_leaky_relu_coeff * x;
    // log(1 + exp(x)) without overflow: x + log1p(exp(-x)) for positive x.
    case Activation::SOFT_RELU:
      return x > 0 ? x + log1pf(expf(-x)) : log1pf(expf(x));
    case Activation::SOFT_SIGN:
      return x / (1.0f + fabsf(x));
    default:
      return 0.0f;
  }
}

// The gradient g through the activation whose output was y.
template <int TYPE>
__device__ __forceinline__ float derive(float g, float y) {
  switch (TYPE) {
    case Activation::SIGMOID:
      return g * y * (1.0f - y);
    case Activation::TANH:
      return g * (1.0f - y * y);
    case Activation::ELU:
      return g * (y + 1.0f);
    case Activation::RELU:
      return y > 0 ? g : 0.0f;
    case Activation::LEAKY_RELU:
      return y > 0 ? g : dnx_leaky_relu_coeff * g;
    case Activation::SOFT_RELU:
      return g * (1.0f - expf(-y));
    case Activation::SOFT_SIGN: {
      const float d = 1.0f - fabsf(y);
      return g * d * d;
    }
    default:
      return 0.0f;
  }
}

// The same by a type known at run time only (the LSTM gates); 0 for a type
// outside the table.
__device__ float activateAny(unsigned type, float x) {
  switch (type) {
    case Activation::IDENTITY:
      return x;
    case Activation::SIGMOID:
      return activate<Activation::SIGMOID>(x);
    case Activation::TANH:
      return activate<Activation::TANH>(x);
    case Activation::ELU:
      return activate<Activation::ELU>(x);
    case Activation::RELU:
      return activate<Activation::RELU>(x);
    case Activation::LEAKY_RELU:
      return activate<Activation::LEAKY_RELU>(x);
    case Activation::SOFT_RELU:
      return activate<Activation::SOFT_RELU>(x);
    case Activation::SOFT_SIGN:
      return activate<Activation::SOFT_SIGN>(x);
    default:
      return 0.0f;
  }
}

__device__ float deriveAny(unsigned type, float g, float y) {
  switch (type) {
    case Activation::IDENTITY:
      return g;
    case Activation::SIGMOID:
      return derive<Activation::SIGMOID>(g, y);
    case Activation::TANH:
      return derive<Activation::TANH>(g, y);
    case Activation::ELU:
      return derive<Activation::ELU>(g, y);
    case Activation::RELU:
      return derive<Activation::RELU>(g, y);
    case Activation::LEAKY_RELU:
      return derive<Activation::LEAKY_RELU>(g, y);
    case Activation::SOFT_RELU:
      return derive<Activation::SOFT_RELU>(g, y);
    case Activation::SOFT_SIGN:
      return derive<Activation::SOFT_SIGN>(g, y);
    default:
      return 0.0f;
  }
}

// DENSE: every index below count; otherwise padding indexes are set to 0.
template <typename T, int TYPE, bool DENSE>
__global__ void simpleActivationKernel(T* values, unsigned units, unsigned stride, unsigned count) {
  vex::gridStrideLanes<ACT_THREADS>(count, [&](unsigned i) {
    values[i] = (DENSE || units >= stride || i % stride < units) ? activate<TYPE>(values[i]) : T(0);
  });
}

template <typename T, int TYPE, bool DENSE>
__global__ void simpleDerivativeKernel(T* gradients, const T* values, unsigned units, unsigned stride, unsigned count) {
  vex::gridStrideLanes<ACT_THREADS>(count, [&](unsigned i) {
    gradients[i] = (DENSE || units >= stride || i % stride < units) ? derive<TYPE>(gradients[i], values[i]) : T(0);
  });
}

// Gate types fixed at compile time (no call per element), or ANY_TYPE: read
// from dnx_act_data.
constexpr int ANY_TYPE = -1;

template <int TYPE>
__device__ __forceinline__ float activateGate(unsigned type, float x) {
  if constexpr (TYPE == ANY_TYPE)
    return activateAny(type, x);
  else
    return activate<TYPE>(x);
}

template <int TYPE>
__device__ __forceinline__ float deriveGate(unsigned type, float g, float y) {
  if constexpr (TYPE == ANY_TYPE)
    return deriveAny(type, g, y);
  else
    return derive<TYPE>(g, y);
}

template <typename T, bool FIRST, int F = ANY_TYPE, int G = ANY_TYPE, int H_ = ANY_TYPE>
__global__ void activateLstmGatesKernel(T* out, T* cell, T* gates) {
  const unsigned H = dnx_act_data.nrow;
  const unsigned f = dnx_act_data.array[0], g = dnx_act_data.array[1], h = dnx_act_data.array[2];
  const long step = dnx_act_data.step;
  // Element i is row i mod H of column col; b addresses that row of the
  // column's first gate block.
  vex::gridStrideLanesByRow<ACT_THREADS>(dnx_act_data.area, H, [&](unsigned i, unsigned col) {
    const long b = long(i) + 3L * H * col;
    const T z = gates[b] = activateGate<G>(g, gates[b]);
    const T fg = gates[b + H] = activateGate<F>(f, gates[b + H]);
    const T ig = gates[b + 2 * H] = activateGate<F>(f, gates[b + 2 * H]);
    const T og = gates[b + 3 * H] = activateGate<F>(f, gates[b + 3 * H]);
    const T c = fg * (FIRST ? T(0) : cell[long(i) - step]) + z * ig;
    cell[i] = c;
    out[i] = activateGate<H_>(h, c) * og;
  });
}

template <typename T, bool FIRST, int F = ANY_TYPE, int G = ANY_TYPE, int H_ = ANY_TYPE>
__global__ void deriveLstmGatesKernel(const T* outGrad, const T* gates, T* gatesGrad, const T* cell, T* cellGrad) {
  const unsigned H = dnx_act_data.nrow;
  const unsigned f = dnx_act_data.array[0], g = dnx_act_data.array[1], h = dnx_act_data.array[2];
  const long step = dnx_act_data.step;
  vex::gridStrideLanesByRow<ACT_THREADS>(dnx_act_data.area, H, [&](unsigned i, unsigned col) {
    const long b = long(i) + 3L * H * col;  // as in the forward kernel
    const T z = gates[b], fg = gates[b + H], ig = gates[b + 2 * H], og = gates[b + 3 * H];
    const T dh = outGrad[i];
    const T a = activateGate<H_>(h, cell[i]);
    const T dc = cellGrad[i] += deriveGate<H_>(h, og * dh, a);
    T df = 0;
    if (!FIRST) {
      cellGrad[i - step] += fg * dc;
      df = dc * cell[i - step];
    }
    gatesGrad[b] = deriveGate<G>(g, ig * dc, z);
    gatesGrad[b + H] = deriveGate<F>(f, df, fg);
    gatesGrad[b + 2 * H] = deriveGate<F>(f, z * dc, ig);
    gatesGrad[b + 3 * H] = deriveGate<F>(f, dh * a, og);
  });
}

// The default gate types (f sigmoid, g and h tanh) run the instance with the
// types fixed; any other combination reads them at run time.
template <typename T>
bool defaultGates(const DNXLstmActivation<T>& a) {
  return a.f == Activation::SIGMOID && a.g == Activation::TANH && a.h == Activation::TANH;
}

// Runs the simple kernel of one type on count elements from data.
template <typename T, int TYPE>
void launchSimple(bool forward, bool dense, unsigned long count, T* values, T* gradients, unsigned units,
                  unsigned stride) {
  const unsigned long cap = forward ? gMAX_GRID_simpleActivation : gMAX_GRID_simpleDerivative;
  const unsigned grid = gridSize(cap, count, ACT_THREADS);
  if (grid == 0) return;
  if (forward) {
    auto k = dense ? simpleActivationKernel<T, TYPE, true> : simpleActivationKernel<T, TYPE, false>;
    VEX_LAUNCH(k, grid, ACT_BLOCK)(values, units, stride, (unsigned)count);
  } else {
    auto k = dense ? simpleDerivativeKernel<T, TYPE, true> : simpleDerivativeKernel<T, TYPE, false>;
    VEX_LAUNCH(k, grid, ACT_BLOCK)(gradients, values, units, stride, (unsigned)count);
  }
}

// Frame selection of the simple activations: returns false for an
// unsupported type, after launching nothing.
template <typename T>
bool runSimple(dnxns::Activation_Type type, bool forward, const DSequence<T>& seq, unsigned t) {
  const bool one = t < seq.frames || seq.frames == 1;
  const unsigned first = t < seq.frames ? t : 0;
  const unsigned long count = one ? seq.units : seq.length();
  const bool dense = one || seq.units == seq.stride;
  T* v = seq.frameData(SC_VALUE, first);
  T* g = seq.frameData(SC_GRADIENT, first);
  switch (type) {
    case Activation::SIGMOID:
      launchSimple<T, Activation::SIGMOID>(forward, dense, count, v, g, seq.units, seq.stride);
      break;
    case Activation::TANH:
      launchSimple<T, Activation::TANH>(forward, dense, count, v, g, seq.units, seq.stride);
      break;
    case Activation::ELU:
      launchSimple<T, Activation::ELU>(forward, dense, count, v, g, seq.units, seq.stride);
      break;
    case Activation::RELU:
      launchSimple<T, Activation::RELU>(forward, dense, count, v, g, seq.units, seq.stride);
      break;
    case Activation::LEAKY_RELU:
      launchSimple<T, Activation::LEAKY_RELU>(forward, dense, count, v, g, seq.units, seq.stride);
      break;
    case Activation::SOFT_RELU:
      launchSimple<T, Activation::SOFT_RELU>(forward, dense, count, v, g, seq.units, seq.stride);
      break;
    case Activation::SOFT_SIGN:
      launchSimple<T, Activation::SOFT_SIGN>(forward, dense, count, v, g, seq.units, seq.stride);
      break;
    default:
      return false;
  }
  return true;
}

template <typename T>
void setActData(const DSequence<T>& out, const DNXLstmActivation<T>& a) {
  const DNXActData data{out.features, out.units, out.stride, {(unsigned)a.f, (unsigned)a.g, (unsigned)a.h}};
  __vexSafeCall(cudaMemcpyToSymbol(dnx_act_data, &data, sizeof data), DNX_SRC_ACTIVATION, __LINE__);
}

}  // namespace

template <typename T>
DNXActivation<T>::DNXActivation() {
  auto forward = simpleActivationKernel<float, Activation::SIGMOID, true>;
  auto backward = simpleDerivativeKernel<float, Activation::SIGMOID, true>;
  launchCap(gMAX_GRID_simpleActivation, forward, ACT_BLOCK);
  launchCap(gMAX_GRID_simpleDerivative, backward, ACT_BLOCK);
  auto gatesForward = activateLstmGatesKernel<float, false>;
  auto gatesBackward = deriveLstmGatesKernel<float, false>;
  launchCap(gMAX_GRID_activateLstmGates, gatesForward, ACT_BLOCK);
  launchCap(gMAX_GRID_deriveLstmGates, gatesBackward, ACT_BLOCK);
}

template <typename T>
std::unique_ptr<DNXActivation<T>> DNXActivation<T>::create(dnxns::Activation_Type type) {
  return std::unique_ptr<DNXActivation<T>>(new DNXSimpleActivation<T>(type));
}

template <typename T>
std::unique_ptr<DNXActivation<T>> DNXActivation<T>::createLstm(const dnxns::Activation_Type* types,
                                                               const DSequence<T>& gates, const DSequence<T>& cell) {
  return std::unique_ptr<DNXActivation<T>>(new DNXLstmActivation<T>(types, gates, cell));
}

template <typename T>
void DNXActivation<T>::setLeakyReluCoeff(float coeff) {
  if (!(coeff > 0)) return;
  int device = 0;
  __vexSafeCall(cudaGetDevice(&device), DNX_SRC_ACTIVATION, __LINE__);
  if (coeff == leakyReluCoeffInForce && device == leakyReluCoeffDevice) return;
  __vexSafeCall(cudaMemcpyToSymbol(dnx_leaky_relu_coeff, &coeff, sizeof coeff), DNX_SRC_ACTIVATION, __LINE__);
  leakyReluCoeffInForce = coeff;
  leakyReluCoeffDevice = device;
}

template <typename T>
void DNXSimpleActivation<T>::forward(const DSequence<T>& seq, unsigned t) const {
  if (type == Activation::IDENTITY) return;
  if (!runSimple(type, true, seq, t)) vex::fault("Unsupported activation type");
}

template <typename T>
void DNXSimpleActivation<T>::backward(const DSequence<T>& seq, unsigned t) const {
  if (type != Activation::IDENTITY) runSimple(type, false, seq, t);
}

template <typename T>
void DNXLstmActivation<T>::forward(const DSequence<T>& out, unsigned t) const {
  setActData(out, *this);
  const unsigned grid = gridSize(gMAX_GRID_activateLstmGates, out.units, ACT_THREADS);
  if (grid == 0) return;
  constexpr int S = Activation::SIGMOID, H = Activation::TANH;
  auto k = defaultGates(*this)
               ? (t == 0 ? activateLstmGatesKernel<T, true, S, H, H> : activateLstmGatesKernel<T, false, S, H, H>)
               : (t == 0 ? activateLstmGatesKernel<T, true> : activateLstmGatesKernel<T, false>);
  VEX_LAUNCH(k, grid, ACT_BLOCK)
  (out.frameData(SC_VALUE, t), cell->frameData(SC_VALUE, t), gates->frameData(SC_VALUE, t));
}

template <typename T>
void DNXLstmActivation<T>::backward(const DSequence<T>& out, unsigned t) const {
  setActData(out, *this);
  const unsigned grid = gridSize(gMAX_GRID_deriveLstmGates, out.units, ACT_THREADS);
  if (grid == 0) return;
  constexpr int S = Activation::SIGMOID, H = Activation::TANH;
  auto k = defaultGates(*this)
               ? (t == 0 ? deriveLstmGatesKernel<T, true, S, H, H> : deriveLstmGatesKernel<T, false, S, H, H>)
               : (t == 0 ? deriveLstmGatesKernel<T, true> : deriveLstmGatesKernel<T, false>);
  VEX_LAUNCH(k, grid, ACT_BLOCK)
  (out.frameData(SC_GRADIENT, t), gates->frameData(SC_VALUE, t), gates->frameData(SC_GRADIENT, t),
   cell->frameData(SC_VALUE, t), cell->frameData(SC_GRADIENT, t));
}

template class DNXActivation<float>;
template class DNXSimpleActivation<float>;
template class DNXLstmActivation<float>;

}  // namespace dnxnet
