#include "dnxnet/convolution/dnxconvolution.h"

#include <algorithm>

#include "dnxnet/convolution/dnxconvlaunch.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#define DNX_SRC_CONVOLUTION "vexdplus/dnxnet/convolution/dnxconvolution.cu"

namespace dnxnet {

unsigned long gMAX_GRID_forwardConvFltrKernel = 0;
unsigned long gMAX_GRID_backwardConvFltrKernel = 0;
unsigned long gMAX_GRID_weightTransposeKernel = 0;

// Geometry of the element being run; every call writes it before its launches.
__constant__ DNXFilterWords dnx_conv_fltr_array;

// Unfold: dst is inFilterSize x outputArea, column p = output position, row
// e = c * fltr_2 + fy * fltr_x + fx the input value under filter offset
// (fx, fy) of channel c, 0 outside the input plane. Several samples are
// unfolded in one launch: sample s of the source starts at s * srcStride,
// its block at s * inFilterSize * out_area. One thread fills one column, so
// the index arithmetic is done once per column, not per element.
template <typename T, bool multichannel>
__global__ void forwardConvFltrKernel(T* dst, T const* src, unsigned channels, unsigned n, unsigned srcStride) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  const unsigned planes = multichannel ? channels : 1;
  const unsigned rows = planes * g.fltr_2;
  const unsigned columns = n / rows;
  for (unsigned col = blockIdx.x * blockDim.x + threadIdx.x; col < columns; col += blockDim.x * gridDim.x) {
    const unsigned sample = col / g.out_area, p = col - sample * g.out_area;
    const unsigned ox = p % g.out_x, oy = p / g.out_x;
    const int x0 = int(g.stride_x * ox) - int(g.padding_x), y0 = int(g.stride_y * oy) - int(g.padding_y);
    T const* const plane0 = src + size_t(sample) * srcStride;
    T* out = dst + size_t(col) * rows;
    for (unsigned c = 0; c < planes; ++c) {
      T const* const plane = plane0 + size_t(c) * g.in_area;
      for (unsigned fy = 0; fy < g.fltr_y; ++fy) {
        const int y = y0 + int(fy);
        const bool rowInside = y >= 0 && y < int(g.in_y);
        for (unsigned fx = 0; fx < g.fltr_x; ++fx) {
          const int x = x0 + int(fx);
          *out++ = rowInside && x >= 0 && x < int(g.in_x) ? plane[unsigned(y) * g.in_x + unsigned(x)] : T(0);
        }
      }
    }
  }
}

// Gather: dst is outFilterSize x inputArea, column p = input position, row
// e = k * fltr_2 + fy * fltr_x + fx the output gradient of channel k at the
// output position whose window puts offset (fx, fy) on p, 0 where none does.
// One thread fills one column.
template <typename T, bool strided, bool multichannel>
__global__ void backwardConvFltrKernel(T* dst, T const* src, unsigned channels, unsigned n, unsigned srcStride) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  const unsigned planes = multichannel ? channels : 1;
  const unsigned rows = planes * g.fltr_2;
  const unsigned columns = n / rows;
  for (unsigned col = blockIdx.x * blockDim.x + threadIdx.x; col < columns; col += blockDim.x * gridDim.x) {
    const unsigned sample = col / g.in_area, p = col - sample * g.in_area;
    const int xp = int(p % g.in_x + g.padding_x), yp = int(p / g.in_x + g.padding_y);
    T const* const grad0 = src + size_t(sample) * srcStride;
    T* out = dst + size_t(col) * rows;
    for (unsigned k = 0; k < planes; ++k) {
      T const* const plane = grad0 + size_t(k) * g.out_area;
      for (unsigned fy = 0; fy < g.fltr_y; ++fy) {
        int ny = yp - int(fy);
        bool rowOk = ny >= 0;
        if (strided) {
          rowOk = rowOk && ny % int(g.stride_y) == 0;
          ny /= int(g.stride_y);
        }
        rowOk = rowOk && ny < int(g.out_y);
        for (unsigned fx = 0; fx < g.fltr_x; ++fx) {
          int nx = xp - int(fx);
          bool ok = rowOk && nx >= 0;
          if (strided) {
            ok = ok && nx % int(g.stride_x) == 0;
            nx /= int(g.stride_x);
          }
          *out++ = ok && nx < int(g.out_x) ? plane[unsigned(ny) * g.out_x + unsigned(nx)] : T(0);
        }
      }
    }
  }
}

// weightsT[c * outFilterSize + k * fltr_2 + f] = W[k * inFilterSize + c * fltr_2 + f]:
// column c of the transposed matrix holds every output channel's filter for
// input channel c.
template <typename T, bool multichannel>
__global__ void weightTransposeKernel(T* dst, T const* src, unsigned inChannels, unsigned outChannels, unsigned n) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  const unsigned inFilterSize = inChannels * g.fltr_2, outFilterSize = outChannels * g.fltr_2;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    if (!multichannel) {
      dst[i] = src[i];
      continue;
    }
    const unsigned k = i / inFilterSize, r = i - k * inFilterSize;
    const unsigned c = r / g.fltr_2, f = r - c * g.fltr_2;
    dst[c * outFilterSize + k * g.fltr_2 + f] = src[i];
  }
}

namespace {

constexpr unsigned THREADS = 512;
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
  launchCap(gMAX_GRID_forwardConvFltrKernel, forwardConvFltrKernel<float, true>, THREADS);
  launchCap(gMAX_GRID_backwardConvFltrKernel, backwardConvFltrKernel<float, true, true>, THREADS);
  launchCap(gMAX_GRID_weightTransposeKernel, weightTransposeKernel<float, true>, THREADS);
}

template <typename T>
unsigned DNXConvServiceEx<T>::prepare(const DNXConValues& v) {
  const DNXFilterParam& g = v.param;
  maxOutArea = std::max(maxOutArea, g.outputArea);
  maxUnfold = std::max({maxUnfold, g.outputArea * v.inFilterSize, g.inputArea * v.outFilterSize});
  maxWeights = std::max(maxWeights, v.outFilterSize * v.inChannels);
  return v.outFilterSize * v.inChannels;
}

// The work buffer holds the unfold blocks of several samples, so that a
// chunk of the batch takes one launch and one batched product; it is sized
// for the largest geometry prepared so far, also one prepared after the
// first batch.
template <typename T>
unsigned DNXConvServiceEx<T>::chunkSamples() const {
  return std::max(1u, std::min(MAX_CHUNK, WORK_FLOATS / std::max(maxUnfold, 1u)));
}

template <typename T>
void DNXConvServiceEx<T>::initFeedforward(const DNXConValues& v) {
  ensure(ones, maxOutArea, T(1));
  ensure(unfold, maxUnfold * chunkSamples(), T(0));
  writeGeometry(v);
}

template <typename T>
void DNXConvServiceEx<T>::unfoldSamples(T const* x, unsigned ldx, unsigned count, const DNXConValues& v) {
  const unsigned n = v.param.outputArea * v.inFilterSize * count;
  const auto kernel = v.inChannels > 1 ? forwardConvFltrKernel<T, true> : forwardConvFltrKernel<T, false>;
  launchStrided(gMAX_GRID_forwardConvFltrKernel, THREADS, n / v.inFilterSize, kernel, unfold.data, x, v.inChannels, n,
                ldx);
}

template <typename T>
void DNXConvServiceEx<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y,
                                  const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias,
                                  const DNXConValues& v) {
  initFeedforward(v);
  const unsigned chunk = chunkSamples(), cols = unsigned(X.cols);
  for (unsigned j = 0; j < cols; j += chunk)
    _forward(X.data.data + j * X.ld, unsigned(X.ld), Y.data.data + j * Y.ld, unsigned(Y.ld), std::min(chunk, cols - j),
             W, bias, v);
}

// Y_s = unfold_s^T W for every sample s of the chunk, then each output plane
// k of every sample gains bias[k].
template <typename T>
void DNXConvServiceEx<T>::_forward(T const* x, unsigned ldx, T* y, unsigned ldy, unsigned count,
                                   const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias,
                                   const DNXConValues& v) {
  const unsigned area = v.param.outputArea, rows = v.inFilterSize;
  unfoldSamples(x, ldx, count, v);
  gemm.strideGemm(CUBLAS_OP_T, CUBLAS_OP_N, int(area), int(v.outChannels), int(rows), T(1), unfold.data, int(rows),
                  size_t(rows) * area, W.data.data, int(W.ld), 0, T(0), y, int(area), ldy, int(count));
  if (bias.length() != 0)
    gemm.strideGemm(CUBLAS_OP_N, CUBLAS_OP_N, int(area), int(v.outChannels), 1, T(1), ones.data, int(area), 0,
                    bias.data, 1, 0, T(1), y, int(area), ldy, int(count));
}

template <typename T>
void DNXConvServiceEx<T>::initBackpropagate(const vexlas::DenseMatrix<T>& W, const DNXConValues& v) {
  writeGeometry(v);
  ensure(weightsT, maxWeights, T(0));
  const unsigned n = v.inFilterSize * v.outChannels;
  const auto kernel = v.inChannels > 1 ? weightTransposeKernel<T, true> : weightTransposeKernel<T, false>;
  launchStrided(gMAX_GRID_weightTransposeKernel, THREADS, n, kernel, weightsT.data, W.data.data, v.inChannels,
                v.outChannels, n);
}

template <typename T>
void DNXConvServiceEx<T>::backpropagate(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                                        const vexlas::DenseMatrix<T>& dY, const vexlas::DenseMatrix<T>& W,
                                        const vexlas::DenseMatrix<T>& dW, const vex::DeviceVector<T>& dbias,
                                        const DNXConValues& v) {
  ensure(ones, maxOutArea, T(1));
  ensure(unfold, maxUnfold * chunkSamples(), T(0));
  initBackpropagate(W, v);
  vexlas::DenseMatrix<T> Wt(las(), weightsT.data, v.outFilterSize, v.inChannels, v.outFilterSize);
  const unsigned chunk = chunkSamples(), cols = unsigned(X.cols);
  for (unsigned j = 0; j < cols; j += chunk) {
    const unsigned count = std::min(chunk, cols - j);
    T const* const dy = dY.data.data + j * dY.ld;
    _backpropagate(dX.data.data + j * dX.ld, unsigned(dX.ld), dy, unsigned(dY.ld), count, Wt, v);
    addWeightGradient(X.data.data + j * X.ld, unsigned(X.ld), dy, unsigned(dY.ld), count, dW, v);
    addBiasGradient(dy, unsigned(dY.ld), count, dbias, v);
  }
}

// The input gradient is added, not stored: an input read by several
// consumers collects the sum of their gradients.
template <typename T>
void DNXConvServiceEx<T>::_backpropagate(T* dx, unsigned ldx, T const* dy, unsigned ldy, unsigned count,
                                         const vexlas::DenseMatrix<T>& Wt, const DNXConValues& v) {
  const DNXFilterParam& g = v.param;
  const unsigned rows = v.outFilterSize, n = rows * g.inputArea * count;
  const bool strided = g.stride.x() > 1 || g.stride.y() > 1, multichannel = v.outChannels > 1;
  const auto kernel =
      strided ? (multichannel ? backwardConvFltrKernel<T, true, true> : backwardConvFltrKernel<T, true, false>)
              : (multichannel ? backwardConvFltrKernel<T, false, true> : backwardConvFltrKernel<T, false, false>);
  launchStrided(gMAX_GRID_backwardConvFltrKernel, THREADS, n / rows, kernel, unfold.data, dy, v.outChannels, n, ldy);
  gemm.strideGemm(CUBLAS_OP_T, CUBLAS_OP_N, int(g.inputArea), int(v.inChannels), int(rows), T(1), unfold.data,
                  int(rows), size_t(rows) * g.inputArea, Wt.data.data, int(Wt.ld), 0, T(1), dx, int(g.inputArea), ldx,
                  int(count));
}

template <typename T>
void DNXConvServiceEx<T>::addWeightGradient(T const* x, unsigned ldx, T const* dy, unsigned ldy, unsigned count,
                                            const vexlas::DenseMatrix<T>& dW, const DNXConValues& v) {
  const unsigned area = v.param.outputArea, rows = v.inFilterSize;
  unfoldSamples(x, ldx, count, v);
  for (unsigned s = 0; s < count; ++s)
    dW.gemm(CUBLAS_OP_N, CUBLAS_OP_N, int(area), T(1), unfold.data + size_t(s) * rows * area, int(rows),
            dy + size_t(s) * ldy, int(area), T(1));
}

template <typename T>
void DNXConvServiceEx<T>::addBiasGradient(T const* dy, unsigned ldy, unsigned count, const vex::DeviceVector<T>& dbias,
                                          const DNXConValues& v) {
  if (dbias.length() == 0) return;
  const unsigned area = v.param.outputArea;
  for (unsigned s = 0; s < count; ++s) {
    vexlas::DenseMatrix<T> DYs(las(), const_cast<T*>(dy + size_t(s) * ldy), area, v.outChannels, area);
    DYs.gemv(CUBLAS_OP_T, T(1), ones.data, T(1), dbias.data);
  }
}

template class DNXConvServiceEx<float>;

}  // namespace dnxnet
