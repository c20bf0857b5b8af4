#include "dnxnet/convolution/dnxconvdirect.h"

#include <algorithm>

#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/convolution/dnxconvlaunch.h"
#include "dnxnet/convolution/dnxconvrows.cuh"
#include "inc/vexdevutil.cuh"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

namespace dnxnet {

unsigned long gMAX_GRID_directTapsKernel = 0;
unsigned long gMAX_GRID_directSumKernel = 0;

namespace {

// Positions of an output row, and filters, held at a time: one vector of
// 16 floats each.
constexpr unsigned V = 16;
// The widest filter of the weight gradient's kernel.
constexpr unsigned MAX_FX = 8;
// The fewest input channels of a direct backward pass: with fewer, laying
// out the output gradient for the weight gradient, and the input gradient's
// few outputs per tap read, cost more than the unfold and the products
// (measured: 1 and 2 channels slower, 4 channels 1.7 times quicker).
constexpr unsigned MIN_CHANNELS = 4;

}  // namespace

// A convolution of stride 1 over count samples as the kernel reads it: the
// geometry, the input channels (copied group channels at a time), the
// filters and their count rounded up to 16 (the row length of the taps),
// the rows of filter elements, the zero-bordered copy of a plane (rows and
// row length), and whether the outputs are added to what the output held.
struct DirectShape {
  DNXFilterWords g;
  unsigned count, channels, group, filters, padded, elements, rows, width;
  bool accumulate;
  unsigned fb;  // filters held at a time, which the rows are sized for
};

// The weight gradient's shape: samples [lo, hi) of each group of per
// samples (the last group may be shorter), the input channels, the
// filters, the rows of filter elements, the bordered input planes (rows and
// row length) and the output rows whose gradients are laid out at a time.
struct GradShape {
  DNXFilterWords g;
  unsigned count, per, lo, hi, channels, filters, padded, elements, rows, width, band;
};

namespace {

// Channels [c0, c0 + n) of a sample (planes in_area apart) into bordered
// planes of rows x width, the input at (padding_x, padding_y), zero around.
template <typename T>
__device__ __forceinline__ void borderPlanes(T* plane, T const* src, unsigned c0, unsigned n, unsigned rows,
                                             unsigned width, const DNXFilterWords& g) {
  const unsigned left = min(g.padding_x, width), inside = min(g.in_x, width - left), right = width - left - inside;
  for (unsigned c = 0; c < n; ++c)
    for (unsigned py = 0; py < rows; ++py) {
      T* const row = plane + (size_t(c) * rows + py) * width;
      const int iy = int(py) - int(g.padding_y);
      if (iy < 0 || iy >= int(g.in_y)) {
        clearRow(row, width);
        continue;
      }
      clearRow(row, left);
      copyRow(row + left, src + size_t(c0 + c) * g.in_area + size_t(iy) * g.in_x, inside);
      clearRow(row + left + inside, right);
    }
}

}  // namespace

// The taps of the forward pass: row e (a filter element) holds the weight
// of every filter for it, filters padded to d.padded with zeros, and row
// d.elements holds the biases (zeros without). Flipped, the taps of the
// input gradient: row k * f2 + t holds, for every input channel c (the
// filters of that convolution), the weight of filter k for channel c at
// element f2 - 1 - t (both axes reversed), and the bias row is zero.
template <typename T>
__global__ void directTapsKernel(T* taps, T const* w, unsigned ld, T const* bias, DirectShape d, bool flipped) {
  const unsigned n = (d.elements + 1) * d.padded, f2 = d.g.fltr_2;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    const unsigned e = i / d.padded, k = i - e * d.padded;
    T value = T(0);
    if (k < d.filters && e < d.elements) {
      if (flipped) {
        const unsigned filter = e / f2, t = e - filter * f2;
        value = w[size_t(filter) * ld + size_t(k) * f2 + (f2 - 1 - t)];
      } else {
        value = w[size_t(k) * ld + e];
      }
    } else if (k < d.filters && bias != nullptr) {
      value = bias[k];
    }
    taps[i] = value;
  }
}

// Direct convolution of stride 1, one sample per block of one thread: a
// group of the sample's planes is copied into shared memory between zero
// margins, so that every window lies inside the copy, and each output is
// its bias plus its taps added in filter-element order (fmaf, the same on
// every processor), the channel groups one after another. FB filters and
// 16 / FB rows of 16 positions are held at a time, so that a tap is 16 / FB
// reads of 16 inputs and 16 multiply-adds, whatever the filter count.
template <typename T, unsigned FB>
__global__ void directConvKernel(T* y, unsigned ldy, T const* x, unsigned ldx, T const* taps, DirectShape d) {
  VEX_DYNAMIC_SHARED(T, plane);
  const DNXFilterWords& g = d.g;
  constexpr unsigned RB = V / FB;
  for (unsigned s = blockIdx.x; s < d.count; s += gridDim.x) {
    T* const out = y + size_t(s) * ldy;
    for (unsigned c0 = 0; c0 < d.channels; c0 += d.group) {
      const unsigned channels = min(d.group, d.channels - c0);
      borderPlanes(plane, x + size_t(s) * ldx, c0, channels, d.rows, d.width, g);
      const bool add = d.accumulate || c0 != 0;
      for (unsigned k0 = 0; k0 < d.filters; k0 += FB) {
        T const* const bias = taps + size_t(d.elements) * d.padded + k0;
        const unsigned filters = min(FB, d.filters - k0);
        for (unsigned oy = 0; oy < g.out_y; oy += RB)
          for (unsigned ox = 0; ox < g.out_x; ox += V) {
            const unsigned rows = min(RB, g.out_y - oy), positions = min(V, g.out_x - ox);
            T acc[FB][RB][V];  // [filter][row][position]
            VEX_UNROLL
            for (unsigned j = 0; j < FB; ++j) {
              const T b = c0 == 0 ? bias[j] : T(0);
              VEX_UNROLL
              for (unsigned r = 0; r < RB; ++r)
                for (unsigned p = 0; p < V; ++p) acc[j][r][p] = b;
            }
            if (add)
              for (unsigned j = 0; j < filters; ++j)
                for (unsigned r = 0; r < rows; ++r) {
                  T const* const from = out + size_t(k0 + j) * g.out_area + (oy + r) * g.out_x + ox;
                  for (unsigned p = 0; p < positions; ++p) acc[j][r][p] += from[p];
                }
            for (unsigned c = 0; c < channels; ++c)
              for (unsigned fy = 0; fy < g.fltr_y; ++fy) {
                T const* const row = plane + (size_t(c) * d.rows + oy + fy) * d.width + ox;
                T const* const w = taps + size_t(((c0 + c) * g.fltr_y + fy) * g.fltr_x) * d.padded + k0;
                for (unsigned fx = 0; fx < g.fltr_x; ++fx) {
                  T const* const wf = w + size_t(fx) * d.padded;
                  T const* const xf = row + fx;
                  VEX_UNROLL
                  for (unsigned j = 0; j < FB; ++j) {
                    const T wj = wf[j];
                    VEX_UNROLL
                    for (unsigned r = 0; r < RB; ++r) {
                      T const* const xr = xf + size_t(r) * d.width;  // 64-bit: the loop over p vectorises
                      for (unsigned p = 0; p < V; ++p) acc[j][r][p] = fmaf(xr[p], wj, acc[j][r][p]);
                    }
                  }
                }
              }
            for (unsigned j = 0; j < filters; ++j)
              for (unsigned r = 0; r < rows; ++r) {
                T* const to = out + size_t(k0 + j) * g.out_area + (oy + r) * g.out_x + ox;
                for (unsigned p = 0; p < positions; ++p) to[p] = acc[j][r][p];
              }
          }
      }
    }
  }
}

namespace {

// Adds, over the output positions of rows [0, rows) of a band, the products
// of the gradient vectors gt (16 filters of a position each) with the
// bordered input at NR consecutive filter rows and the FX columns of each,
// into the taps' rows of those elements (part, padded apart; the FX
// elements of a filter row follow one another).
template <unsigned NR, unsigned FX, typename T>
__device__ __forceinline__ void gradientRows(T* part, unsigned padded, T const* gt, T const* plane, unsigned width,
                                             unsigned rows, unsigned outX) {
  T acc[NR][FX][V];
  VEX_UNROLL
  for (unsigned r = 0; r < NR; ++r)
    VEX_UNROLL
  for (unsigned fx = 0; fx < FX; ++fx)
    for (unsigned l = 0; l < V; ++l) acc[r][fx][l] = part[(r * FX + fx) * padded + l];
  for (unsigned oy = 0; oy < rows; ++oy) {
    T const* xr = plane + size_t(oy) * width;
    T const* gv = gt + size_t(oy) * outX * V;
    for (unsigned ox = 0; ox < outX; ++ox, ++xr, gv += V) {
      VEX_UNROLL
      for (unsigned r = 0; r < NR; ++r)
        VEX_UNROLL
      for (unsigned fx = 0; fx < FX; ++fx) {
        const T xv = xr[r * size_t(width) + fx];
        for (unsigned l = 0; l < V; ++l) acc[r][fx][l] = fmaf(xv, gv[l], acc[r][fx][l]);
      }
    }
  }
  VEX_UNROLL
  for (unsigned r = 0; r < NR; ++r)
    VEX_UNROLL
  for (unsigned fx = 0; fx < FX; ++fx)
    for (unsigned l = 0; l < V; ++l) part[(r * FX + fx) * padded + l] = acc[r][fx][l];
}

}  // namespace

// Weight and bias gradients of groups of samples, one group per block of
// one thread, in the taps' layout (group b at b * (elements + 1) * padded):
// each sample's input planes are copied between zero margins into shared
// memory, and a band of output rows of its gradient is laid out position
// by position, 16 filters a vector; every filter element then adds the
// products of its shifted input with those vectors, in sample and position
// order. The bias row adds the gradients. A launch with lo 0 starts the
// groups' sums from 0.
template <typename T, unsigned FX>
__global__ void directGradKernel(T* partials, T const* x, unsigned ldx, T const* dy, unsigned ldy, GradShape d) {
  VEX_DYNAMIC_SHARED(T, shared);
  const DNXFilterWords& g = d.g;
  T* const plane = shared;
  T* const gt = shared + (size_t(d.channels) * d.rows * d.width + V - 1) / V * V;
  const size_t pitch = size_t(d.elements + 1) * d.padded;
  const unsigned groups = (d.count + d.per - 1) / d.per;
  for (unsigned b = blockIdx.x; b < groups; b += gridDim.x) {
    T* const part = partials + b * pitch;
    if (d.lo == 0)
      for (size_t i = 0; i < pitch; ++i) part[i] = T(0);
    const unsigned first = b * d.per + d.lo, last = min(d.count, b * d.per + min(d.hi, d.per));
    for (unsigned s = first; s < last; ++s) {
      borderPlanes(plane, x + size_t(s) * ldx, 0, d.channels, d.rows, d.width, g);
      for (unsigned k0 = 0; k0 < d.filters; k0 += V)
        for (unsigned oy0 = 0; oy0 < g.out_y; oy0 += d.band) {
          const unsigned rows = min(d.band, g.out_y - oy0), n = rows * g.out_x;
          for (unsigned l = 0; l < V; ++l) {
            if (k0 + l >= d.filters) {
              for (unsigned q = 0; q < n; ++q) gt[size_t(q) * V + l] = T(0);
              continue;
            }
            T const* const src = dy + size_t(s) * ldy + size_t(k0 + l) * g.out_area + size_t(oy0) * g.out_x;
            for (unsigned q = 0; q < n; ++q) gt[size_t(q) * V + l] = src[q];
          }
          T sums[V];
          T* const bias = part + size_t(d.elements) * d.padded + k0;
          for (unsigned l = 0; l < V; ++l) sums[l] = bias[l];
          for (unsigned q = 0; q < n; ++q)
            for (unsigned l = 0; l < V; ++l) sums[l] += gt[size_t(q) * V + l];
          for (unsigned l = 0; l < V; ++l) bias[l] = sums[l];
          for (unsigned c = 0; c < d.channels; ++c) {
            T const* const top = plane + (size_t(c) * d.rows + oy0) * d.width;
            T* const taps = part + size_t(c) * g.fltr_2 * d.padded + k0;
            unsigned fy = 0;
            for (; fy + 1 < g.fltr_y; fy += 2)
              gradientRows<2, FX>(taps + size_t(fy) * FX * d.padded, d.padded, gt, top + size_t(fy) * d.width, d.width,
                                  rows, g.out_x);
            if (fy < g.fltr_y)
              gradientRows<1, FX>(taps + size_t(fy) * FX * d.padded, d.padded, gt, top + size_t(fy) * d.width, d.width,
                                  rows, g.out_x);
          }
        }
    }
  }
}

// dW (elements x filters, leading dimension ld) and dbias += the sums of
// the groups' partial gradients, added in group order.
template <typename T>
__global__ void directSumKernel(T* dw, unsigned ld, T* dbias, T const* partials, unsigned groups, GradShape d) {
  const unsigned n = (d.elements + 1) * d.filters;
  const size_t pitch = size_t(d.elements + 1) * d.padded;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    const unsigned k = i / (d.elements + 1), e = i - k * (d.elements + 1);
    T const* const from = partials + size_t(e) * d.padded + k;
    T sum = from[0];
    for (unsigned b = 1; b < groups; ++b) sum += from[b * pitch];
    if (e < d.elements)
      dw[size_t(k) * ld + e] += sum;
    else if (dbias != nullptr)
      dbias[k] += sum;
  }
}

namespace {

constexpr unsigned SUM_THREADS = 256;
constexpr size_t SHARED = 48 * 1024;
// Groups of samples whose weight gradients are summed apart (fewer when
// their partial gradients would exceed PARTIAL_FLOATS).
constexpr unsigned GROUPS = 16;
// Multiply-adds of a launch at most (a few milliseconds of a core): the
// calling thread polls for an interrupt between launches, and a launch
// wakes the workers once for many samples.
constexpr double WAVE_WORK = double(1u << 26);

unsigned roundUp(unsigned n, unsigned m) { return (n + m - 1) / m * m; }

// The geometry of the input gradient's convolution: the output gradient
// bordered by the window less 1 minus the padding, read by the flipped window.
DNXFilterWords transposed(const DNXFilterParam& p) {
  DNXFilterWords t = p.words();
  std::swap(t.in_x, t.out_x);
  std::swap(t.in_y, t.out_y);
  std::swap(t.in_area, t.out_area);
  t.padding_x = t.fltr_x - 1 - t.padding_x;
  t.padding_y = t.fltr_y - 1 - t.padding_y;
  return t;
}

// Filters held at a time: of 16, 8, 4, 2 and 1 (with 16 / FB rows), the one
// that computes the fewest outputs beyond the real ones.
unsigned filterBlock(unsigned filters, unsigned outY) {
  unsigned best = V;
  unsigned long least = ~0ul;
  for (unsigned fb = V; fb >= 1; fb /= 2) {
    const unsigned long work = (unsigned long)roundUp(filters, fb) * roundUp(outY, V / fb);
    if (work < least) least = work, best = fb;
  }
  return best;
}

// The shape of a direct convolution of channels planes into filters outputs
// over geometry g; rows 0 when not even one bordered plane fits in shared
// memory.
DirectShape directShape(const DNXFilterWords& g, unsigned channels, unsigned filters) {
  const unsigned fb = filterBlock(filters, g.out_y);
  DirectShape d{g, 0, channels, 0, filters, roundUp(filters, V), channels * g.fltr_2, 0, 0, false, fb};
  d.rows = roundUp(g.out_y, V / fb) - 1 + g.fltr_y;
  d.width = roundUp(g.out_x, V) - 1 + g.fltr_x;
  const size_t plane = size_t(d.rows) * d.width * sizeof(float);
  d.group = unsigned(std::min<size_t>(channels, SHARED / plane));
  if (d.group == 0) d.rows = 0;
  return d;
}

template <typename T>
using ConvKernel = void (*)(T*, unsigned, T const*, unsigned, T const*, DirectShape);

template <typename T>
ConvKernel<T> convKernel(unsigned fb) {
  switch (fb) {
    case 1: return directConvKernel<T, 1>;
    case 2: return directConvKernel<T, 2>;
    case 4: return directConvKernel<T, 4>;
    case 8: return directConvKernel<T, 8>;
    default: return directConvKernel<T, 16>;
  }
}

template <typename T>
using GradKernel = void (*)(T*, T const*, unsigned, T const*, unsigned, GradShape);

template <typename T>
GradKernel<T> gradKernel(unsigned fx) {
  switch (fx) {
    case 2: return directGradKernel<T, 2>;
    case 3: return directGradKernel<T, 3>;
    case 4: return directGradKernel<T, 4>;
    case 5: return directGradKernel<T, 5>;
    case 6: return directGradKernel<T, 6>;
    case 7: return directGradKernel<T, 7>;
    case 8: return directGradKernel<T, 8>;
    default: return nullptr;
  }
}

// The weight gradient's shape over count samples; band 0 when a sample's
// bordered planes and one row of its gradient do not fit in shared memory.
GradShape gradShape(const DNXConValues& v, unsigned count) {
  const DNXFilterParam& p = v.param;
  const size_t pitch = size_t(v.inFilterSize + 1) * roundUp(v.outChannels, V);
  const unsigned groups = unsigned(std::max<size_t>(1, std::min<size_t>(GROUPS, PARTIAL_FLOATS / pitch)));
  const unsigned per = std::max(1u, (count + groups - 1) / groups);
  GradShape d{p.words(), count, per, 0, 0, v.inChannels, v.outChannels, roundUp(v.outChannels, V), v.inFilterSize,
              p.output.y() - 1 + p.filter.y(), p.output.x() - 1 + p.filter.x(), 0};
  const size_t planes = roundUp(d.channels * d.rows * d.width, V) * sizeof(float);
  const size_t row = size_t(p.output.x()) * V * sizeof(float);
  if (planes + row <= SHARED) d.band = unsigned(std::min<size_t>(p.output.y(), (SHARED - planes) / row));
  return d;
}

// Samples of a launch: WAVE_WORK multiply-adds, at least one.
unsigned wave(const DNXConValues& v) {
  const double work = double(v.param.outputArea) * v.inFilterSize * v.outChannels;
  return unsigned(std::max(1.0, std::min(double(1u << 30), WAVE_WORK / std::max(work, 1.0))));
}

// Runs the convolution of the count samples of x (ldx apart) into y (ldy
// apart), in launches of at most wave samples with a poll for an interrupt
// between them.
template <typename T>
void convolve(T* y, unsigned ldy, T const* x, unsigned ldx, T const* taps, DirectShape d, unsigned count,
              unsigned wave) {
  const ConvKernel<T> kernel = convKernel<T>(d.fb);
  const size_t shared = size_t(d.group) * d.rows * d.width * sizeof(T);
  for (unsigned first = 0; first < count; first += wave) {
    if (first != 0) vex::checkUserInterrupt();
    d.count = std::min(wave, count - first);
    VEX_LAUNCH(kernel, d.count, 1, shared)(y + size_t(first) * ldy, ldy, x + size_t(first) * ldx, ldx, taps, d);
  }
}

}  // namespace

template <typename T>
bool DNXDirectConvolution<T>::forwardApplies(const DNXConValues& v) {
  const DNXFilterParam& p = v.param;
  if (p.stride.x() != 1 || p.stride.y() != 1) return false;
  const DirectShape d = directShape(p.words(), v.inChannels, v.outChannels);
  return d.rows != 0 && d.group == v.inChannels;
}

template <typename T>
bool DNXDirectConvolution<T>::backwardApplies(const DNXConValues& v) {
  const DNXFilterParam& p = v.param;
  if (p.stride.x() != 1 || p.stride.y() != 1 || p.filter.x() > MAX_FX || v.inChannels < MIN_CHANNELS) return false;
  return directShape(transposed(p), v.outChannels, v.inChannels).rows != 0 && gradShape(v, 1).band != 0;
}

template <typename T>
void DNXDirectConvolution<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y,
                                      const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias,
                                      const DNXConValues& v) {
  const DirectShape d = directShape(v.param.words(), v.inChannels, v.outChannels);
  ensureLength(taps, size_t(d.elements + 1) * d.padded, T(0));
  launchCap(gMAX_GRID_directTapsKernel, directTapsKernel<T>, SUM_THREADS);
  launchStrided(gMAX_GRID_directTapsKernel, SUM_THREADS, size_t(d.elements + 1) * d.padded, directTapsKernel<T>,
                taps.data, static_cast<T const*>(W.data.data), unsigned(W.ld),
                static_cast<T const*>(bias.length() != 0 ? bias.data : nullptr), d, false);
  convolve(Y.data.data, unsigned(Y.ld), static_cast<T const*>(X.data.data), unsigned(X.ld),
           static_cast<T const*>(taps.data), d, unsigned(X.cols), wave(v));
}

template <typename T>
void DNXDirectConvolution<T>::backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                                       const vexlas::DenseMatrix<T>& dY, const vexlas::DenseMatrix<T>& W,
                                       const vexlas::DenseMatrix<T>& dW, const vex::DeviceVector<T>& dbias,
                                       const DNXConValues& v, bool overwrite) {
  const unsigned count = unsigned(X.cols), samples = wave(v);
  GradShape d = gradShape(v, count);
  const unsigned groups = (count + d.per - 1) / d.per;
  ensureLength(partials, size_t(groups) * (d.elements + 1) * d.padded, T(0));
  const GradKernel<T> kernel = gradKernel<T>(v.param.filter.x());
  const size_t shared = roundUp(d.channels * d.rows * d.width, V) * sizeof(T) + size_t(d.band) * d.g.out_x * V * sizeof(T);
  // Each launch takes the next samples of every group, in order.
  const unsigned step = (samples + groups - 1) / groups;
  for (d.lo = 0; d.lo < d.per; d.lo += step) {
    if (d.lo != 0) vex::checkUserInterrupt();
    d.hi = std::min(d.per, d.lo + step);
    VEX_LAUNCH(kernel, groups, 1, shared)
    (partials.data, static_cast<T const*>(X.data.data), unsigned(X.ld), static_cast<T const*>(dY.data.data),
     unsigned(dY.ld), d);
  }
  launchCap(gMAX_GRID_directSumKernel, directSumKernel<T>, SUM_THREADS);
  launchStrided(gMAX_GRID_directSumKernel, SUM_THREADS, size_t(d.elements + 1) * d.filters, directSumKernel<T>,
                dW.data.data, unsigned(dW.ld), dbias.length() != 0 ? dbias.data : static_cast<T*>(nullptr),
                static_cast<T const*>(partials.data), groups, d);
  if (dX.data.data == nullptr) return;
  DirectShape t = directShape(transposed(v.param), v.outChannels, v.inChannels);
  t.accumulate = !overwrite;
  ensureLength(taps, size_t(t.elements + 1) * t.padded, T(0));
  launchCap(gMAX_GRID_directTapsKernel, directTapsKernel<T>, SUM_THREADS);
  launchStrided(gMAX_GRID_directTapsKernel, SUM_THREADS, size_t(t.elements + 1) * t.padded, directTapsKernel<T>,
                taps.data, static_cast<T const*>(W.data.data), unsigned(W.ld), static_cast<T const*>(nullptr), t,
                true);
  convolve(dX.data.data, unsigned(dX.ld), static_cast<T const*>(dY.data.data), unsigned(dY.ld),
           static_cast<T const*>(taps.data), t, count, samples);
}

template class DNXDirectConvolution<float>;

}  // namespace dnxnet
