// Cost evaluation in one launch (blocks reduce their terms, the last block to
// finish adds the block sums) and element-wise cost gradients.
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/components/dnxcost.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#include <cfloat>
#include <cmath>

#define DNX_SRC_COST "vexdplus/dnxnet/components/dnxcost.cu"

namespace dnxnet {

// Blocks of the running evaluation that have finished; 0 between evaluations.
__device__ unsigned dnx_cost_sem;

unsigned long gMAX_GRID_costGradientKernel = 0;

namespace {

using dnxns::Process;

constexpr unsigned EVAL_THREADS = 32;
// Blocks of an evaluation: one per EVAL_SPAN terms, at most EVAL_BLOCKS,
// whatever the device's occupancy (the workers on the host backend), so
// that the terms fall into the same block sums, and the cost is rounded the
// same, whatever runs it. A batch's few thousand terms take one block: on
// the host backend every further block of this kernel, which waits at
// barriers, costs more than its share of the sum.
constexpr unsigned EVAL_BLOCKS = 64;
constexpr unsigned EVAL_SPAN = 1u << 14;
constexpr unsigned GRAD_THREADS = 128;
constexpr unsigned GRAD_BLOCK = vex::laneThreads<GRAD_THREADS>;
// Where the cross-entropy gradient has no finite value (an output of exactly
// 0 or 1, or one so close that the quotient overflows), it is taken at the
// output kept this far from 0 and 1.
constexpr float CE_MARGIN = 1e-7f;

// ln 2^-149, the logarithm of the smallest positive float. Below that float
// (and NaN) the logarithm is taken there, by a comparison rather than by
// raising v to it: where subnormals are flushed the bound itself reads as 0.
constexpr float LOG_SMALLEST = -103.278931f;
__device__ __forceinline__ float clampLog(float v) { return v > 1.4e-45f ? logf(v) : LOG_SMALLEST; }
__device__ __forceinline__ float sigma(float v) { return (1.0f + tanhf(v * 0.5f)) * 0.5f; }

template <int TYPE>
__device__ float costTerm(float y, float t) {
  switch (TYPE) {
    case Process::MEAN_SQ_ERROR: {
      const double d = y - t;
      return (float)(d * d) / 2;
    }
    case Process::ABSOLUTE_VALUE:
      return fabsf(y - t);
    case Process::MARGIN:
      return t == 1 ? (float)fmax(0.0, 1.0 - (double)y) : t == -1 ? (float)fmax(0.0, 1.0 + (double)y) : NAN;
    case Process::SOFT_MARGIN:
      return t == 1 ? (float)log(1.0 + (double)expf(-y)) : t == -1 ? (float)log(1.0 + (double)expf(y)) : NAN;
    case Process::CROSS_ENTROPY:
      return -t * clampLog(y) - (1 - t) * clampLog(1 - y);
    case Process::CROSS_ENTROPY_LOGIT:
      return (1 - t) * y + clampLog(1 + expf(-y));
    case Process::CROSS_ENTROPY_MULTICLASS:
      return t == 0 ? 0.0f : -t * clampLog(y);
    default:
      return 0.0f;
  }
}

template <int TYPE>
__device__ float costGradient(float y, float t) {
  switch (TYPE) {
    case Process::MEAN_SQ_ERROR:
      return y - t;
    case Process::ABSOLUTE_VALUE:
      return y > t ? 1.0f : y < t ? -1.0f : 0.0f;
    case Process::MARGIN:
      return t == 1 ? (y < 1 ? -1.0f : 0.0f) : t == -1 ? (y > -1 ? 1.0f : 0.0f) : NAN;
    case Process::SOFT_MARGIN:
      return t == 1 ? -sigma(-y) : t == -1 ? sigma(y) : NAN;
    case Process::CROSS_ENTROPY: {
      const float g = (y - t) / (y * (1 - y));
      if (fabsf(g) <= FLT_MAX || !(y >= 0 && y <= 1)) return g;
      const float c = fminf(fmaxf(y, CE_MARGIN), 1.0f - CE_MARGIN);
      return (c - t) / (c * (1 - c));
    }
    case Process::CROSS_ENTROPY_LOGIT:
      return (1 - t) - sigma(-y);
    default:
      return 0.0f;
  }
}

template <typename T, int TYPE>
__global__ void costEvaluationKernel(T* partial, const T* output, const T* target, unsigned units, unsigned stride,
                                     unsigned count) {
  VEX_DYNAMIC_SHARED(T, s_val);
  __shared__ bool last;
  T sum = 0;
  vex::gridStride(count, [&](unsigned i) {
    if (units >= stride || i % stride < units) sum += costTerm<TYPE>(output[i], target[i]);
  });
  s_val[threadIdx.x] = sum;
  vex::blockSum<EVAL_THREADS>(s_val);
  if (threadIdx.x == 0) {
    partial[blockIdx.x] = s_val[0];
    __threadfence();
    last = atomicInc(&dnx_cost_sem, gridDim.x) == gridDim.x - 1;
  }
  __syncthreads();
  if (!last) return;
  T total = 0;
  for (unsigned b = threadIdx.x; b < gridDim.x; b += EVAL_THREADS) total += ((volatile T*)partial)[b];
  s_val[threadIdx.x] = total;
  vex::blockSum<EVAL_THREADS>(s_val);
  if (threadIdx.x == 0) {
    partial[0] = s_val[0];
    dnx_cost_sem = 0;
  }
}

template <typename T, int TYPE>
__global__ void costGradientKernel(T* gradient, const T* output, const T* target, unsigned units, unsigned stride,
                                   unsigned batch, unsigned count) {
  vex::gridStrideLanes<GRAD_THREADS>(count, [&](unsigned i) {
    gradient[i] = (units >= stride || i % stride < units) ? costGradient<TYPE>(output[i], target[i]) / (T)batch : T(0);
  });
}

template <typename T, int TYPE>
void launchEvaluation(unsigned grid, T* partial, const T* y, const T* t, unsigned units, unsigned stride,
                      unsigned count) {
  auto kernel = costEvaluationKernel<T, TYPE>;
  VEX_LAUNCH(kernel, grid, EVAL_THREADS, EVAL_THREADS * sizeof(T))(partial, y, t, units, stride, count);
}

template <typename T, int TYPE>
void launchGradient(unsigned grid, T* g, const T* y, const T* t, unsigned units, unsigned stride, unsigned batch,
                    unsigned count) {
  auto kernel = costGradientKernel<T, TYPE>;
  VEX_LAUNCH(kernel, grid, GRAD_BLOCK)(g, y, t, units, stride, batch, count);
}

}  // namespace

template <typename T>
DNXCostFunction<T>::DNXCostFunction(dnxns::Process_CostFunction type) : type(type) {
  auto gradient = costGradientKernel<float, Process::MEAN_SQ_ERROR>;
  launchCap(gMAX_GRID_costGradientKernel, gradient, GRAD_BLOCK);
  partial.alloc(EVAL_BLOCKS);
}

template <typename T>
T DNXCostFunction<T>::findValue(const DSequence<T>& output, const DSequence<T>& target) const {
  if (type == Process::NONE) return 0;
  const unsigned zero = 0;
  __vexSafeCall(cudaMemcpyToSymbol(dnx_cost_sem, &zero, sizeof zero), DNX_SRC_COST, __LINE__);
  const size_t count = output.length();
  const unsigned grid = gridSize(EVAL_BLOCKS, count, EVAL_SPAN);
  if (grid == 0) return 0;
  T* y = output.frameData(SC_VALUE);
  const T* t = target.frameData(SC_VALUE);
  const unsigned u = output.units, s = output.stride, n = (unsigned)count;
  switch (type) {
    case Process::MEAN_SQ_ERROR:
      launchEvaluation<T, Process::MEAN_SQ_ERROR>(grid, partial.data, y, t, u, s, n);
      break;
    case Process::ABSOLUTE_VALUE:
      launchEvaluation<T, Process::ABSOLUTE_VALUE>(grid, partial.data, y, t, u, s, n);
      break;
    case Process::MARGIN:
      launchEvaluation<T, Process::MARGIN>(grid, partial.data, y, t, u, s, n);
      break;
    case Process::SOFT_MARGIN:
      launchEvaluation<T, Process::SOFT_MARGIN>(grid, partial.data, y, t, u, s, n);
      break;
    case Process::CROSS_ENTROPY:
      launchEvaluation<T, Process::CROSS_ENTROPY>(grid, partial.data, y, t, u, s, n);
      break;
    case Process::CROSS_ENTROPY_LOGIT:
      launchEvaluation<T, Process::CROSS_ENTROPY_LOGIT>(grid, partial.data, y, t, u, s, n);
      break;
    case Process::CROSS_ENTROPY_MULTICLASS:
      launchEvaluation<T, Process::CROSS_ENTROPY_MULTICLASS>(grid, partial.data, y, t, u, s, n);
      break;
    default:
      return 0;
  }
  dnxnet::synchronize(DNX_SRC_COST, __LINE__);
  T total;
  __vexSafeCall(cudaMemcpy(&total, partial.data, sizeof total, cudaMemcpyDeviceToHost), DNX_SRC_COST, __LINE__);
  if (std::isnan(total)) vex::fault("NAN cost value (cf=%d)", (int)type);
  return total / output.batch;
}

template <typename T>
void DNXCostFunction<T>::backward(const DSequence<T>& output, const DSequence<T>& target) {
  findGradient(output, target, type == Process::CROSS_ENTROPY_MULTICLASS ? Process::MEAN_SQ_ERROR : type);
}

template <typename T>
void DNXCostFunction<T>::findGradient(const DSequence<T>& output, const DSequence<T>& target,
                                      dnxns::Process_CostFunction type) const {
  if (type == Process::NONE) return output.setAllZero(SC_GRADIENT);
  const size_t count = output.length();
  const unsigned grid = gridSize(gMAX_GRID_costGradientKernel, count, GRAD_THREADS);
  if (grid == 0) return;
  T* g = output.frameData(SC_GRADIENT);
  const T* y = output.frameData(SC_VALUE);
  const T* t = target.frameData(SC_VALUE);
  const unsigned u = output.units, s = output.stride, b = output.batch, n = (unsigned)count;
  switch (type) {
    case Process::MEAN_SQ_ERROR:
      launchGradient<T, Process::MEAN_SQ_ERROR>(grid, g, y, t, u, s, b, n);
      break;
    case Process::ABSOLUTE_VALUE:
      launchGradient<T, Process::ABSOLUTE_VALUE>(grid, g, y, t, u, s, b, n);
      break;
    case Process::MARGIN:
      launchGradient<T, Process::MARGIN>(grid, g, y, t, u, s, b, n);
      break;
    case Process::SOFT_MARGIN:
      launchGradient<T, Process::SOFT_MARGIN>(grid, g, y, t, u, s, b, n);
      break;
    case Process::CROSS_ENTROPY:
      launchGradient<T, Process::CROSS_ENTROPY>(grid, g, y, t, u, s, b, n);
      break;
    case Process::CROSS_ENTROPY_LOGIT:
      launchGradient<T, Process::CROSS_ENTROPY_LOGIT>(grid, g, y, t, u, s, b, n);
      break;
    default:
      break;
  }
}

template <typename T>
std::unique_ptr<DNXRegression<T>> DNXRegression<T>::create(DNXContext<T>& ctx, dnxns::Process_RegressionType type) {
  if (type == Process::SOFTMAX) return std::unique_ptr<DNXRegression<T>>(new DNXSoftmaxRegression<T>(ctx));
  return std::unique_ptr<DNXRegression<T>>(new DNXRegression<T>(type));
}

template <typename T>
const DSequence<T>& DNXSoftmaxRegression<T>::forward(const DSequence<T>& in) {
  input.mock(in);
  output.alloc(in.features, in.batch, in.frames, in.stride);
  output.copy(in, SC_VALUE);
  output.findSoftmax();
  return output;
}

template <typename T>
void DNXSoftmaxRegression<T>::backward() {
  input.copy(output, SC_GRADIENT);
}

template class DNXCostFunction<float>;
template class DNXRegression<float>;
template class DNXSoftmaxRegression<float>;

}  // namespace dnxnet
