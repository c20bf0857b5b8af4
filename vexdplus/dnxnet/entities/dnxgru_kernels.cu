// The GRU's element-wise steps: the reset product on the recurrent rows and
// the update mix, forward and backward. Element i of a frame is row r = i % H
// of column c = i / H; its gates lie at 2H c + r (reset) and 2H c + H + r
// (update, the pointer already offset by H), its stacked rows at c (I + H) + r.
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/entities/dnxlayer_rnn.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

namespace dnxnet {

unsigned long gMAX_GRID_forwardGStack = 0;
unsigned long gMAX_GRID_backwardGStack = 0;
unsigned long gMAX_GRID_forwardGState = 0;
unsigned long gMAX_GRID_backwardGState = 0;

namespace {

constexpr unsigned GRU_THREADS = 128;
constexpr unsigned GRU_BLOCK = vex::laneThreads<GRU_THREADS>;

template <typename T>
__global__ void forwardGStackKernel(T* stack, const T* g, unsigned ni, unsigned no, unsigned n) {
  vex::gridStrideLanes<GRU_THREADS>(n, [&](unsigned i) {
    const unsigned c = i / no, r = i % no;
    stack[c * (ni + no) + r] *= g[2 * no * c + r];
  });
}

// Over all I + H rows of each column: input rows pass unchanged, recurrent rows
// are scaled by r and give dr = dstack * h_(t-1).
template <typename T>
__global__ void backwardGStackKernel(const T* sg, const T* g, T* gg, const T* s, T* sgOut, unsigned ni, unsigned no,
                                     unsigned n) {
  const unsigned nf = ni + no;
  vex::gridStrideLanes<GRU_THREADS>(n, [&](unsigned i) {
    const unsigned c = i / nf, r = i % nf;
    if (r < ni) {
      sgOut[i] += sg[i];
    } else {
      const unsigned k = 2 * no * c + r - ni;
      sgOut[i] += g[k] * sg[i];
      gg[k] += sg[i] * s[i];
    }
  });
}

template <typename T, bool FIRST>
__global__ void forwardGStateKernel(T* out, const T* cand, const T* z, const T* prev, unsigned nf, unsigned no,
                                    unsigned n) {
  vex::gridStrideLanes<GRU_THREADS>(n, [&](unsigned i) {
    const unsigned c = i / no, r = i % no;
    const T zk = z[2 * no * c + r];
    out[i] = FIRST ? cand[i] * zk : cand[i] * zk + prev[c * nf + r] * (T(1) - zk);
  });
}

template <typename T, bool FIRST>
__global__ void backwardGStateKernel(const T* og, const T* cand, T* cg, const T* z, T* zg, const T* prev, T* pg,
                                     unsigned nf, unsigned no, unsigned n) {
  vex::gridStrideLanes<GRU_THREADS>(n, [&](unsigned i) {
    const unsigned c = i / no, r = i % no;
    const unsigned k = 2 * no * c + r;
    const T d = og[i];
    cg[i] += d * z[k];
    if (FIRST) {
      zg[k] += d * cand[i];
    } else {
      const unsigned m = c * nf + r;
      zg[k] += d * (cand[i] - prev[m]);
      pg[m] += d * (T(1) - z[k]);
    }
  });
}

}  // namespace

template <typename T>
void DNXGruKernels<T>::initCaps() {
  launchCap(gMAX_GRID_forwardGStack, forwardGStackKernel<float>, GRU_BLOCK);
  launchCap(gMAX_GRID_backwardGStack, backwardGStackKernel<float>, GRU_BLOCK);
  auto fs = forwardGStateKernel<float, false>;
  auto bs = backwardGStateKernel<float, false>;
  launchCap(gMAX_GRID_forwardGState, fs, GRU_BLOCK);
  launchCap(gMAX_GRID_backwardGState, bs, GRU_BLOCK);
}

template <typename T>
void DNXGruKernels<T>::forwardStack(T* stack, T const* reset) const {
  const unsigned n = hidden * batch;
  if (n == 0) return;
  VEX_LAUNCH(forwardGStackKernel<T>, gridSize(gMAX_GRID_forwardGStack, n, GRU_THREADS), GRU_BLOCK)
  (stack, reset, inputs, hidden, n);
}

template <typename T>
void DNXGruKernels<T>::backwardStack(T const* stackGrad, T const* reset, T* resetGrad, T const* stackedValues,
                                     T* stackedGrad) const {
  const unsigned n = (inputs + hidden) * batch;
  if (n == 0) return;
  VEX_LAUNCH(backwardGStackKernel<T>, gridSize(gMAX_GRID_backwardGStack, n, GRU_THREADS), GRU_BLOCK)
  (stackGrad, reset, resetGrad, stackedValues, stackedGrad, inputs, hidden, n);
}

template <typename T>
void DNXGruKernels<T>::forwardState(T* out, T const* cand, T const* z, T const* prev) const {
  const unsigned n = hidden * batch;
  if (n == 0) return;
  auto k = prev == nullptr ? forwardGStateKernel<T, true> : forwardGStateKernel<T, false>;
  VEX_LAUNCH(k, gridSize(gMAX_GRID_forwardGState, n, GRU_THREADS), GRU_BLOCK)
  (out, cand, z, prev, inputs + hidden, hidden, n);
}

template <typename T>
void DNXGruKernels<T>::backwardState(T const* outGrad, T const* cand, T* candGrad, T const* z, T* zGrad, T const* prev,
                                     T* prevGrad) const {
  const unsigned n = hidden * batch;
  if (n == 0) return;
  auto k = prev == nullptr ? backwardGStateKernel<T, true> : backwardGStateKernel<T, false>;
  VEX_LAUNCH(k, gridSize(gMAX_GRID_backwardGState, n, GRU_THREADS), GRU_BLOCK)
  (outGrad, cand, candGrad, z, zGrad, prev, prevGrad, inputs + hidden, hidden, n);
}

template struct DNXGruKernels<float>;

}  // namespace dnxnet
