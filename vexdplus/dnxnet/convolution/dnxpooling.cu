#include "dnxnet/convolution/dnxpooling.h"

#include "dnxnet/convolution/dnxconvlaunch.h"
#include "dnxnet/convolution/dnxconvrows.cuh"
#include "inc/vexexcept.h"

#include <type_traits>

namespace dnxnet {

unsigned long gMAX_GRID_forwardPoolMaxKernel = 0;
unsigned long gMAX_GRID_forwardPoolAveKernel = 0;
unsigned long gMAX_GRID_backwardPoolRegKernel = 0;
unsigned long gMAX_GRID_backwardPoolApartKernel = 0;
unsigned long gMAX_GRID_backwardPoolAveKernel = 0;

__constant__ DNXFilterWords dnx_pool_fltr_array;

namespace {

constexpr unsigned THREADS = 512;
constexpr unsigned ROW_THREADS = 64;  // kernels whose threads walk a row each
constexpr float LOWEST = -3.40282347e38f;

// The part of output i's window that lies inside the input plane.
struct Window {
  unsigned base;  // start of the plane in the input frame
  int xs, x1, ys, y1;
};

__device__ __forceinline__ Window windowOf(unsigned i) {
  const DNXFilterWords& g = dnx_pool_fltr_array;
  const unsigned q = i / g.out_area;
  const unsigned ox = i % g.out_x, oy = (i / g.out_x) % g.out_y;
  const int x0 = int(g.stride_x * ox) - int(g.padding_x), y0 = int(g.stride_y * oy) - int(g.padding_y);
  return {q * g.in_area, max(x0, 0), min(x0 + int(g.fltr_x), int(g.in_x)), max(y0, 0),
          min(y0 + int(g.fltr_y), int(g.in_y))};
}

// Elements of output i's window inside the input: the divisor of the
// average in both directions.
__device__ __forceinline__ int insideCount(const Window& w) {
  const int nx = w.x1 - w.xs, ny = w.y1 - w.ys;
  return nx > 0 && ny > 0 ? nx * ny : 0;
}

}  // namespace

// The larger of two (value, position) candidates, the first on a tie.
// Written with a mask so that the compiler emits no branch: which candidate
// wins is data-dependent, and a branch mispredicts.
template <typename T>
__device__ __forceinline__ void keepLarger(T& best, unsigned& at, T value, unsigned pos) {
  const unsigned take = 0u - unsigned(value > best);
  at ^= (at ^ pos) & take;
  best = best < value ? value : best;
}

// The first of equal maxima wins and NaN is never chosen.
template <typename T, bool record>
__device__ __forceinline__ void poolOne(const DNXMaxPooler<T, record>& p, T const* src, const Window& w, unsigned i) {
  const unsigned in_x = dnx_pool_fltr_array.in_x;
  T best = T(LOWEST);
  unsigned at = 0;
  for (int y = w.ys; y < w.y1; ++y)
    for (int x = w.xs; x < w.x1; ++x) {
      const unsigned pos = unsigned(y) * in_x + unsigned(x);
      keepLarger(best, at, src[w.base + pos], pos);
    }
  p.y[i] = best;
  if (record) p.locations[i] = at;
}

template <typename T>
__device__ __forceinline__ void poolOne(const DNXAvePooler<T>& p, T const* src, const Window& w, unsigned i) {
  const unsigned in_x = dnx_pool_fltr_array.in_x;
  T sum = 0;
  for (int y = w.ys; y < w.y1; ++y)
    for (int x = w.xs; x < w.x1; ++x) sum += src[w.base + unsigned(y) * in_x + unsigned(x)];
  const int count = insideCount(w);
  p.y[i] = count < 1 ? T(0) : sum / T(count);
}

// Outputs [ox, end) of one output row whose 2 x 2 windows lie inside the
// input, the window's top row at top (its plane at base). Each row of the
// window is reduced from the lowest float on its own, then the two rows are
// compared: neither row result is NaN, so this picks what the scan in row
// order picks, with half its chain of dependent compares. STEP, when not 0,
// is the stride between windows fixed at compile time: with 2 (windows that
// do not overlap) the compiler reads the windows of neighbouring outputs as
// vectors.
template <unsigned STEP, typename T, bool record>
__device__ __forceinline__ unsigned poolInside2x2(const DNXMaxPooler<T, record>& p, T const* src, unsigned base,
                                                  unsigned top, unsigned ox, unsigned end, unsigned i) {
  const DNXFilterWords& g = dnx_pool_fltr_array;
  const unsigned step = STEP != 0 ? STEP : g.stride_x, in_x = g.in_x, first = top + ox * step - g.padding_x;
  T const* const upper = src + base + first;
  T const* const lower = upper + in_x;
  T* const y = p.y + i;
  const size_t n = end - ox;
  for (size_t k = 0; k < n; ++k) {
    const unsigned pos = first + unsigned(k) * step;
    T best0 = T(LOWEST), best1 = T(LOWEST);
    unsigned at0 = 0, at1 = 0;
    keepLarger(best0, at0, upper[k * step], pos);
    keepLarger(best0, at0, upper[k * step + 1], pos + 1);
    keepLarger(best1, at1, lower[k * step], pos + in_x);
    keepLarger(best1, at1, lower[k * step + 1], pos + in_x + 1);
    keepLarger(best0, at0, best1, at1);
    y[k] = best0;
    if (record) p.locations[i + k] = at0;
  }
  return i + unsigned(n);
}

template <typename T, bool record>
__device__ __forceinline__ unsigned poolInside2x2(const DNXMaxPooler<T, record>& p, T const* src, unsigned base,
                                                  unsigned top, unsigned ox, unsigned end, unsigned i) {
  if (dnx_pool_fltr_array.stride_x == 2) return poolInside2x2<2>(p, src, base, top, ox, end, i);
  return poolInside2x2<0>(p, src, base, top, ox, end, i);
}

template <typename T>
__device__ __forceinline__ unsigned poolInside2x2(const DNXAvePooler<T>&, T const*, unsigned, unsigned, unsigned,
                                                  unsigned, unsigned i) {
  return i;
}

// One thread per output row (of rows in all planes): the plane and the
// window's rows are found once per row, not per output.
template <typename Pooler, typename T>
__global__ void forwardPoolKernel(Pooler p, T const* src, unsigned channels, unsigned rows) {
  (void)channels;  // planes follow from the areas
  const DNXFilterWords& g = dnx_pool_fltr_array;
  constexpr bool isMax = !std::is_same<Pooler, DNXAvePooler<T>>::value;
  // Max pooling over 2 x 2 windows: the outputs whose windows lie inside
  // the input take the shorter path, [inside0, inside1) of each row.
  const bool fast = isMax && g.fltr_x == 2 && g.fltr_y == 2;
  const unsigned inside0 = (g.padding_x + g.stride_x - 1) / g.stride_x;
  const unsigned inside1 = g.in_x + g.padding_x < 2 ? 0 : min(g.out_x, (g.in_x + g.padding_x - 2) / g.stride_x + 1);
  for (unsigned r = blockIdx.x * blockDim.x + threadIdx.x; r < rows; r += blockDim.x * gridDim.x) {
    const unsigned q = r / g.out_y, oy = r - q * g.out_y;
    const int y0 = int(g.stride_y * oy) - int(g.padding_y);
    Window w{q * g.in_area, 0, 0, max(y0, 0), min(y0 + int(g.fltr_y), int(g.in_y))};
    if (fast && y0 >= 0 && w.y1 - w.ys == 2 && inside0 < inside1) {
      unsigned i = r * g.out_x;
      for (unsigned ox = 0; ox < inside0; ++ox, ++i) {
        const int x0 = int(g.stride_x * ox) - int(g.padding_x);
        w.xs = max(x0, 0);
        w.x1 = min(x0 + int(g.fltr_x), int(g.in_x));
        poolOne(p, src, w, i);
      }
      i = poolInside2x2(p, src, w.base, unsigned(y0) * g.in_x, inside0, inside1, i);
      for (unsigned ox = inside1; ox < g.out_x; ++ox, ++i) {
        const int x0 = int(g.stride_x * ox) - int(g.padding_x);
        w.xs = max(x0, 0);
        w.x1 = min(x0 + int(g.fltr_x), int(g.in_x));
        poolOne(p, src, w, i);
      }
      continue;
    }
    for (unsigned ox = 0, i = r * g.out_x; ox < g.out_x; ++ox, ++i) {
      const int x0 = int(g.stride_x * ox) - int(g.padding_x);
      w.xs = max(x0, 0);
      w.x1 = min(x0 + int(g.fltr_x), int(g.in_x));
      poolOne(p, src, w, i);
    }
  }
}

// The window's elements act as unnormalised probabilities: the element at
// which the running sum reaches u * sum is chosen.
template <typename T, bool record>
__global__ void forwardPoolStcKernel(DNXStochasticPooler<T, record> p, curandStateXORWOW* states, T const* src,
                                     unsigned channels, unsigned n) {
  (void)channels;
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  curandStateXORWOW state = states[t];
  const unsigned in_x = dnx_pool_fltr_array.in_x;
  for (unsigned i = t; i < n; i += blockDim.x * gridDim.x) {
    const Window w = windowOf(i);
    T sum = 0;
    for (int y = w.ys; y < w.y1; ++y)
      for (int x = w.xs; x < w.x1; ++x) sum += src[w.base + unsigned(y) * in_x + unsigned(x)];
    T const threshold = T(curand_uniform(&state)) * sum;
    T chosen = 0, running = 0;
    unsigned at = 0;
    bool found = false;
    for (int y = w.ys; y < w.y1 && !found; ++y)
      for (int x = w.xs; x < w.x1; ++x) {
        const unsigned pos = unsigned(y) * in_x + unsigned(x);
        running += src[w.base + pos];
        if (running >= threshold) {
          chosen = src[w.base + pos];
          at = pos;
          found = true;
          break;
        }
      }
    p.y[i] = chosen;
    if (record) p.locations[i] = at;
  }
  states[t] = state;
}

namespace {

// The outputs whose windows cover input element i, visited with their index.
template <typename Visit>
__device__ __forceinline__ void coveringOutputs(unsigned i, Visit visit) {
  const DNXFilterWords& g = dnx_pool_fltr_array;
  const unsigned q = i / g.in_area, p = i % g.in_area;
  const unsigned xp = p % g.in_x + g.padding_x, yp = p / g.in_x + g.padding_y;
  const unsigned ox0 = xp < g.fltr_x ? 0 : (xp - g.fltr_x) / g.stride_x + 1;
  const unsigned oy0 = yp < g.fltr_y ? 0 : (yp - g.fltr_y) / g.stride_y + 1;
  const unsigned ox1 = min(xp / g.stride_x + 1, g.out_x), oy1 = min(yp / g.stride_y + 1, g.out_y);
  for (unsigned oy = oy0; oy < oy1; ++oy)
    for (unsigned ox = ox0; ox < ox1; ++ox) visit(q * g.out_area + oy * g.out_x + ox, p);
}

}  // namespace

// Divides by the same count of inside elements as the forward pass.
template <typename T>
__device__ __forceinline__ T gatherOne(const DNXBaseSelector<T>& s, unsigned i) {
  T sum = 0;
  coveringOutputs(i, [&](unsigned o, unsigned) {
    int const count = insideCount(windowOf(o));
    if (count > 0) sum += s.dy[o] / T(count);
  });
  return sum;
}

// Adds rather than stores: an input read by several consumers collects the
// sum of their gradients.
template <typename Selector, typename T, bool average>
__global__ void backwardPoolKernel(T* dst, Selector s, unsigned channels, unsigned n) {
  (void)channels;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    dst[i] += gatherOne(s, i);
}

// Max and stochastic pooling: each output's gradient goes to the input
// element its forward pass chose. One thread owns one input row (of rows in
// all planes) and adds the gradients of the outputs whose windows cover that
// row and chose an element in it, so no two threads add to the same element
// and the plane and window rows are found once per row.
template <typename T>
__global__ void backwardPoolRegKernel(T* dst, DNXRegularSelector<T> s, unsigned rows) {
  const DNXFilterWords& g = dnx_pool_fltr_array;
  for (unsigned r = blockIdx.x * blockDim.x + threadIdx.x; r < rows; r += blockDim.x * gridDim.x) {
    const unsigned q = r / g.in_y, y = r - q * g.in_y;
    const unsigned yp = y + g.padding_y;
    const unsigned oy0 = yp < g.fltr_y ? 0 : (yp - g.fltr_y) / g.stride_y + 1;
    const unsigned oy1 = min(yp / g.stride_y + 1, g.out_y);
    const unsigned first = y * g.in_x;  // this row's positions in the plane: [first, first + in_x)
    T* const plane = dst + size_t(q) * g.in_area;
    for (unsigned oy = oy0; oy < oy1; ++oy) {
      const unsigned o = q * g.out_area + oy * g.out_x;
      for (unsigned ox = 0; ox < g.out_x; ++ox) {
        // A window with no number above the lowest float records position
        // 0, which may lie outside it: only a position inside counts.
        const unsigned at = s.locations[o + ox], x = at - first;
        const int offset = int(x) + int(g.padding_x) - int(ox * g.stride_x);
        if (x < g.in_x && unsigned(offset) < g.fltr_x) plane[at] += s.dy[o + ox];
      }
    }
  }
}

// The same for windows that do not overlap (stride at least the window in
// both directions): each input element lies in one window at most, so one
// thread per output row adds its outputs' gradients straight to the chosen
// elements, reading each location once. With overwrite the thread first
// clears its input rows, from its window's first row (the first window's
// is row 0) to the next window's, the last output row to the plane's end:
// together the rows cover the plane, and stay in the cache for the adds.
template <typename T>
__global__ void backwardPoolApartKernel(T* dst, DNXRegularSelector<T> s, unsigned rows, bool overwrite) {
  const DNXFilterWords& g = dnx_pool_fltr_array;
  for (unsigned r = blockIdx.x * blockDim.x + threadIdx.x; r < rows; r += blockDim.x * gridDim.x) {
    const unsigned q = r / g.out_y, oy = r - q * g.out_y;
    const int y0 = int(g.stride_y * oy) - int(g.padding_y);
    const int ys = max(y0, 0), y1 = min(y0 + int(g.fltr_y), int(g.in_y));
    T* const plane = dst + size_t(q) * g.in_area;
    if (overwrite) {
      const int last = oy + 1 == g.out_y ? int(g.in_y) : min(max(y0 + int(g.stride_y), 0), int(g.in_y));
      if (last > ys) clearRow(plane + size_t(ys) * g.in_x, unsigned(last - ys) * g.in_x);
    }
    for (unsigned ox = 0, o = r * g.out_x; ox < g.out_x; ++ox, ++o) {
      const unsigned at = s.locations[o];
      const int x0 = int(g.stride_x * ox) - int(g.padding_x);
      // As above, only a position inside the window counts.
      const int y = int(at / g.in_x), x = int(at) - y * int(g.in_x);
      if (y >= ys && y < y1 && x >= x0 && x < x0 + int(g.fltr_x)) plane[at] += s.dy[o];
    }
  }
}

template <typename T>
DNXPoolServiceEx<T>::DNXPoolServiceEx(const vexlas::BlasContext& blas, vexrand::RngContext<T>& rng)
    : blas(&blas), rng(&rng) {
  launchCap(gMAX_GRID_forwardPoolMaxKernel, forwardPoolKernel<DNXMaxPooler<float, true>, float>, ROW_THREADS);
  launchCap(gMAX_GRID_forwardPoolAveKernel, forwardPoolKernel<DNXAvePooler<float>, float>, ROW_THREADS);
  launchCap(gMAX_GRID_backwardPoolRegKernel, backwardPoolRegKernel<float>, ROW_THREADS);
  launchCap(gMAX_GRID_backwardPoolApartKernel, backwardPoolApartKernel<float>, ROW_THREADS);
  launchCap(gMAX_GRID_backwardPoolAveKernel, backwardPoolKernel<DNXBaseSelector<float>, float, true>, THREADS);
}

template <typename T>
void DNXPoolServiceEx<T>::initPooling(DNXPoolBaseRec<T>& rec, const DNXPoolValues& v) {
  const DNXFilterWords words = v.param.words();
  __vexSafeCall(cudaMemcpyToSymbol(dnx_pool_fltr_array, &words, sizeof words),
                "vexdplus/dnxnet/convolution/dnxpooling.cu", __LINE__);
  rec.reset();
}

template <typename T>
void DNXPoolServiceEx<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y, unsigned channels,
                                  DNXPoolBaseRec<T>& rec, const DNXPoolValues& v, bool training) {
  initPooling(rec, v);
  const unsigned n = unsigned(Y.data.length()), rows = n / v.param.output.x();
  unsigned* const locs = rec.fetch(n);
  T const* const src = X.data.data;
  switch (v.type) {
    case dnxns::PoolingParam_PoolingType_POOL_AVE:
      launchStrided(gMAX_GRID_forwardPoolAveKernel, ROW_THREADS, rows, forwardPoolKernel<DNXAvePooler<T>, T>,
                    DNXAvePooler<T>{Y.data.data}, src, channels, rows);
      break;
    case dnxns::PoolingParam_PoolingType_POOL_STOCHASTIC: {
      if (n == 0) break;
      const unsigned blocks = unsigned(rng->states().length() / 32);
      if (training) {
        const auto kernel = forwardPoolStcKernel<T, true>;
        VEX_LAUNCH(kernel, blocks, 32)
        (DNXStochasticPooler<T, true>{Y.data.data, locs}, rng->states().data, src, channels, n);
      } else {
        const auto kernel = forwardPoolStcKernel<T, false>;
        VEX_LAUNCH(kernel, blocks, 32)
        (DNXStochasticPooler<T, false>{Y.data.data, locs}, rng->states().data, src, channels, n);
      }
      break;
    }
    case dnxns::PoolingParam_PoolingType_POOL_MAX:
      if (training)
        launchStrided(gMAX_GRID_forwardPoolMaxKernel, ROW_THREADS, rows, forwardPoolKernel<DNXMaxPooler<T, true>, T>,
                      DNXMaxPooler<T, true>{Y.data.data, locs}, src, channels, rows);
      else
        launchStrided(gMAX_GRID_forwardPoolMaxKernel, ROW_THREADS, rows, forwardPoolKernel<DNXMaxPooler<T, false>, T>,
                      DNXMaxPooler<T, false>{Y.data.data, locs}, src, channels, rows);
      break;
    default:
      break;
  }
}

template <typename T>
bool DNXPoolServiceEx<T>::storesGradient(const DNXPoolValues& v) {
  const DNXFilterParam& g = v.param;
  const bool located =
      v.type == dnxns::PoolingParam_PoolingType_POOL_MAX || v.type == dnxns::PoolingParam_PoolingType_POOL_STOCHASTIC;
  return located && g.stride.x() >= g.filter.x() && g.stride.y() >= g.filter.y();
}

template <typename T>
void DNXPoolServiceEx<T>::backpropagate(const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& dY,
                                        unsigned channels, DNXPoolBaseRec<T>& rec, const DNXPoolValues& v,
                                        bool overwrite) {
  if (dX.data.length() == 0) return;
  initPooling(rec, v);
  const unsigned n = unsigned(dX.data.length());
  const unsigned* const locs = rec.fetch(dY.data.length());
  const DNXFilterParam& g = v.param;
  switch (v.type) {
    case dnxns::PoolingParam_PoolingType_POOL_MAX:
    case dnxns::PoolingParam_PoolingType_POOL_STOCHASTIC:
      if (storesGradient(v))
        launchStrided(gMAX_GRID_backwardPoolApartKernel, ROW_THREADS, dY.data.length() / g.output.x(),
                      backwardPoolApartKernel<T>, dX.data.data, DNXRegularSelector<T>{dY.data.data, locs},
                      unsigned(dY.data.length() / g.output.x()), overwrite);
      else
        launchStrided(gMAX_GRID_backwardPoolRegKernel, ROW_THREADS, n / g.input.x(), backwardPoolRegKernel<T>,
                      dX.data.data, DNXRegularSelector<T>{dY.data.data, locs}, n / g.input.x());
      break;
    case dnxns::PoolingParam_PoolingType_POOL_AVE:
      launchStrided(gMAX_GRID_backwardPoolAveKernel, THREADS, n, backwardPoolKernel<DNXBaseSelector<T>, T, true>,
                    dX.data.data, DNXBaseSelector<T>{dY.data.data}, channels, n);
      break;
    default:
      break;
  }
}

template class DNXPoolServiceEx<float>;

}  // namespace dnxnet
