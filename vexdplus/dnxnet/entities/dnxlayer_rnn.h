// Recurrent layers, trained by back-propagation through time. The layer
// drives the time loop; a cell computes one step. Every cell multiplies the
// stacked column [x_t; h_(t-1)] by one weight matrix, so the input and the
// recurrent weights of all of its gate blocks are one product per frame.
// Backwards, the recurrent rows of a step's stacked gradient are added to
// the output gradient of the frame before, which is processed next; the input
// rows and the weight gradients of all frames are one product each after the
// last step (t = 0).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "dnxnet/components/dnxactivation.h"
#include "dnxnet/entities/dnxlayer.h"
#include "inc/vexvectors.h"

namespace dnxnet {

// Receives the state sequences of a recurrent cell: the hidden states, and
// for an LSTM also the cell states.
template <typename T>
class DNXRnnFilter {
public:
  virtual ~DNXRnnFilter() = default;
  virtual void init(const DSequence<T>&) {}
  virtual void init(const DSequence<T>& hidden, const DSequence<T>&) { init(hidden); }
};

// One step of a recurrent layer. Besides the time loop's steps, a cell can
// hand its states to a filter, carry its states from one sequence to the
// next (trail states) and reorder the batch columns of a state frame (beams).
template <typename T>
class DNXRnnDelegate : public DNXNode<T> {
public:
  // Measures the launch cap of the beam copy (once per process).
  DNXRnnDelegate();

  // Sizes the weights for in.length inputs and out.length hidden features.
  virtual void init(const DNXFeaturesParam& in, const DNXFeaturesParam& out) = 0;
  // Binds the cell to the layer's input x and output y for x's frames and batch.
  virtual void initForward(const DSequence<T>& x, const DSequence<T>& y) = 0;
  // Clears what the cell accumulates over a backward pass.
  virtual void initBackward() = 0;
  // Output frame t from input frame t and output frame t - 1.
  virtual void forwardPart(unsigned t) = 0;
  // From the output gradient of frame t: parameter gradients, the input
  // gradient of frame t and the output gradient of frame t - 1.
  virtual void backwardPart(unsigned t) = 0;
  virtual const DNXActivation<T>* activation() const = 0;
  virtual DNXKernel<T>& kernel() = 0;
  // The most values per sample of the sequences the cell writes in a step.
  virtual uint32_t widestState() const = 0;
  virtual void initFilter(DNXRnnFilter<T>& filter) const = 0;
  // Zeroes buffer sc of state frame 0.
  virtual void initState(SCType sc) const = 0;
  // State frame 0 = other's last state frame, repeated while it fits; other
  // must be a cell of the same kind (std::bad_cast otherwise).
  virtual void readTrailState(const DNXRnnDelegate<T>& other, SCType sc) const = 0;
  // Other's last state frame = state frame 0; other's frame must hold as many units.
  virtual void writeTrailState(const DNXRnnDelegate<T>& other, SCType sc) const = 0;
  // Column c of state frame t becomes its column channels[c] (values only).
  virtual void broadcastBeamStates(const vex::HVector<unsigned>& channels, unsigned t) = 0;
};

// h_t = f(W [x_t; h_(t-1)] + b), h_(-1) = 0. Also the base of the gated
// cells, whose W holds `stack` blocks of H rows.
template <typename T>
class DNXRnnImpl : public DNXRnnDelegate<T> {
public:
  DNXRnnImpl(DNXContext<T>& ctx, const std::string& name, dnxns::Activation_Type type, const dnxns::AffineParam& p,
             unsigned stack);

  bool traverse(DNXVisitor<T>& visitor) override { return element->traverse(visitor); }
  void init(const DNXFeaturesParam& in, const DNXFeaturesParam& out) override;
  void initForward(const DSequence<T>& x, const DSequence<T>& y) override;
  void initBackward() override { stacked.setAllZero(SC_GRADIENT); }
  void forwardPart(unsigned t) override;
  void backwardPart(unsigned t) override;
  const DNXActivation<T>* activation() const override { return act; }
  DNXKernel<T>& kernel() override { return *kernelPtr; }
  // [x_t; h_(t-1)], and the gate blocks of the gated cells.
  uint32_t widestState() const override { return std::max(inputs + hidden, stack * hidden); }
  void initFilter(DNXRnnFilter<T>& filter) const override { filter.init(outputView); }
  void initState(SCType sc) const override;
  void readTrailState(const DNXRnnDelegate<T>& other, SCType sc) const override;
  void writeTrailState(const DNXRnnDelegate<T>& other, SCType sc) const override;
  void broadcastBeamStates(const vex::HVector<unsigned>& channels, unsigned t) override;

  // Frame 0 of dst = the last frame of src, repeated dst.units / src.units times.
  static void readTrailState(const DSequence<T>& src, const DSequence<T>& dst, SCType sc);
  // The last frame of dst = frame 0 of src.
  static void writeTrailState(const DSequence<T>& src, const DSequence<T>& dst, SCType sc);
  static void initState(const DSequence<T>& seq, SCType sc);
  // Reorders the columns of frame t of seq by the last broadcast's channels.
  void copyBeamStates(const DSequence<T>& seq, unsigned t);

protected:
  // stacked_t = [x_t; h_(t-1)], then y_t = W stacked_t (+ b).
  void forwardStack(const DSequence<T>& y, unsigned t);
  // y holds the pre-activation gradient of frame t. t > 0: the recurrent
  // rows of the stacked gradient, added to the output gradient of frame
  // t - 1. t = 0: the input rows of all frames, added to the input
  // gradients, and the parameter gradients.
  void backwardStack(const DSequence<T>& y, unsigned t);

  DNXContext<T>& ctx;
  const DNXActivation<T>* act;  // the context's
  std::unique_ptr<DNXAffineElement<T>> element;
  std::unique_ptr<DNXParamKernel<T>> kernelPtr;  // runs element, destroyed first
  unsigned stack;
  unsigned inputs = 0;  // I
  unsigned hidden = 0;  // H
  DSequence<T> inputView;
  DSequence<T> outputView;
  DSequence<T> stacked;             // I + H rows per sample: values [x_t; h_(t-1)] and their gradients
  vex::DeviceVector<T> workVector;  // the frame a beam broadcast reads from
};

// Gate blocks of W, H rows each: cell input z, forget f, input i, output o.
// c_t = f * c_(t-1) + i * z, h_t = o * h(c_t), in one kernel per step.
template <typename T>
class DNXLstmImpl : public DNXRnnImpl<T> {
public:
  DNXLstmImpl(DNXContext<T>& ctx, const std::string& name, const dnxns::LstmParam& lp, const dnxns::AffineParam& p);

  void initForward(const DSequence<T>& x, const DSequence<T>& y) override;
  void initBackward() override;
  void forwardPart(unsigned t) override;
  void backwardPart(unsigned t) override;
  const DNXActivation<T>* activation() const override { return lstmActivation.get(); }
  void initFilter(DNXRnnFilter<T>& filter) const override { filter.init(this->outputView, cell); }
  void initState(SCType sc) const override;
  void readTrailState(const DNXRnnDelegate<T>& other, SCType sc) const override;
  void writeTrailState(const DNXRnnDelegate<T>& other, SCType sc) const override;
  void broadcastBeamStates(const vex::HVector<unsigned>& channels, unsigned t) override;

private:
  DSequence<T> gates;  // 4H rows: pre-activations, activated in place
  DSequence<T> cell;   // H rows: the cell state
  std::unique_ptr<DNXActivation<T>> lstmActivation;
};

// Gate blocks of W_g: reset r, update z. The reset gate acts on h_(t-1)
// before the candidate's product: h~_t = g(W_c [x_t; r * h_(t-1)] + b_c),
// h_t = z * h~_t + (1 - z) * h_(t-1).
template <typename T>
class DNXGruImpl : public DNXRnnImpl<T> {
public:
  DNXGruImpl(DNXContext<T>& ctx, const std::string& name, dnxns::Activation_Type r, dnxns::Activation_Type g,
             const dnxns::AffineParam& p);

  bool traverse(DNXVisitor<T>& visitor) override;
  void init(const DNXFeaturesParam& in, const DNXFeaturesParam& out) override;
  void initForward(const DSequence<T>& x, const DSequence<T>& y) override;
  void initBackward() override;
  void forwardPart(unsigned t) override;
  void backwardPart(unsigned t) override;

private:
  DSequence<T> gates;                           // 2H rows: r, then z
  DSequence<T> resetStack;                      // I + H rows: [x_t; r * h_(t-1)]
  DSequence<T> candidate;                       // H rows
  const DNXActivation<T>* candidateActivation;  // the context's
  std::unique_ptr<DNXAffineElement<T>> candidateElement;
  std::unique_ptr<DNXParamKernel<T>> candidateKernel;
};

// Kernels of the GRU step on frame t. Pointers address frame t of the named
// sequence at the named row block; gate blocks have a column of 2H rows,
// stacked sequences one of I + H rows.
template <typename T>
struct DNXGruKernels {
  // Measures the launch caps (once per process).
  static void initCaps();

  unsigned inputs, hidden, batch;
  // stack rows (recurrent block of resetStack) *= reset gate.
  void forwardStack(T* stack, T const* reset) const;
  // Gradient of resetStack into stacked's (the recurrent rows scaled by r) and into dr.
  void backwardStack(T const* stackGrad, T const* reset, T* resetGrad, T const* stackedValues, T* stackedGrad) const;
  // out = cand * z + prev * (1 - z); without prev (first frame) out = cand * z.
  void forwardState(T* out, T const* cand, T const* z, T const* prev) const;
  void backwardState(T const* outGrad, T const* cand, T* candGrad, T const* z, T* zGrad, T const* prev,
                     T* prevGrad) const;
};

template <typename T>
class DNXRnnLayer : public DNXLayer<T> {
public:
  // The cell's element is named by m's name followed by suffix.
  DNXRnnLayer(DNXContext<T>& ctx, const dnxns::RecurrentLayer& m, const char* suffix);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::RecurrentLayer& m) {
    return std::make_unique<DNXRnnLayer>(ctx, m, "");
  }

  bool traverse(DNXVisitor<T>& visitor) override { return cell->traverse(visitor); }
  void init(const DNXFeaturesParam& shape) override;
  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;
  const DNXActivation<T>& activation() const override { return *cell->activation(); }
  DNXKernel<T>& kernel() override { return cell->kernel(); }
  uint32_t widestOutput() const override { return std::max(this->output().length, cell->widestState()); }
  DNXRnnDelegate<T>& delegate() { return *cell; }
  const DNXRnnDelegate<T>& delegate() const { return *cell; }

private:
  std::unique_ptr<DNXRnnDelegate<T>> cell;
};

}  // namespace dnxnet
