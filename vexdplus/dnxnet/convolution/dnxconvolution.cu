#include "dnxnet/convolution/dnxconvolution.h"

#include <algorithm>

#include "dnxnet/convolution/dnxconvlaunch.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#define DNX_SRC_CONVOLUTION "vexdplus/dnxnet/convolution/dnxconvolution.cu"

namespace dnxnet {

unsigned long gMAX_GRID_unfoldKernel = 0;
unsigned long gMAX_GRID_foldKernel = 0;
unsigned long gMAX_GRID_planeKernel = 0;

// Geometry of the element being run; every call writes it before its launches.
__constant__ DNXFilterWords dnx_conv_fltr_array;

namespace {

// Output positions o in [lo, hi) along one axis put filter offset f inside
// the input: 0 <= o * stride + f - pad < in.
struct Span {
  unsigned lo, hi;
};

__device__ __forceinline__ Span insideSpan(unsigned f, unsigned in, unsigned out, unsigned pad, unsigned stride) {
  const int first = int(pad) - int(f), end = int(in) + int(pad) - int(f);
  const unsigned hi = end <= 0 ? 0u : min(out, (unsigned(end) + stride - 1) / stride);
  const unsigned lo = first <= 0 ? 0u : min(hi, (unsigned(first) + stride - 1) / stride);
  return {lo, hi};
}

}  // namespace

// Unfold of a chunk of count samples (sample s of the source starts at
// s * srcStride): a matrix of count * out_area rows, one per sample and
// output position, and one column per filter element e = c * fltr_2 +
// fy * fltr_x + fx, holding the input value of channel c under offset
// (fx, fy), 0 outside the plane. One thread fills the out_x consecutive
// elements of one output row of one column and sample, so the index
// arithmetic is done once per row and the copy is a plain loop.
template <typename T>
__global__ void unfoldKernel(T* dst, T const* src, unsigned count, unsigned columns, unsigned srcStride) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  const unsigned n = columns * count * g.out_y;
  for (unsigned r = blockIdx.x * blockDim.x + threadIdx.x; r < n; r += blockDim.x * gridDim.x) {
    const unsigned oy = r % g.out_y, es = r / g.out_y;
    const unsigned s = es % count, e = es / count;
    const unsigned c = e / g.fltr_2, f = e - c * g.fltr_2;
    const unsigned fy = f / g.fltr_x, fx = f - fy * g.fltr_x;
    T* const out = dst + size_t(r) * g.out_x;
    const int y = int(oy * g.stride_y + fy) - int(g.padding_y);
    const Span span = y >= 0 && y < int(g.in_y) ? insideSpan(fx, g.in_x, g.out_x, g.padding_x, g.stride_x) : Span{0, 0};
    T const* const row = src + size_t(s) * srcStride + size_t(c) * g.in_area + size_t(y < 0 ? 0 : y) * g.in_x;
    const int x0 = int(fx) - int(g.padding_x);
    for (unsigned ox = 0; ox < span.lo; ++ox) out[ox] = T(0);
    if (g.stride_x == 1)
      for (unsigned ox = span.lo; ox < span.hi; ++ox) out[ox] = row[int(ox) + x0];
    else
      for (unsigned ox = span.lo; ox < span.hi; ++ox) out[ox] = row[int(ox * g.stride_x) + x0];
    for (unsigned ox = span.hi; ox < g.out_x; ++ox) out[ox] = T(0);
  }
}

// Fold, the transpose of the unfold: every element of the unfolded matrix
// src is added to the input position it was read from (col2im), into dst
// (sample s at s * dstStride). One thread owns one input row of one channel
// and sample, so no two threads add to the same element.
template <typename T>
__global__ void foldKernel(T* dst, T const* src, unsigned count, unsigned channels, unsigned dstStride) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  const unsigned n = count * channels * g.in_y;
  for (unsigned r = blockIdx.x * blockDim.x + threadIdx.x; r < n; r += blockDim.x * gridDim.x) {
    const unsigned y = r % g.in_y, sc = r / g.in_y;
    const unsigned c = sc % channels, s = sc / channels;
    T* const row = dst + size_t(s) * dstStride + size_t(c) * g.in_area + size_t(y) * g.in_x;
    const int x0 = -int(g.padding_x);
    for (unsigned fy = 0; fy < g.fltr_y; ++fy) {
      const int ty = int(y + g.padding_y) - int(fy);
      if (ty < 0 || unsigned(ty) % g.stride_y != 0) continue;
      const unsigned oy = unsigned(ty) / g.stride_y;
      if (oy >= g.out_y) continue;
      for (unsigned fx = 0; fx < g.fltr_x; ++fx) {
        const unsigned e = c * g.fltr_2 + fy * g.fltr_x + fx;
        T const* const in = src + (size_t(e) * count + s) * g.out_area + size_t(oy) * g.out_x;
        const Span span = insideSpan(fx, g.in_x, g.out_x, g.padding_x, g.stride_x);
        const int shift = x0 + int(fx);
        if (g.stride_x == 1)
          for (unsigned ox = span.lo; ox < span.hi; ++ox) row[int(ox) + shift] += in[ox];
        else
          for (unsigned ox = span.lo; ox < span.hi; ++ox) row[int(ox * g.stride_x) + shift] += in[ox];
      }
    }
  }
}

// Plane k of sample s of a frame (at s * stride + k * area) to row block
// k * count + s of the chunk's gradient matrix, so that the gradient of the
// chunk has one row per sample and output position.
template <typename T>
__global__ void arrangeKernel(T* dst, T const* src, unsigned count, unsigned planes, unsigned area, unsigned stride) {
  const unsigned n = count * planes;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    const unsigned s = i % count, k = i / count;
    T const* const from = src + size_t(s) * stride + size_t(k) * area;
    T* const to = dst + size_t(i) * area;
    for (unsigned p = 0; p < area; ++p) to[p] = from[p];
  }
}

// Plane k of every sample of a frame set to bias[k].
template <typename T>
__global__ void biasFillKernel(T* dst, T const* bias, unsigned count, unsigned planes, unsigned area, unsigned stride) {
  const unsigned n = count * planes;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    const unsigned k = i % planes, s = i / planes;
    T const b = bias[k];
    T* const to = dst + size_t(s) * stride + size_t(k) * area;
    for (unsigned p = 0; p < area; ++p) to[p] = b;
  }
}

namespace {

// Threads of a block; each thread walks a row or plane.
constexpr unsigned THREADS = 64;
// Work buffer budget in floats, and the most samples one chunk takes.
constexpr unsigned WORK_FLOATS = 1u << 23;
constexpr unsigned MAX_CHUNK = 64;

void writeGeometry(const DNXConValues& v) {
  const DNXFilterWords words = v.param.words();
  __vexSafeCall(cudaMemcpyToSymbol(dnx_conv_fltr_array, &words, sizeof words), DNX_SRC_CONVOLUTION, __LINE__);
}

// Sizes v to n elements when it is shorter; fill is the value of a fresh buffer.
template <typename T>
void ensure(vex::DeviceVector<T>& v, unsigned n, T fill) {
  if (v.length() >= n && v.length() != 0) return;
  __vexSafeCall(cudaDeviceSynchronize(), DNX_SRC_CONVOLUTION, __LINE__);
  v.alloc(std::max(n, 1u));
  if (fill == T(0))
    __vexSafeCall(cudaMemset(v.data, 0, v.length() * sizeof(T)), DNX_SRC_CONVOLUTION, __LINE__);
  else
    vex::vecScalarOp<T, vex::VEC_FILL>(v.data, fill, v.length());
}

}  // namespace

template <typename T>
DNXConvServiceEx<T>::DNXConvServiceEx(const vexlas::BlasContext& blas)
    : blas(&blas), gemm(const_cast<vexlas::BlasContext*>(&blas)) {
  launchCap(gMAX_GRID_unfoldKernel, unfoldKernel<float>, THREADS);
  launchCap(gMAX_GRID_foldKernel, foldKernel<float>, THREADS);
  launchCap(gMAX_GRID_planeKernel, arrangeKernel<float>, THREADS);
}

template <typename T>
unsigned DNXConvServiceEx<T>::prepare(const DNXConValues& v) {
  const DNXFilterParam& g = v.param;
  maxOutArea = std::max(maxOutArea, g.outputArea);
  maxUnfold = std::max(maxUnfold, g.outputArea * v.inFilterSize);
  maxOutput = std::max(maxOutput, g.outputArea * v.outChannels);
  return v.outFilterSize * v.inChannels;
}

// The work buffers hold several samples, so that a chunk of the batch takes
// one launch per step and one product per step; they are sized for the
// largest geometry prepared so far, also one prepared after the first batch.
template <typename T>
unsigned DNXConvServiceEx<T>::chunkSamples() const {
  return std::max(1u, std::min(MAX_CHUNK, WORK_FLOATS / std::max(maxUnfold, 1u)));
}

template <typename T>
void DNXConvServiceEx<T>::unfoldSamples(T const* x, unsigned ldx, unsigned count, const DNXConValues& v) {
  launchStrided(gMAX_GRID_unfoldKernel, THREADS, size_t(v.inFilterSize) * count * v.param.output.y(), unfoldKernel<T>,
                unfold.data, x, count, v.inFilterSize, ldx);
}

template <typename T>
void DNXConvServiceEx<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y,
                                  const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias,
                                  const DNXConValues& v) {
  const unsigned chunk = chunkSamples(), cols = unsigned(X.cols);
  ensure(unfold, maxUnfold * chunk, T(0));
  writeGeometry(v);
  for (unsigned j = 0; j < cols; j += chunk)
    forwardChunk(X.data.data + j * X.ld, unsigned(X.ld), Y.data.data + j * Y.ld, unsigned(Y.ld),
                 std::min(chunk, cols - j), W, bias, v);
}

// Y_s = U_s W for every sample s of the chunk, U_s its block of rows of the
// unfold; the output planes start from the biases.
template <typename T>
void DNXConvServiceEx<T>::forwardChunk(T const* x, unsigned ldx, T* y, unsigned ldy, unsigned count,
                                       const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias,
                                       const DNXConValues& v) {
  const unsigned area = v.param.outputArea, span = area * count;
  unfoldSamples(x, ldx, count, v);
  T beta = 0;
  if (bias.length() != 0) {
    launchStrided(gMAX_GRID_planeKernel, THREADS, size_t(count) * v.outChannels, biasFillKernel<T>, y, bias.data,
                  count, v.outChannels, area, ldy);
    beta = 1;
  }
  gemm.strideGemm(CUBLAS_OP_N, CUBLAS_OP_N, int(area), int(v.outChannels), int(v.inFilterSize), T(1), unfold.data,
                  int(span), area, W.data.data, int(W.ld), 0, beta, y, int(area), ldy, int(count));
}

template <typename T>
void DNXConvServiceEx<T>::backpropagate(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                                        const vexlas::DenseMatrix<T>& dY, const vexlas::DenseMatrix<T>& W,
                                        const vexlas::DenseMatrix<T>& dW, const vex::DeviceVector<T>& dbias,
                                        const DNXConValues& v) {
  const unsigned chunk = chunkSamples(), cols = unsigned(X.cols);
  ensure(unfold, maxUnfold * chunk, T(0));
  ensure(gradient, maxOutput * chunk, T(0));
  ensure(ones, maxOutArea * chunk, T(1));
  writeGeometry(v);
  for (unsigned j = 0; j < cols; j += chunk)
    backwardChunk(X.data.data + j * X.ld, unsigned(X.ld), dX.data.data + j * dX.ld, unsigned(dX.ld),
                  dY.data.data + j * dY.ld, unsigned(dY.ld), std::min(chunk, cols - j), W, dW, dbias, v);
}

// With G the chunk's output gradient (one row per sample and position) and U
// its unfolded input: dW += U^T G, dbias += G^T 1, and the input gradient is
// the fold of G W^T. The input gradient is added, not stored: an input read
// by several consumers collects the sum of their gradients.
template <typename T>
void DNXConvServiceEx<T>::backwardChunk(T const* x, unsigned ldx, T* dx, unsigned lddx, T const* dy, unsigned ldy,
                                        unsigned count, const vexlas::DenseMatrix<T>& W,
                                        const vexlas::DenseMatrix<T>& dW, const vex::DeviceVector<T>& dbias,
                                        const DNXConValues& v) {
  const unsigned area = v.param.outputArea, span = area * count;
  unfoldSamples(x, ldx, count, v);
  launchStrided(gMAX_GRID_planeKernel, THREADS, size_t(count) * v.outChannels, arrangeKernel<T>, gradient.data, dy,
                count, v.outChannels, area, ldy);
  dW.gemm(CUBLAS_OP_T, CUBLAS_OP_N, int(span), T(1), unfold.data, int(span), gradient.data, int(span), T(1));
  const vexlas::DenseMatrix<T> G(las(), gradient.data, span, v.outChannels, span);
  if (dbias.length() != 0) G.gemv(CUBLAS_OP_T, T(1), ones.data, T(1), dbias.data);
  G.gemm_a(CUBLAS_OP_N, CUBLAS_OP_T, int(v.inFilterSize), T(1), W.data.data, int(W.ld), T(0), unfold.data, int(span));
  launchStrided(gMAX_GRID_foldKernel, THREADS, size_t(count) * v.inChannels * v.param.input.y(), foldKernel<T>, dx,
                unfold.data, count, v.inChannels, lddx);
}

template class DNXConvServiceEx<float>;

}  // namespace dnxnet
