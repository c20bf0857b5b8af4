// Activations: an element-wise non-linearity applied in place to a device
// sequence (forward), and the gradient turned back through it in place
// (backward), always computed from the stored output. The LSTM gate
// activation activates the four gate blocks of a cell, forms the cell state
// and the hidden output in one kernel, and back-propagates through them.
#pragma once

#include <memory>

#include "dnxnet/common/dnxstructs.h"
#include "dnxnet/dnxnet_core.pb.h"

namespace dnxnet {

template <typename T>
class DNXActivation {
public:
  DNXActivation();
  virtual ~DNXActivation() {}
  DNXActivation(const DNXActivation&) = delete;
  DNXActivation& operator=(const DNXActivation&) = delete;

  // t selects one frame; ALL_FRAMES (any t past the last frame) every frame.
  virtual void forward(const DSequence<T>& seq, unsigned t) const = 0;
  virtual void backward(const DSequence<T>& seq, unsigned t) const = 0;

  // The activation of one type (not checked: an unsupported type faults at
  // forward with "Unsupported activation type").
  static std::unique_ptr<DNXActivation> create(dnxns::Activation_Type type);
  // LSTM gates with types f (gates), g (cell input), h (cell output) in
  // types[0..2], over the cell's gate and cell-state sequences (borrowed).
  static std::unique_ptr<DNXActivation> createLstm(const dnxns::Activation_Type* types, const DSequence<T>& gates,
                                                   const DSequence<T>& cell);
  // The leaky-ReLU slope for x < 0 of every later launch; only coeff > 0 is
  // taken. A process sets its model's slope whenever its network runs.
  static void setLeakyReluCoeff(float coeff);
  static constexpr float defaultLeakyReluCoeff = 0.1f;
};

template <typename T>
class DNXSimpleActivation : public DNXActivation<T> {
public:
  explicit DNXSimpleActivation(dnxns::Activation_Type type) : type(type) {}
  void forward(const DSequence<T>& seq, unsigned t) const override;
  void backward(const DSequence<T>& seq, unsigned t) const override;

  dnxns::Activation_Type type;
};

// Gate sequence: 4H rows per sample (cell input z, forget, input, output
// gate, H rows each); cell state and hidden output: H rows, one stride.
template <typename T>
class DNXLstmActivation : public DNXActivation<T> {
public:
  DNXLstmActivation(const dnxns::Activation_Type* types, const DSequence<T>& gates, const DSequence<T>& cell)
      : f(types[0]), g(types[1]), h(types[2]), gates(&gates), cell(&cell) {}
  // Activates the gates of frame t, writes the cell state and the hidden
  // output (values of out) of frame t.
  void forward(const DSequence<T>& out, unsigned t) const override;
  // From the hidden output gradient of frame t: the gate gradients of frame
  // t, added into the cell-state gradients of frames t and t - 1.
  void backward(const DSequence<T>& out, unsigned t) const override;

  dnxns::Activation_Type f, g, h;
  const DSequence<T>* gates;
  const DSequence<T>* cell;
};

}  // namespace dnxnet
