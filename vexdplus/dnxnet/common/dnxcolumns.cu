// Column operations of device sequences: the element-wise exponential, the
// per-column maximum subtraction and normalisation, the softmax built from
// them, and per-column sums. One block of 32 threads reduces a chunk of 32
// consecutive columns of a frame in shared memory, so each column's
// reduction stays inside one block.
#include "dnxnet/common/dnxcolumns.h"
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/common/dnxstructs.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

#include <cfloat>
#include <cmath>

namespace dnxnet {

unsigned long gMAX_GRID_dfnEvaluationKernel = 0;
unsigned long gMAX_GRID_dfnZeroAdjColKernel = 0;
unsigned long gMAX_GRID_dfnFindColSumKernel = 0;

namespace {

constexpr unsigned EVAL_THREADS = 512;
constexpr unsigned EVAL_BLOCK = vex::laneThreads<EVAL_THREADS>;
constexpr unsigned CHUNK = 32;  // columns per chunk = threads per block

enum ColumnOp { COL_SUM, COL_SCALE, COL_SHIFT };

template <typename T, int ACTION>
__global__ void dfnEvaluationKernel(T* data, unsigned units, unsigned stride, unsigned n) {
  vex::gridStrideLanes<EVAL_THREADS>(
      n, [&](unsigned i) { data[i] = (units >= stride || i % stride < units) ? expf(data[i]) : T(0); });
}

// Reduces the columns of chunk k of frame f (b = f * chunks + k) into
// totals[0..31] (sum, or maximum for COL_SHIFT), then applies the operation.
// Thread t visits chunk elements t, t + 32, ...; columns past batch are
// neither read nor written.
template <typename T, int OP>
__device__ void reduceChunk(T* out, T* data, unsigned features, unsigned batch, unsigned stride, unsigned chunks,
                            unsigned b, T (*partial)[CHUNK], T* totals) {
  const unsigned t = threadIdx.x;
  const unsigned frame = b / chunks;
  const unsigned k = b % chunks;
  T* chunk = data + (size_t)frame * stride + (size_t)k * CHUNK * features;
  const unsigned cols = batch - k * CHUNK < CHUNK ? batch - k * CHUNK : CHUNK;
  const T neutral = OP == COL_SHIFT ? -FLT_MAX : T(0);
  T acc[CHUNK];
  for (unsigned j = 0; j < CHUNK; ++j) acc[j] = neutral;
  const unsigned span = cols * features;
  for (unsigned i = t; i < span; i += CHUNK) {
    const unsigned j = i / features;
    acc[j] = OP == COL_SHIFT ? fmaxf(acc[j], chunk[i]) : acc[j] + chunk[i];
  }
  for (unsigned j = 0; j < CHUNK; ++j) partial[j][t] = acc[j];
  __syncthreads();
  for (unsigned h = CHUNK / 2; h > 0; h >>= 1) {
    if (t < h)
      for (unsigned j = 0; j < CHUNK; ++j)
        partial[j][t] = OP == COL_SHIFT ? fmaxf(partial[j][t], partial[j][t + h]) : partial[j][t] + partial[j][t + h];
    __syncthreads();
  }
  totals[t] = partial[t][0];
  __syncthreads();
  if (OP == COL_SUM) {
    if (t < cols) out[(size_t)frame * batch + k * CHUNK + t] = totals[t];
  } else {
    for (unsigned i = t; i < span; i += CHUNK) {
      const unsigned j = i / features;
      chunk[i] = OP == COL_SHIFT ? chunk[i] - totals[j] : chunk[i] / totals[j];
    }
  }
  __syncthreads();
}

template <typename T>
__global__ void dfnZeroAdjColKernel(T* data, unsigned features, unsigned batch, unsigned stride, unsigned chunks,
                                    unsigned total) {
  __shared__ T partial[CHUNK][CHUNK];
  __shared__ T totals[CHUNK];
  for (unsigned b = blockIdx.x; b < total; b += gridDim.x)
    reduceChunk<T, COL_SHIFT>(nullptr, data, features, batch, stride, chunks, b, partial, totals);
}

// The sum instance (out receives the totals) and the scaling instance (out
// unused) of the column-sum kernel.
template <typename T, bool scale>
__global__ void dfnFindColSumKernel(T* out, T* data, unsigned features, unsigned batch, unsigned stride,
                                    unsigned chunks, unsigned total) {
  __shared__ T partial[CHUNK][CHUNK];
  __shared__ T totals[CHUNK];
  for (unsigned b = blockIdx.x; b < total; b += gridDim.x)
    reduceChunk<T, scale ? COL_SCALE : COL_SUM>(out, data, features, batch, stride, chunks, b, partial, totals);
}

// Chunks per frame and in all; the grid is min(cap, all chunks), 0 for nothing to do.
template <typename T>
unsigned columnGrid(const DSequence<T>& seq, unsigned long cap, unsigned& chunks, unsigned& total) {
  chunks = (seq.batch + CHUNK - 1) / CHUNK;
  total = seq.frames * chunks;
  if (seq.features == 0) return 0;
  return (unsigned)(total < cap ? total : cap);
}

}  // namespace

void initColumnCaps() {
  auto eval = dfnEvaluationKernel<float, DS_EVAL_EXP>;
  launchCap(gMAX_GRID_dfnEvaluationKernel, eval, EVAL_BLOCK);
  launchCap(gMAX_GRID_dfnZeroAdjColKernel, dfnZeroAdjColKernel<float>, CHUNK);
  auto scaling = dfnFindColSumKernel<float, true>;
  launchCap(gMAX_GRID_dfnFindColSumKernel, scaling, CHUNK);
}

template <typename T>
void DSequence<T>::evaluate(DsEvalAction action, SCType sc) const {
  const size_t n = this->length();
  if (action != DS_EVAL_EXP || n == 0) return;
  auto kernel = dfnEvaluationKernel<T, DS_EVAL_EXP>;
  VEX_LAUNCH(kernel, gridSize(gMAX_GRID_dfnEvaluationKernel, n, EVAL_THREADS), EVAL_BLOCK)
  (this->frameData(sc), this->units, this->stride, (unsigned)n);
}

template <typename T>
void DSequence<T>::zeroAdjustColumns() const {
  if (this->features == 1) return setAllZero(SC_VALUE);
  unsigned chunks, total;
  const unsigned grid = columnGrid(*this, gMAX_GRID_dfnZeroAdjColKernel, chunks, total);
  if (grid == 0) return;
  VEX_LAUNCH(dfnZeroAdjColKernel<T>, grid, CHUNK)
  (this->frameData(SC_VALUE), this->features, this->batch, this->stride, chunks, total);
}

template <typename T>
void DSequence<T>::unitScaleColumns() const {
  if (this->features == 1) return setAll(T(1), SC_VALUE);
  unsigned chunks, total;
  const unsigned grid = columnGrid(*this, gMAX_GRID_dfnFindColSumKernel, chunks, total);
  if (grid == 0) return;
  auto kernel = dfnFindColSumKernel<T, true>;
  VEX_LAUNCH(kernel, grid, CHUNK)
  (nullptr, this->frameData(SC_VALUE), this->features, this->batch, this->stride, chunks, total);
}

template <typename T>
void DSequence<T>::findSoftmax() const {
  zeroAdjustColumns();
  evaluate(DS_EVAL_EXP, SC_VALUE);
  unitScaleColumns();
}

template <typename T>
void DSequence<T>::findColumnSum(const vex::DeviceVector<T>& out, SCType sc) const {
  if (this->features == 1) return pack(out, sc);
  unsigned chunks, total;
  const unsigned grid = columnGrid(*this, gMAX_GRID_dfnFindColSumKernel, chunks, total);
  if (grid == 0) return;
  auto kernel = dfnFindColSumKernel<T, false>;
  VEX_LAUNCH(kernel, grid, CHUNK)
  (out.data, this->frameData(sc), this->features, this->batch, this->stride, chunks, total);
}

template void DSequence<float>::evaluate(DsEvalAction, SCType) const;
template void DSequence<float>::zeroAdjustColumns() const;
template void DSequence<float>::unitScaleColumns() const;
template void DSequence<float>::findSoftmax() const;
template void DSequence<float>::findColumnSum(const vex::DeviceVector<float>&, SCType) const;

}  // namespace dnxnet
