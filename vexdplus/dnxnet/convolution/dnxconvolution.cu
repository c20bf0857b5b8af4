#include "dnxnet/convolution/dnxconvolution.h"

#include <algorithm>

#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/convolution/dnxconvlaunch.h"
#include "dnxnet/convolution/dnxconvrows.cuh"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"
#include "inc/vextasks.h"

#define DNX_SRC_CONVOLUTION "vexdplus/dnxnet/convolution/dnxconvolution.cu"

namespace dnxnet {

unsigned long gMAX_GRID_unfoldKernel = 0;
unsigned long gMAX_GRID_foldKernel = 0;
unsigned long gMAX_GRID_planeKernel = 0;
unsigned long gMAX_GRID_partialsKernel = 0;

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
  if (stride == 1) {  // no division
    const unsigned hi = end <= 0 ? 0u : min(out, unsigned(end));
    return {first <= 0 ? 0u : min(hi, unsigned(first)), hi};
  }
  const unsigned hi = end <= 0 ? 0u : min(out, (unsigned(end) + stride - 1) / stride);
  const unsigned lo = first <= 0 ? 0u : min(hi, (unsigned(first) + stride - 1) / stride);
  return {lo, hi};
}

// Whether the columns of the unfold are shifted planes: with stride 1 and
// output rows as wide as the input's (stride 1, padded to the same width),
// the column of offset (x0, y0) reads the plane at q + y0 * width + x0.
__device__ __forceinline__ bool shiftedColumns() {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  return g.stride_x == 1 && g.stride_y == 1 && g.out_x == g.in_x;
}

// The positions [first, last) of a shifted column whose rows lie inside the
// plane, from the first inside column of the first such row to the last of
// the last: they read the plane at q + shift, all inside it. On those rows
// the run also holds the columns that the shift wrapped onto a neighbouring
// row, whose windows lie outside the plane (before xs.lo and from xs.hi).
struct Run {
  unsigned first, last;
  ptrdiff_t shift;
};

__device__ __forceinline__ Run runOf(Span xs, Span ys, int x0, int y0) {
  const unsigned width = dnx_conv_fltr_array.out_x;
  if (xs.lo >= xs.hi || ys.lo >= ys.hi) return {0, 0, 0};
  return {ys.lo * width + xs.lo, ys.hi * width - (width - xs.hi), ptrdiff_t(y0) * width + x0};
}

// Sets the wrapped positions of a shifted column to 0.
template <typename T>
__device__ __forceinline__ void clearWrapped(T* column, Span xs, Span ys) {
  const unsigned width = dnx_conv_fltr_array.out_x;
  if (xs.lo == 0 && xs.hi == width) return;
  for (unsigned oy = ys.lo; oy < ys.hi; ++oy) {
    clearRow(column + oy * width, xs.lo);
    clearRow(column + oy * width + xs.hi, width - xs.hi);
  }
}

// One column of the unfold, row by row between zero margins (any stride).
template <typename T>
__device__ __forceinline__ void unfoldRows(T* out, T const* plane, Span xs, Span ys, int x0, int y0) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  for (unsigned oy = 0; oy < g.out_y; ++oy, out += g.out_x) {
    if (oy < ys.lo || oy >= ys.hi) {
      clearRow(out, g.out_x);
      continue;
    }
    T const* const row = plane + (int(oy * g.stride_y) + y0) * int(g.in_x) + x0;
    clearRow(out, xs.lo);
    if (g.stride_x == 1)
      copyRow(out + xs.lo, row + xs.lo, xs.hi - xs.lo);
    else
      for (unsigned ox = xs.lo; ox < xs.hi; ++ox) out[ox] = row[ox * g.stride_x];
    clearRow(out + xs.hi, g.out_x - xs.hi);
  }
}

// The fold of one column onto its plane, row by row (any stride).
template <typename T>
__device__ __forceinline__ void foldRows(T* plane, T const* in, Span xs, Span ys, int x0, int y0) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  in += size_t(ys.lo) * g.out_x;
  for (unsigned oy = ys.lo; oy < ys.hi; ++oy, in += g.out_x) {
    T* const row = plane + (int(oy * g.stride_y) + y0) * int(g.in_x) + x0;
    if (g.stride_x == 1)
      addRow(row + xs.lo, in + xs.lo, xs.hi - xs.lo);
    else
      for (unsigned ox = xs.lo; ox < xs.hi; ++ox) row[ox * g.stride_x] += in[ox];
  }
}

}  // namespace

// Unfold of a chunk of count samples (sample s of the source starts at
// s * srcStride): a matrix of count * out_area rows, one per sample and
// output position, and one column per filter element e = c * fltr_2 +
// fy * fltr_x + fx, holding the input value of channel c under offset
// (fx, fy), 0 outside the plane. One thread reads one plane (a channel of a
// sample) and writes its fltr_2 columns, out_area consecutive elements each,
// so the plane stays in the cache and the index arithmetic is done once per
// column. A shifted column is one copy, after which its wrapped positions
// are cleared.
template <typename T>
__global__ void unfoldKernel(T* dst, T const* src, unsigned count, unsigned channels, unsigned srcStride) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  const unsigned n = channels * count;
  const size_t step = size_t(count) * g.out_area;  // from a column of a sample to the next
  const bool shifted = shiftedColumns();
  for (unsigned r = blockIdx.x * blockDim.x + threadIdx.x; r < n; r += blockDim.x * gridDim.x) {
    const unsigned s = r % count, c = r / count;
    T const* const plane = src + size_t(s) * srcStride + size_t(c) * g.in_area;
    T* out = dst + (size_t(c) * g.fltr_2 * count + s) * g.out_area;
    for (unsigned fy = 0; fy < g.fltr_y; ++fy) {
      const Span ys = insideSpan(fy, g.in_y, g.out_y, g.padding_y, g.stride_y);
      const int y0 = int(fy) - int(g.padding_y);
      for (unsigned fx = 0; fx < g.fltr_x; ++fx, out += step) {
        const Span xs = insideSpan(fx, g.in_x, g.out_x, g.padding_x, g.stride_x);
        const int x0 = int(fx) - int(g.padding_x);
        if (!shifted) {
          unfoldRows(out, plane, xs, ys, x0, y0);
          continue;
        }
        const Run run = runOf(xs, ys, x0, y0);
        clearRow(out, run.first);
        copyRow(out + run.first, plane + (ptrdiff_t(run.first) + run.shift), run.last - run.first);
        clearRow(out + run.last, g.out_area - run.last);
        clearWrapped(out, xs, ys);
      }
    }
  }
}

// Fold, the transpose of the unfold: every element of the unfolded matrix
// src is added to the input position it was read from (col2im), into dst
// (sample s at s * dstStride). One thread owns one plane of one channel and
// sample, so no two threads add to the same element; it reads each of its
// columns of src as one contiguous run (the plane's output positions) and
// adds it onto the plane, which stays in the cache meanwhile (with
// overwrite, onto the plane cleared first). The fold consumes src: the
// wrapped positions of a shifted column are cleared there first, so that the
// column is added as one run.
template <typename T>
__global__ void foldKernel(T* dst, T* src, unsigned count, unsigned channels, unsigned dstStride, bool overwrite) {
  const DNXFilterWords& g = dnx_conv_fltr_array;
  const unsigned n = count * channels;
  const size_t step = size_t(count) * g.out_area;
  const bool shifted = shiftedColumns();
  for (unsigned r = blockIdx.x * blockDim.x + threadIdx.x; r < n; r += blockDim.x * gridDim.x) {
    const unsigned s = r % count, c = r / count;
    T* const plane = dst + size_t(s) * dstStride + size_t(c) * g.in_area;
    if (overwrite) clearRow(plane, g.in_area);
    T* in = src + (size_t(c) * g.fltr_2 * count + s) * g.out_area;
    for (unsigned fy = 0; fy < g.fltr_y; ++fy) {
      const Span ys = insideSpan(fy, g.in_y, g.out_y, g.padding_y, g.stride_y);
      const int y0 = int(fy) - int(g.padding_y);
      for (unsigned fx = 0; fx < g.fltr_x; ++fx, in += step) {
        const Span xs = insideSpan(fx, g.in_x, g.out_x, g.padding_x, g.stride_x);
        const int x0 = int(fx) - int(g.padding_x);
        if (!shifted) {
          foldRows(plane, in, xs, ys, x0, y0);
          continue;
        }
        const Run run = runOf(xs, ys, x0, y0);
        clearWrapped(in, xs, ys);
        addRow(plane + (ptrdiff_t(run.first) + run.shift), in + run.first, run.last - run.first);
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

// The inverse of the arrangement: row block k * count + s of the chunk's
// output matrix to plane k of sample s of the frame, plus bias[k] when there
// are biases.
template <typename T>
__global__ void placeKernel(T* dst, T const* src, T const* bias, unsigned count, unsigned planes, unsigned area,
                            unsigned stride) {
  const unsigned n = count * planes;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    const unsigned s = i % count, k = i / count;
    T const* const from = src + size_t(i) * area;
    T* const to = dst + size_t(s) * stride + size_t(k) * area;
    if (bias == nullptr) {
      for (unsigned p = 0; p < area; ++p) to[p] = from[p];
    } else {
      T const b = bias[k];
      for (unsigned p = 0; p < area; ++p) to[p] = from[p] + b;
    }
  }
}

// dst (rows x columns, leading dimension ld) += the sum of groups partial
// matrices (rows x columns, contiguous, pitch apart), added in group order.
template <typename T>
__global__ void addPartialsKernel(T* dst, unsigned ld, T const* partials, unsigned rows, unsigned n, unsigned groups,
                                  unsigned pitch) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    T sum = partials[i];
    for (unsigned g = 1; g < groups; ++g) sum += partials[size_t(g) * pitch + i];
    dst[size_t(i / rows) * ld + i % rows] += sum;
  }
}

namespace {

// Threads of a block; each thread walks a row or plane.
constexpr unsigned THREADS = 64;
// Threads of a block of the unfold and the fold, whose threads walk a whole
// plane each.
constexpr unsigned PLANE_THREADS = 8;
// Threads of a block of the sums of partial gradients.
constexpr unsigned SUM_THREADS = 256;
// Output positions of a chunk; its unfold budget in floats (1 MiB); the most
// samples it takes.
constexpr unsigned CHUNK_ROWS = 512;
constexpr unsigned WORK_FLOATS = 1u << 18;
constexpr unsigned MAX_CHUNK = 64;
// Items a task takes between two polls for an interrupt, and the most items
// between two polls.
constexpr unsigned WAVE_ITEMS = 4;
constexpr unsigned MAX_WAVE = 64;
// The convolutions of stride 1 run directly on the host backend (see
// dnxconvdirect.h); on a GPU the unfold and the library's products keep its
// threads busy.
#if defined(VEX_BACKEND_CUDA)
constexpr bool DIRECT = false;
#else
constexpr bool DIRECT = true;
#endif

void writeGeometry(const DNXConValues& v) {
  const DNXFilterWords words = v.param.words();
  __vexSafeCall(cudaMemcpyToSymbol(dnx_conv_fltr_array, &words, sizeof words), DNX_SRC_CONVOLUTION, __LINE__);
}

unsigned chunksOf(unsigned cols, unsigned chunk) { return (cols + chunk - 1) / chunk; }

// Runs run(item, slot) for every item below count, side by side, at most
// slots at once; slot (below slots) names the work buffers that are the
// item's own while it runs. A layer over a large batch takes seconds: the
// items run in waves of about WAVE_ITEMS per slot (at most MAX_WAVE), and
// the calling thread polls for an interrupt after each wave.
template <typename Run>
void sideBySideItems(unsigned count, unsigned slots, Run run) {
  const unsigned most = std::min(slots * WAVE_ITEMS, MAX_WAVE), waves = (count + most - 1) / most;
  for (unsigned wave = 0, first = 0; wave < waves; ++wave, vex::checkUserInterrupt()) {
    const unsigned end = std::min(count, first + (count - first + waves - wave - 1) / (waves - wave));
    vex::sideBySideInSlots(end - first, std::min(slots, end - first),
                           [&](unsigned long i, unsigned long slot) { run(first + unsigned(i), unsigned(slot)); });
    first = end;
  }
}

}  // namespace

template <typename T>
DNXConvServiceEx<T>::DNXConvServiceEx(const vexlas::BlasContext& blas)
    : blas(&blas), gemm(const_cast<vexlas::BlasContext*>(&blas)) {
  launchCap(gMAX_GRID_unfoldKernel, unfoldKernel<float>, PLANE_THREADS);
  launchCap(gMAX_GRID_foldKernel, foldKernel<float>, PLANE_THREADS);
  launchCap(gMAX_GRID_planeKernel, arrangeKernel<float>, THREADS);
  launchCap(gMAX_GRID_partialsKernel, addPartialsKernel<float>, SUM_THREADS);
}

// A chunk takes enough samples for about CHUNK_ROWS output positions, so
// that its products are long enough to run at the BLAS's speed (the weight
// gradient's inner dimension is the chunk's positions), but no more: a
// longer unfold outgrows the core's cache between its writing and the
// products' reading it. Within WORK_FLOATS and MAX_CHUNK samples.
template <typename T>
unsigned DNXConvServiceEx<T>::chunkSamples(const DNXConValues& v) {
  const unsigned area = std::max(v.param.outputArea, 1u), perSample = std::max(area * v.inFilterSize, 1u);
  const unsigned wanted = (CHUNK_ROWS + area - 1) / area;
  return std::max(1u, std::min({wanted, MAX_CHUNK, WORK_FLOATS / perSample}));
}

// The work buffers of one slot are sized for the largest chunk of every
// geometry prepared so far, also one prepared after the first batch.
template <typename T>
unsigned DNXConvServiceEx<T>::prepare(const DNXConValues& v) {
  const unsigned chunk = chunkSamples(v), area = v.param.outputArea;
  chunkOutArea = std::max(chunkOutArea, chunk * area);
  chunkUnfold = std::max(chunkUnfold, chunk * area * v.inFilterSize);
  chunkOutput = std::max(chunkOutput, chunk * area * v.outChannels);
  return v.outFilterSize * v.inChannels;
}

// Work buffers for slots chunks at once.
template <typename T>
void DNXConvServiceEx<T>::ensureSlots(unsigned slots) {
  ensureLength(unfold, size_t(slots) * chunkUnfold, T(0));
  ensureLength(outputs, size_t(slots) * chunkOutput, T(0));
}

template <typename T>
void DNXConvServiceEx<T>::unfoldSamples(T const* x, unsigned ldx, unsigned count, T* dst, const DNXConValues& v) {
  launchStrided(gMAX_GRID_unfoldKernel, PLANE_THREADS, size_t(v.inChannels) * count, unfoldKernel<T>, dst, x, count,
                v.inChannels, ldx);
}

// The chunks of a frame run side by side (each writes its own samples of Y).
template <typename T>
void DNXConvServiceEx<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y,
                                  const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias,
                                  const DNXConValues& v) {
  if (DIRECT && DNXDirectConvolution<T>::forwardApplies(v)) return direct.forward(X, Y, W, bias, v);
  const unsigned chunk = chunkSamples(v), cols = unsigned(X.cols), chunks = chunksOf(cols, chunk);
  const unsigned slots = std::max(1u, std::min(chunks, vex::sideBySideWidth()));
  ensureSlots(slots);
  writeGeometry(v);
  sideBySideItems(chunks, slots, [&](unsigned c, unsigned slot) {
    const unsigned j = c * chunk;
    forwardChunk(X.data.data + j * X.ld, unsigned(X.ld), Y.data.data + j * Y.ld, unsigned(Y.ld),
                 std::min(chunk, cols - j), W, bias, v, slot);
  });
}

// The chunk's output as one product, Y = U W (one row per sample and
// position), placed into the frame's planes with the biases added.
template <typename T>
void DNXConvServiceEx<T>::forwardChunk(T const* x, unsigned ldx, T* y, unsigned ldy, unsigned count,
                                       const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias,
                                       const DNXConValues& v, unsigned slot) {
  const unsigned area = v.param.outputArea, span = area * count;
  T* const u = unfold.data + size_t(slot) * chunkUnfold;
  T* const out = outputs.data + size_t(slot) * chunkOutput;
  unfoldSamples(x, ldx, count, u, v);
  const vexlas::DenseMatrix<T> Y(las(), out, span, v.outChannels, span);
  Y.gemm(CUBLAS_OP_N, CUBLAS_OP_N, int(v.inFilterSize), T(1), u, int(span), W.data.data, int(W.ld), T(0));
  launchStrided(gMAX_GRID_planeKernel, THREADS, size_t(count) * v.outChannels, placeKernel<T>, y, out,
                bias.length() != 0 ? bias.data : static_cast<T*>(nullptr), count, v.outChannels, area, ldy);
}

// The chunks run side by side. Each writes the input gradient of its own
// samples; the weight and bias gradients of the chunks are summed in groups
// (chunk c in group c mod groups, in chunk order), each group's sum kept
// apart and the groups then added to dW and dbias in group order, so that
// the result does not depend on which task ran which chunk, nor on how many
// ran at once.
template <typename T>
void DNXConvServiceEx<T>::backpropagate(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                                        const vexlas::DenseMatrix<T>& dY, const vexlas::DenseMatrix<T>& W,
                                        const vexlas::DenseMatrix<T>& dW, const vex::DeviceVector<T>& dbias,
                                        const DNXConValues& v, bool overwrite) {
  if (DIRECT && DNXDirectConvolution<T>::backwardApplies(v))
    return direct.backward(X, dX, dY, W, dW, dbias, v, overwrite);
  const unsigned chunk = chunkSamples(v), cols = unsigned(X.cols), chunks = chunksOf(cols, chunk);
  const unsigned weights = v.inFilterSize * v.outChannels, pitch = weights + v.outChannels;
  const unsigned groups = std::max(1u, std::min(chunks, PARTIAL_FLOATS / pitch));
  const unsigned slots = std::max(1u, std::min(groups, vex::sideBySideWidth()));
  ensureSlots(slots);
  ensureLength(ones, chunkOutArea, T(1));
  if (groups > 1) ensureLength(partials, size_t(groups) * pitch, T(0));
  writeGeometry(v);
  T* const dx = dX.data.data;
  const bool withBias = dbias.length() != 0;
  sideBySideItems(groups, slots, [&](unsigned g, unsigned slot) {
    // One group alone adds straight to dW and dbias.
    T* const partW = groups > 1 ? partials.data + size_t(g) * pitch : dW.data.data;
    const unsigned ldw = groups > 1 ? v.inFilterSize : unsigned(dW.ld);
    T* const partB = groups > 1 ? partW + weights : dbias.data;
    for (unsigned c = g; c < chunks; c += groups) {
      const unsigned j = c * chunk;
      const bool first = groups > 1 && c == g;
      backwardChunk(X.data.data + j * X.ld, unsigned(X.ld), dx != nullptr ? dx + j * dX.ld : dx, unsigned(dX.ld),
                    dY.data.data + j * dY.ld, unsigned(dY.ld), std::min(chunk, cols - j), W, partW, ldw,
                    withBias ? partB : static_cast<T*>(nullptr), first ? T(0) : T(1), v, slot, overwrite);
    }
  });
  if (groups == 1) return;
  launchStrided(gMAX_GRID_partialsKernel, SUM_THREADS, weights, addPartialsKernel<T>, dW.data.data, unsigned(dW.ld),
                static_cast<const T*>(partials.data), v.inFilterSize, weights, groups, pitch);
  if (withBias)
    launchStrided(gMAX_GRID_partialsKernel, SUM_THREADS, v.outChannels, addPartialsKernel<T>, dbias.data, v.outChannels,
                  static_cast<const T*>(partials.data + weights), v.outChannels, v.outChannels, groups, pitch);
}

// With G the chunk's output gradient (one row per sample and position) and U
// its unfolded input: dw = U^T G + beta dw, dbias = G^T 1 + beta dbias (when
// dbias is not null), and the input gradient is the fold of G W^T. The input
// gradient is added (written, with overwrite): an input read by several
// consumers collects the sum of their gradients. A null dx leaves the input
// gradient out.
template <typename T>
void DNXConvServiceEx<T>::backwardChunk(T const* x, unsigned ldx, T* dx, unsigned lddx, T const* dy, unsigned ldy,
                                        unsigned count, const vexlas::DenseMatrix<T>& W, T* dw, unsigned lddw, T* dbias,
                                        T beta, const DNXConValues& v, unsigned slot, bool overwrite) {
  const unsigned area = v.param.outputArea, span = area * count;
  T* const u = unfold.data + size_t(slot) * chunkUnfold;
  T* const g = outputs.data + size_t(slot) * chunkOutput;
  unfoldSamples(x, ldx, count, u, v);
  launchStrided(gMAX_GRID_planeKernel, THREADS, size_t(count) * v.outChannels, arrangeKernel<T>, g, dy, count,
                v.outChannels, area, ldy);
  const vexlas::DenseMatrix<T> dW(las(), dw, v.inFilterSize, v.outChannels, lddw);
  dW.gemm(CUBLAS_OP_T, CUBLAS_OP_N, int(span), T(1), u, int(span), g, int(span), beta);
  const vexlas::DenseMatrix<T> G(las(), g, span, v.outChannels, span);
  if (dbias != nullptr) G.gemv(CUBLAS_OP_T, T(1), ones.data, beta, dbias);
  if (dx == nullptr) return;
  G.gemm_a(CUBLAS_OP_N, CUBLAS_OP_T, int(v.inFilterSize), T(1), W.data.data, int(W.ld), T(0), u, int(span));
  launchStrided(gMAX_GRID_foldKernel, PLANE_THREADS, size_t(count) * v.inChannels, foldKernel<T>, dx, u, count,
                v.inChannels, lddx, overwrite);
}

template class DNXConvServiceEx<float>;

}  // namespace dnxnet
