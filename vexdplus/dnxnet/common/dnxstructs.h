// Sequences: the data every deep-learning unit exchanges. A sequence is a list
// of frames, each a features x batch column-major matrix (one sample per
// column), with two buffers of one shape, the values and the gradients.
// Element (r, c, t) of a buffer lies at (offset + t) * stride + c * features + r;
// stride is units = features * batch rounded up to 128 unless given, and the
// stride - units elements after each frame's data are padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dnxnet/dnxfeatures.h"
#include "inc/vexexcept.h"
#include "inc/vexlas.h"
#include "inc/vexvectors.h"

namespace dnxnet {

// Selects one buffer of a sequence.
enum SCType : uint32_t {
  SC_VALUE = 0,
  SC_GRADIENT = 1,
};

// Element-wise actions of DSequence::evaluate.
enum DsEvalAction : uint32_t {
  DS_EVAL_EXP = 0,
};

// Frame argument meaning "every frame".
constexpr unsigned ALL_FRAMES = 0xFFFFFFFFu;

// Frames are padded to multiples of this many elements.
constexpr unsigned FRAME_ALIGN = 128;

inline uint32_t paddedStride(uint32_t units) { return (units + FRAME_ALIGN - 1) / FRAME_ALIGN * FRAME_ALIGN; }

// The two buffers of a sequence. V is vex::DeviceVector<T> or vex::MathVector<T>.
template <typename T, typename V>
class LinearState {
public:
  template <typename... A>
  explicit LinearState(A... storage) : values(storage...), gradients(storage...) {}
  virtual ~LinearState() {}

  V values;
  V gradients;
};

namespace detail {
// Sets n elements from data to 0: a device memset or a host memset by the
// vector's storage.
template <typename T>
void clearBuffer(const vex::DeviceVector<T>& v, size_t first, size_t n);
template <typename T>
void clearBuffer(const vex::MathVector<T>& v, size_t first, size_t n);
// Makes v a non-owning view of n elements at data (its own storage freed).
template <typename T>
void wrapBuffer(vex::AbstractVector<T>& v, T* data, size_t n) {
  v.release();
  v.data = data;
  v.len = n;
  v.capacity = 0;
  v.wrapped = true;
}
}  // namespace detail

template <typename T, typename V>
class LinearSequence {
public:
  LinearState<T, V> state;
  uint32_t frames = 0;
  uint32_t features = 0;
  uint32_t batch = 0;
  uint32_t units = 0;
  uint32_t stride = 0;
  uint32_t offset = 0;

  template <typename... A>
  explicit LinearSequence(A... storage) : state(storage...) {}
  virtual ~LinearSequence() {}
  LinearSequence(const LinearSequence&) = delete;
  LinearSequence& operator=(const LinearSequence&) = delete;

  const V& buffer(SCType sc) const { return sc == SC_VALUE ? state.values : state.gradients; }
  const V& values() const { return state.values; }
  const V& gradients() const { return state.gradients; }
  // First element of frame t (counted from offset) of the selected buffer.
  T* frameData(SCType sc, uint32_t t = 0) const { return buffer(sc).data + ((size_t)offset + t) * stride; }
  // Elements of all frames, padding included.
  size_t length() const { return (size_t)frames * stride; }
  bool empty() const { return length() == 0; }

  // Shapes the sequence (stride 0: units rounded up to 128) and clears both
  // buffers; a repeated shape keeps the contents. A view or mock cannot be
  // reshaped ("Error in attempts to reallocate wrapped memory.").
  void alloc(uint32_t features, uint32_t batch, uint32_t frames, uint32_t stride = 0) {
    // A frame's units (and its stride) are 32-bit: refuse what would wrap.
    if (uint64_t(features) * batch > UINT32_MAX - FRAME_ALIGN)
      vex::fault("A frame of %u features x %u samples holds more than %u values", features, batch,
                 unsigned(UINT32_MAX - FRAME_ALIGN));
    const uint32_t u = features * batch;
    if (stride == 0) stride = paddedStride(u);
    if (frames == this->frames && features == this->features && batch == this->batch && stride == this->stride) return;
    this->features = features;
    this->batch = batch;
    this->frames = frames;
    this->stride = stride;
    this->units = u;
    const size_t n = (size_t)frames * stride;
    state.values.alloc(n);
    state.gradients.alloc(n);
    detail::clearBuffer<T>(state.values, 0, n);
    detail::clearBuffer<T>(state.gradients, 0, n);
  }

  // Makes this sequence a non-owning alias of other (shape, offset, both
  // buffers whole). Frees what this sequence owned.
  void mock(const LinearSequence& other) {
    features = other.features;
    batch = other.batch;
    units = features * batch;
    frames = other.frames;
    stride = other.stride;
    offset = other.offset;
    detail::wrapBuffer<T>(state.values, other.state.values.data, other.state.values.len);
    detail::wrapBuffer<T>(state.gradients, other.state.gradients.data, other.state.gradients.len);
  }

protected:
  // View of frames first .. first + count - 1 of source (count ALL_FRAMES:
  // the rest); first is clamped to the frame count.
  void view(const LinearSequence& source, uint32_t first, uint32_t count) {
    if (first > source.frames) first = source.frames;
    if (count == ALL_FRAMES || (uint64_t)first + count > source.frames) count = source.frames - first;
    features = source.features;
    batch = source.batch;
    units = source.units;
    stride = source.stride;
    frames = count;
    offset = 0;
    const size_t at = (size_t)first * stride;
    const size_t n = (size_t)count * stride;
    detail::wrapBuffer<T>(state.values, source.state.values.data + at, n);
    detail::wrapBuffer<T>(state.gradients, source.state.gradients.data + at, n);
  }
};

template <typename T>
class HSequence;

// A sequence in device memory.
template <typename T>
class DSequence : public LinearSequence<T, vex::DeviceVector<T>> {
public:
  using Base = LinearSequence<T, vex::DeviceVector<T>>;

  DSequence() { init(); }
  // Shaped; buffers allocated, not cleared.
  DSequence(uint32_t features, uint32_t batch, uint32_t frames);
  // View of frames first .. first + count - 1 of source.
  DSequence(const DSequence& source, uint32_t first, uint32_t count) { this->view(source, first, count); }

  // Measures the launch caps of the sequence kernels (once per process).
  static void init();

  // Whole-buffer operations, from the frame offset on.
  void setAllZero(SCType sc) const;
  // Data elements = value, padding = 0.
  void setAll(T value, SCType sc) const;
  // This buffer = other's (same shape), padding included.
  void copy(const DSequence& other, SCType sc) const;
  void copy(const HSequence<T>& other, SCType sc) const;
  // out (device or host-backed vector of frames * units elements) = the
  // data elements, frame after frame, without padding.
  void pack(const vex::AbstractVector<T>& out, SCType sc) const;
  // This = src with the frame order reversed.
  void reverseCopy(const DSequence& src, SCType sc) const;
  // This (features, src.frames samples, src.batch frames) = src with the
  // frame and sample axes swapped; padding 0.
  void batchTimeTranspose(const DSequence& src, SCType sc) const;
  // Rows of the parts stacked one under another (frame t, or every frame
  // when t is not a frame index); split is the inverse.
  void concat(const std::vector<const DSequence*>& parts, SCType sc, uint32_t t) const;
  void split(const std::vector<const DSequence*>& parts, SCType sc, uint32_t t) const;
  // Rows row .. of this = src / dst = rows row .. of this / strip += rows row ..
  void insertStrip(const DSequence& src, SCType sc, uint32_t t, uint32_t row) const;
  void extractStrip(const DSequence& dst, SCType sc, uint32_t t, uint32_t row) const;
  void accumulateStrip(const DSequence& strip, SCType sc, uint32_t t, uint32_t row) const;

  // Column operations (one sample per column).
  // DS_EVAL_EXP: data x = exp(x), padding 0; other actions do nothing.
  void evaluate(DsEvalAction action, SCType sc) const;
  // Values: every element minus the maximum of its column.
  void zeroAdjustColumns() const;
  // Values: every element divided by the sum of its column.
  void unitScaleColumns() const;
  // Values: column-wise softmax in place.
  void findSoftmax() const;
  // out[f * batch + c] = sum of column c of frame f.
  void findColumnSum(const vex::DeviceVector<T>& out, SCType sc) const;

private:
  void copyRows(const DSequence& other, SCType sc, uint32_t t, uint32_t row, bool intoThis, uint32_t otherFrames) const;
  void stackRows(const std::vector<const DSequence*>& parts, SCType sc, uint32_t t, bool intoThis) const;
};

// A sequence in host memory of a given storage type (pageable or page-locked).
template <typename T>
class HSequence : public LinearSequence<T, vex::MathVector<T>> {
public:
  using Base = LinearSequence<T, vex::MathVector<T>>;

  explicit HSequence(vex::MemAllocType type = vex::MEM_HOST) : Base(type) {}
  HSequence(uint32_t features, uint32_t batch, uint32_t frames, vex::MemAllocType type);
  // Host view of frames of source (its vectors report storage type 0).
  HSequence(const HSequence& source, uint32_t first, uint32_t count) : Base(vex::MEM_HOST) {
    this->view(source, first, count);
  }

  // This buffer = the device sequence's (same shape).
  void copy(const DSequence<T>& device, SCType sc) const;
  // Takes the device sequence's shape (reshaping and clearing when it
  // differs) and both of its buffers.
  void clone(const DSequence<T>& device);

  // Element (r, c, t) of the selected buffer.
  T& at(SCType sc, uint32_t r, uint32_t c, uint32_t t = 0) const {
    return this->frameData(sc, t)[(size_t)c * this->features + r];
  }
};

// Matrix view of one frame of one buffer of a device sequence: rows =
// features, columns = batch, leading dimension = features.
template <typename T>
class DSequencePart : public vexlas::DenseMatrix<T> {
public:
  DSequencePart(vexlas::LasContext* context, const DSequence<T>& seq, SCType sc, uint32_t t = 0)
      : vexlas::DenseMatrix<T>(context, seq.frameData(sc, t), seq.features, seq.batch, seq.features) {}
};

// Matrix view over a parameter's value or gradient block.
template <typename T>
class DParamMatrix : public vexlas::DenseMatrix<T> {
public:
  DParamMatrix(vexlas::LasContext* context, T* data, unsigned long rows, unsigned long cols)
      : vexlas::DenseMatrix<T>(context, data, rows, cols, rows) {}
};

// Non-owning vector view of rows * cols elements of a parameter buffer.
template <typename T, typename V>
class ParamVector : public V {
public:
  ParamVector(T* data, size_t n) : V(data, n) {}
};

}  // namespace dnxnet
