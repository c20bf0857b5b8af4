// Sequence storage, copies and data movement between frames, with their
// kernels and the launch caps of every sequence kernel.
#include "dnxnet/common/dnxcolumns.h"
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/common/dnxstructs.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#include <algorithm>
#include <cstring>

#define DNX_SRC_SEQUENCE "vexdplus/dnxnet/common/dnxsequence.cu"

namespace dnxnet {

unsigned long gMAX_GRID_dfnMemsetKernel = 0;
unsigned long gMAX_GRID_dfnPackSequenceKernel = 0;
unsigned long gMAX_GRID_dfnReverseCopyKernel = 0;
unsigned long gMAX_GRID_dfnBatchTimeTransposeKernel = 0;
unsigned long gMAX_GRID_dfnAccumStripKernel = 0;

namespace {

constexpr unsigned SEQ_THREADS = 512;
constexpr unsigned SEQ_BLOCK = vex::laneThreads<SEQ_THREADS>;
constexpr unsigned STRIP_THREADS = 128;
constexpr unsigned STRIP_BLOCK = vex::laneThreads<STRIP_THREADS>;

template <typename T>
__global__ void dfnMemsetKernel(T* data, T value, unsigned units, unsigned stride, unsigned n) {
  vex::gridStrideLanes<SEQ_THREADS>(
      n, [&](unsigned i) { data[i] = (units >= stride || i % stride < units) ? value : T(0); });
}

template <typename T>
__global__ void dfnPackSequenceKernel(T* out, const T* src, unsigned units, unsigned stride, unsigned n) {
  vex::gridStrideLanes<SEQ_THREADS>(n, [&](unsigned i) { out[i] = src[(i / units) * stride + i % units]; });
}

template <typename T>
__global__ void dfnReverseCopyKernel(T* dst, const T* src, unsigned stride, unsigned frames) {
  const unsigned n = frames * stride;
  vex::gridStrideLanes<SEQ_THREADS>(n,
                                    [&](unsigned i) { dst[(frames - 1 - i / stride) * stride + i % stride] = src[i]; });
}

template <typename T>
__global__ void dfnBatchTimeTransposeKernel(T* dst, const T* src, unsigned features, unsigned units, unsigned stride,
                                            unsigned srcStride, unsigned n) {
  vex::gridStrideLanes<SEQ_THREADS>(n, [&](unsigned i) {
    const unsigned w = i % stride;
    dst[i] = w >= units ? T(0) : src[(w / features) * srcStride + (i / stride) * features + w % features];
  });
}

// The strip's elements without its padding, i < n, frame by frame: element
// i is row i mod features of column col of all the frames' columns, that is
// of column col mod batch of frame col / batch (0 without allFrames). It adds
// the element of src at the same row, column and frame, src's frames
// srcStride apart. (The padding would only add 0.)
template <typename T, bool allFrames>
__global__ void dfnAccumStripKernel(T* strip, const T* src, unsigned srcFeatures, unsigned features, unsigned batch,
                                    unsigned stride, unsigned srcStride, unsigned n) {
  vex::gridStrideLanesByRow<STRIP_THREADS>(n, features, [&](unsigned i, unsigned col) {
    const unsigned frame = allFrames ? col / batch : 0, c = col - frame * batch;
    // Both positions are i plus a shift fixed within the column.
    const long units = long(features) * batch;
    const long at = long(i) + long(frame) * (long(stride) - units);
    const long from = long(i) + long(frame) * (long(srcStride) - units) + long(c) * (long(srcFeatures) - features);
    strip[at] += src[from];
  });
}

void check(cudaError_t rc, int line) { __vexSafeCall(rc, DNX_SRC_SEQUENCE, line); }

cudaMemcpyKind kindOf(const vex::AbstractVector<float>& dst, const vex::AbstractVector<float>& src) {
  return static_cast<cudaMemcpyKind>((dst.type == vex::MEM_DEVICE ? 1 : 0) + (src.type == vex::MEM_DEVICE ? 2 : 0));
}

}  // namespace

namespace detail {

// The first pass over a large batch clears gigabytes of fresh pages, seconds
// of work: it runs in slices of 2^24 elements with a poll for an interrupt
// between them.
constexpr size_t CLEAR_SLICE = size_t(1) << 24;

template <typename T>
void clearBuffer(const vex::DeviceVector<T>& v, size_t first, size_t n) {
  for (size_t done = 0; done < n; done += CLEAR_SLICE) {
    if (done != 0) vex::checkUserInterrupt();
    check(cudaMemset(v.data + first + done, 0, std::min(CLEAR_SLICE, n - done) * sizeof(T)), 95);
  }
}

template <typename T>
void clearBuffer(const vex::MathVector<T>& v, size_t first, size_t n) {
  if (n != 0) std::memset(v.data + first, 0, n * sizeof(T));
}

template void clearBuffer<float>(const vex::DeviceVector<float>&, size_t, size_t);
template void clearBuffer<float>(const vex::MathVector<float>&, size_t, size_t);

}  // namespace detail

template <typename T>
void DSequence<T>::init() {
  initColumnCaps();
  launchCap(gMAX_GRID_dfnMemsetKernel, dfnMemsetKernel<float>, SEQ_BLOCK);
  launchCap(gMAX_GRID_dfnPackSequenceKernel, dfnPackSequenceKernel<float>, SEQ_BLOCK);
  launchCap(gMAX_GRID_dfnReverseCopyKernel, dfnReverseCopyKernel<float>, SEQ_BLOCK);
  launchCap(gMAX_GRID_dfnBatchTimeTransposeKernel, dfnBatchTimeTransposeKernel<float>, SEQ_BLOCK);
  auto strip = dfnAccumStripKernel<float, true>;
  launchCap(gMAX_GRID_dfnAccumStripKernel, strip, STRIP_BLOCK);
}

template <typename T>
DSequence<T>::DSequence(uint32_t features, uint32_t batch, uint32_t frames) {
  this->features = features;
  this->batch = batch;
  this->frames = frames;
  this->units = features * batch;
  this->stride = paddedStride(this->units);
  this->state.values.alloc(this->length());
  this->state.gradients.alloc(this->length());
  init();
}

template <typename T>
void DSequence<T>::setAllZero(SCType sc) const {
  detail::clearBuffer<T>(this->buffer(sc), (size_t)this->offset * this->stride, this->length());
}

template <typename T>
void DSequence<T>::setAll(T value, SCType sc) const {
  const size_t n = this->length();
  if (n == 0) return;
  if (value == T(0)) return setAllZero(sc);
  VEX_LAUNCH(dfnMemsetKernel<T>, gridSize(gMAX_GRID_dfnMemsetKernel, n, SEQ_THREADS), SEQ_BLOCK)
  (this->frameData(sc), value, this->units, this->stride, (unsigned)n);
}

template <typename T>
void DSequence<T>::copy(const DSequence& other, SCType sc) const {
  const size_t n = this->length();
  if (n != 0) check(cudaMemcpy(this->frameData(sc), other.frameData(sc), n * sizeof(T), cudaMemcpyDeviceToDevice), 139);
}

template <typename T>
void DSequence<T>::copy(const HSequence<T>& other, SCType sc) const {
  const size_t n = this->length();
  if (n != 0) check(cudaMemcpy(this->frameData(sc), other.frameData(sc), n * sizeof(T), cudaMemcpyHostToDevice), 146);
}

template <typename T>
void DSequence<T>::pack(const vex::AbstractVector<T>& out, SCType sc) const {
  const size_t n = (size_t)this->frames * this->units;
  if (n == 0) return;
  if (this->frames == 1 || this->units == this->stride) {
    check(cudaMemcpy(out.data, this->frameData(sc), n * sizeof(T), kindOf(out, this->buffer(sc))), 154);
    return;
  }
  if (out.type != vex::MEM_DEVICE) {
    // The packing kernel writes device memory: pack frame by frame instead.
    for (uint32_t t = 0; t < this->frames; ++t)
      check(cudaMemcpy(out.data + (size_t)t * this->units, this->frameData(sc, t), this->units * sizeof(T),
                       cudaMemcpyDeviceToHost),
            161);
    return;
  }
  VEX_LAUNCH(dfnPackSequenceKernel<T>, gridSize(gMAX_GRID_dfnPackSequenceKernel, n, SEQ_THREADS), SEQ_BLOCK)
  (out.data, this->frameData(sc), this->units, this->stride, (unsigned)n);
}

template <typename T>
void DSequence<T>::reverseCopy(const DSequence& src, SCType sc) const {
  const size_t n = this->length();
  if (n == 0) return;
  VEX_LAUNCH(dfnReverseCopyKernel<T>, gridSize(gMAX_GRID_dfnReverseCopyKernel, n, SEQ_THREADS), SEQ_BLOCK)
  (this->frameData(sc), src.frameData(sc), this->stride, this->frames);
}

template <typename T>
void DSequence<T>::batchTimeTranspose(const DSequence& src, SCType sc) const {
  const size_t n = this->length();
  if (n == 0) return;
  VEX_LAUNCH(dfnBatchTimeTransposeKernel<T>, gridSize(gMAX_GRID_dfnBatchTimeTransposeKernel, n, SEQ_THREADS), SEQ_BLOCK)
  (this->frameData(sc), src.frameData(sc), this->features, this->units, this->stride, src.stride, (unsigned)n);
}

// Moves, per processed frame, other's whole frame to or from rows row .. of
// this frame: one strided 2-D copy per frame.
template <typename T>
void DSequence<T>::copyRows(const DSequence& other, SCType sc, uint32_t t, uint32_t row, bool intoThis,
                            uint32_t otherFrames) const {
  const uint32_t first = t < this->frames ? t : 0;
  const uint32_t last = t < this->frames ? t + 1 : otherFrames;
  const size_t width = (size_t)other.features * sizeof(T);
  if (width == 0 || other.batch == 0) return;
  const size_t thisPitch = (size_t)this->features * sizeof(T);
  for (uint32_t f = first; f < last; ++f) {
    T* mine = this->frameData(sc, f) + row;
    T* theirs = other.frameData(sc, f);
    if (intoThis)
      check(cudaMemcpy2D(mine, thisPitch, theirs, width, width, other.batch, cudaMemcpyDeviceToDevice), 201);
    else
      check(cudaMemcpy2D(theirs, width, mine, thisPitch, width, other.batch, cudaMemcpyDeviceToDevice), 203);
  }
}

// The parts occupy consecutive row bands of this sequence, in order.
template <typename T>
void DSequence<T>::stackRows(const std::vector<const DSequence*>& parts, SCType sc, uint32_t t, bool intoThis) const {
  uint32_t row = 0;
  for (const DSequence* p : parts) {
    copyRows(*p, sc, t, row, intoThis, this->frames);
    row += p->features;
  }
}

template <typename T>
void DSequence<T>::concat(const std::vector<const DSequence*>& parts, SCType sc, uint32_t t) const {
  stackRows(parts, sc, t, true);
}

template <typename T>
void DSequence<T>::split(const std::vector<const DSequence*>& parts, SCType sc, uint32_t t) const {
  stackRows(parts, sc, t, false);
}

template <typename T>
void DSequence<T>::insertStrip(const DSequence& src, SCType sc, uint32_t t, uint32_t row) const {
  copyRows(src, sc, t, row, true, src.frames);
}

template <typename T>
void DSequence<T>::extractStrip(const DSequence& dst, SCType sc, uint32_t t, uint32_t row) const {
  copyRows(dst, sc, t, row, false, dst.frames);
}

template <typename T>
void DSequence<T>::accumulateStrip(const DSequence& strip, SCType sc, uint32_t t, uint32_t row) const {
  const bool one = t < this->frames;
  const size_t n = size_t(one ? 1 : strip.frames) * strip.units;
  if (n == 0) return;
  const unsigned grid = gridSize(gMAX_GRID_dfnAccumStripKernel, n, STRIP_THREADS);
  const T* src = this->frameData(sc, one ? t : 0) + row;
  auto kernel = one ? dfnAccumStripKernel<T, false> : dfnAccumStripKernel<T, true>;
  VEX_LAUNCH(kernel, grid, STRIP_BLOCK)
  (strip.frameData(sc, one ? t : 0), src, this->features, strip.features, strip.batch, strip.stride, this->stride,
   (unsigned)n);
}

template <typename T>
HSequence<T>::HSequence(uint32_t features, uint32_t batch, uint32_t frames, vex::MemAllocType type) : Base(type) {
  this->features = features;
  this->batch = batch;
  this->frames = frames;
  this->units = features * batch;
  this->stride = paddedStride(this->units);
  this->state.values.alloc(this->length());
  this->state.gradients.alloc(this->length());
}

template <typename T>
void HSequence<T>::copy(const DSequence<T>& device, SCType sc) const {
  const size_t n = this->length();
  if (n != 0) check(cudaMemcpy(this->frameData(sc), device.frameData(sc), n * sizeof(T), cudaMemcpyDeviceToHost), 262);
}

template <typename T>
void HSequence<T>::clone(const DSequence<T>& device) {
  this->alloc(device.features, device.batch, device.frames, device.stride);
  copy(device, SC_VALUE);
  copy(device, SC_GRADIENT);
}

template class DSequence<float>;
template class HSequence<float>;

}  // namespace dnxnet
