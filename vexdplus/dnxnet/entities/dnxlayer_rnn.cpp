/*
 * Runs recurrent layers frame by frame. DNXRnnLayer owns one cell implementation: a plain RNN, an
 * LSTM or a GRU. It calls forwardPart for t = 0 upward and backwardPart in reverse. For each
 * frame, a cell stacks the input rows and the previous frame's output rows into stacked and
 * multiplies them by one affine element whose rows hold stack gate blocks per hidden unit. In
 * backward, frame t adds the gradient of its recurrent rows into the output gradient of frame t -
 * 1, and the reverse loop then processes that frame. Frame 0 finishes with one product each for
 * the input gradient and the parameter gradients over all frames. The GRU adds a second element
 * over a reset-scaled copy of the stack.
 */
#include "dnxnet/entities/dnxlayer_rnn.h"

#include <cuda_runtime.h>

#include "inc/vexexcept.h"

// Source name passed with __LINE__ to __vexSafeCall to report where a device call failed.
#define DNX_SRC_RNN "vexdplus/dnxnet/entities/dnxlayer_rnn.cpp"

namespace dnxnet {

namespace {

using dnxns::Activation;

unsigned biasCount(const dnxns::AffineParam& p) { return p.has_biases() ? 1 : 0; }

}  // namespace

// stack is the number of hidden-sized blocks the element outputs: 1 for the plain RNN, 4 for the
// LSTM, 2 for the GRU.
template <typename T>
DNXRnnImpl<T>::DNXRnnImpl(DNXContext<T>& ctx, const std::string& name, dnxns::Activation_Type type,
                          const dnxns::AffineParam& p, unsigned stack)
    : ctx(ctx),
      act(ctx.activation(type)),
      element(DNXAffineElement<T>::create(ctx, name, p, biasCount(p))),
      kernelPtr(std::make_unique<DNXParamKernel<T>>(*element)),
      stack(stack) {}

template <typename T>
void DNXRnnImpl<T>::init(const DNXFeaturesParam& in, const DNXFeaturesParam& out) {
  inputs = in.length;
  hidden = out.length;
  // The products are taken in 64 bits. With 10 inputs, 20 hidden and the LSTM's stack of 4, rows =
  // 80 and cols = 30.
  const uint64_t rows = uint64_t(stack) * hidden, cols = uint64_t(inputs) + hidden;
  // With no hidden size yet the element is left unsized, though it is still described.
  if (hidden != 0) element->init(rows, cols, rows, cols, hidden);
  element->describe(in, hidden);
}

template <typename T>
void DNXRnnImpl<T>::initForward(const DSequence<T>& x, const DSequence<T>& y) {
  // The feature count fixed by init must match every batch.
  if (x.features != inputs) vex::fault("recurrent layer expects %u input features, got %u", inputs, x.features);
  inputView.mock(x);
  outputView.mock(y);
  // A new shape re-allocates and zeroes: the recurrent rows of frame 0 are never
  // written, so they hold h_(-1) = 0.
  stacked.alloc(inputs + hidden, x.batch, x.frames);
}

template <typename T>
void DNXRnnImpl<T>::forwardStack(const DSequence<T>& y, unsigned t) {
  // Input frame t fills rows 0 to inputs - 1 of the stacked frame.
  stacked.insertStrip(inputView, SC_VALUE, t, 0);
  // Output frame t - 1 fills the rows from inputs onward, which is why frames must run in
  // increasing order.
  if (t > 0) DSequence<T>(stacked, t, 1).insertStrip(DSequence<T>(outputView, t - 1, 1), SC_VALUE, 0, inputs);
  // Writes frame t of y: the output for the plain RNN, the gate blocks for the LSTM and GRU.
  kernelPtr->forward(stacked, y, t);
}

template <typename T>
void DNXRnnImpl<T>::backwardStack(const DSequence<T>& y, unsigned t) {
  // Only the recurrent rows reach the step before, which needs them next.
  // At t = 0 they belong to the constant h_(-1) and are dropped; that last
  // step takes the input rows and the parameter gradients of all frames,
  // one product each.
  if (t > 0) {
    element->backwardInput(stacked, y, t, inputs, hidden);
    // Adds into the output gradient of frame t - 1 before backwardPart(t - 1) reads it.
    DSequence<T>(stacked, t, 1).accumulateStrip(DSequence<T>(outputView, t - 1, 1), SC_GRADIENT, 0, inputs);
    return;
  }
  element->backwardInput(stacked, y, ALL_FRAMES, 0, inputs);
  stacked.accumulateStrip(inputView, SC_GRADIENT, ALL_FRAMES, 0);
  element->backwardParams(stacked, y);
}

template <typename T>
void DNXRnnImpl<T>::forwardPart(unsigned t) {
  // The product goes straight into the output frame, and the activation then runs on it in place.
  forwardStack(outputView, t);
  act->forward(outputView, t);
}

template <typename T>
void DNXRnnImpl<T>::backwardPart(unsigned t) {
  act->backward(outputView, t);
  backwardStack(outputView, t);
}

namespace {

// Uses a's type when the message is present, otherwise the fallback.
dnxns::Activation_Type typeOr(bool present, const dnxns::Activation& a, dnxns::Activation_Type fallback) {
  return present ? a.type() : fallback;
}

}  // namespace

template <typename T>
DNXLstmImpl<T>::DNXLstmImpl(DNXContext<T>& ctx, const std::string& name, const dnxns::LstmParam& lp,
                            const dnxns::AffineParam& p)
    : DNXRnnImpl<T>(ctx, name, Activation::IDENTITY, p, 4) {
  // The defaults for f, g and h are sigmoid, tanh and tanh.
  dnxns::Activation_Type const types[3] = {typeOr(lp.has_f_activation(), lp.f_activation(), Activation::SIGMOID),
                                           typeOr(lp.has_g_activation(), lp.g_activation(), Activation::TANH),
                                           typeOr(lp.has_h_activation(), lp.h_activation(), Activation::TANH)};
  lstmActivation = DNXActivation<T>::createLstm(types, gates, cell);
}

template <typename T>
void DNXLstmImpl<T>::initForward(const DSequence<T>& x, const DSequence<T>& y) {
  DNXRnnImpl<T>::initForward(x, y);
  // Four gate blocks per hidden unit, matching stack = 4.
  gates.alloc(4 * this->hidden, x.batch, x.frames);
  cell.alloc(this->hidden, x.batch, x.frames);
}

template <typename T>
void DNXLstmImpl<T>::initBackward() {
  // Cleared once because each frame t adds f * dc_t into frame t - 1.
  cell.setAllZero(SC_GRADIENT);
  DNXRnnImpl<T>::initBackward();
}

template <typename T>
void DNXLstmImpl<T>::forwardPart(unsigned t) {
  // Writes the four gate blocks of frame t. The LSTM activation then derives the output of frame t
  // from them and the cell state.
  this->forwardStack(gates, t);
  lstmActivation->forward(this->outputView, t);
}

template <typename T>
void DNXLstmImpl<T>::backwardPart(unsigned t) {
  // Writes the gate gradients of frame t (no clearing needed) and passes
  // f * dc_t on to the cell gradient of frame t - 1.
  lstmActivation->backward(this->outputView, t);
  this->backwardStack(gates, t);
}

// r drives both gate blocks through the inherited act, and g drives the candidate. The candidate
// element's name ends in ".1", with "<unk>" used for an empty name.
template <typename T>
DNXGruImpl<T>::DNXGruImpl(DNXContext<T>& ctx, const std::string& name, dnxns::Activation_Type r,
                          dnxns::Activation_Type g, const dnxns::AffineParam& p)
    : DNXRnnImpl<T>(ctx, name, r, p, 2),
      candidateActivation(ctx.activation(g)),
      candidateElement(DNXAffineElement<T>::create(ctx, (name.empty() ? "<unk>" : name) + ".1", p, biasCount(p))),
      candidateKernel(std::make_unique<DNXParamKernel<T>>(*candidateElement)) {
  DNXGruKernels<T>::initCaps();
}

template <typename T>
bool DNXGruImpl<T>::traverse(DNXVisitor<T>& visitor) {
  // Visits the gate element and then the candidate element. The candidate is skipped once the
  // first visit returns false.
  return this->element->traverse(visitor) && candidateElement->traverse(visitor);
}

template <typename T>
void DNXGruImpl<T>::init(const DNXFeaturesParam& in, const DNXFeaturesParam& out) {
  DNXRnnImpl<T>::init(in, out);
  const uint64_t h = this->hidden, nf = this->inputs + h;
  // The candidate maps inputs + hidden to hidden. With 10 and 20 it is 20 by 30, and the gate
  // element is 40 by 30.
  candidateElement->init(h, nf, h, nf, h);
  candidateElement->describe(in, this->hidden);
}

template <typename T>
void DNXGruImpl<T>::initForward(const DSequence<T>& x, const DSequence<T>& y) {
  DNXRnnImpl<T>::initForward(x, y);
  gates.alloc(2 * this->hidden, x.batch, x.frames);
  resetStack.alloc(this->inputs + this->hidden, x.batch, x.frames);
  candidate.alloc(this->hidden, x.batch, x.frames);
}

template <typename T>
void DNXGruImpl<T>::initBackward() {
  gates.setAllZero(SC_GRADIENT);
  resetStack.setAllZero(SC_GRADIENT);
  candidate.setAllZero(SC_GRADIENT);
  // The layer clears the gate element only.
  candidateKernel->setZeroGradient();
  DNXRnnImpl<T>::initBackward();
}

template <typename T>
void DNXGruImpl<T>::forwardPart(unsigned t) {
  const unsigned ni = this->inputs, nh = this->hidden;
  const DNXGruKernels<T> k{ni, nh, this->stacked.batch};
  this->forwardStack(gates, t);
  // Activates both gate blocks of frame t in place.
  this->act->forward(gates, t);
  const size_t n = this->stacked.units;
  // Copies frame t of stacked, that is stacked.units values, into resetStack.
  if (n != 0)
    __vexSafeCall(cudaMemcpy(resetStack.frameData(SC_VALUE, t), this->stacked.frameData(SC_VALUE, t), n * sizeof(T),
                             cudaMemcpyDeviceToDevice),
                  DNX_SRC_RNN, __LINE__);
  // At t = 0 the recurrent rows are h_(-1) = 0 whatever the reset gate.
  if (t > 0) k.forwardStack(resetStack.frameData(SC_VALUE, t) + ni, gates.frameData(SC_VALUE, t));
  candidateKernel->forward(resetStack, candidate, t);
  candidateActivation->forward(candidate, t);
  // Combines the candidate, the second gate block and the previous output into output frame t. It
  // passes null at t = 0.
  k.forwardState(this->outputView.frameData(SC_VALUE, t), candidate.frameData(SC_VALUE, t),
                 gates.frameData(SC_VALUE, t) + nh, t > 0 ? this->stacked.frameData(SC_VALUE, t) + ni : nullptr);
}

template <typename T>
void DNXGruImpl<T>::backwardPart(unsigned t) {
  const unsigned ni = this->inputs, nh = this->hidden;
  const DNXGruKernels<T> k{ni, nh, this->stacked.batch};
  // Reverses forwardState: splits the output gradient into candidate, second-gate and
  // previous-output gradients (the last only when t > 0).
  k.backwardState(this->outputView.frameData(SC_GRADIENT, t), candidate.frameData(SC_VALUE, t),
                  candidate.frameData(SC_GRADIENT, t), gates.frameData(SC_VALUE, t) + nh,
                  gates.frameData(SC_GRADIENT, t) + nh, t > 0 ? this->stacked.frameData(SC_VALUE, t) + ni : nullptr,
                  t > 0 ? this->stacked.frameData(SC_GRADIENT, t) + ni : nullptr);
  candidateActivation->backward(candidate, t);
  candidateElement->backwardInput(resetStack, candidate, t, 0, this->inputs + nh);
  // Because t = 0 is the last frame processed, the candidate's parameter gradients take one
  // product over all frames.
  if (t == 0) candidateElement->backwardParams(resetStack, candidate);
  // Maps the gradient of resetStack back onto the first gate block and onto stacked.
  k.backwardStack(resetStack.frameData(SC_GRADIENT, t), gates.frameData(SC_VALUE, t), gates.frameData(SC_GRADIENT, t),
                  this->stacked.frameData(SC_VALUE, t), this->stacked.frameData(SC_GRADIENT, t));
  this->act->backward(gates, t);
  // Carries the gate gradients through the shared step, which passes the recurrent rows on to
  // frame t - 1.
  this->backwardStack(gates, t);
}

template <typename T>
DNXRnnLayer<T>::DNXRnnLayer(DNXContext<T>& ctx, const dnxns::RecurrentLayer& m, const char* suffix)
    : DNXLayer<T>(ctx, m.name(), Activation::IDENTITY) {
  std::string const name = m.name() + suffix;
  const dnxns::AffineParam& p = m.param();
  switch (m.layer_case()) {
    case dnxns::RecurrentLayer::kLstm:
      cell = std::make_unique<DNXLstmImpl<T>>(ctx, name, m.lstm(), p);
      break;
    case dnxns::RecurrentLayer::kGru: {
      const dnxns::GruParam& g = m.gru();
      cell = std::make_unique<DNXGruImpl<T>>(ctx, name,
                                             typeOr(g.has_r_activation(), g.r_activation(), Activation::SIGMOID),
                                             typeOr(g.has_g_activation(), g.g_activation(), Activation::TANH), p);
      break;
    }
    default: {
      // When the case is not kRnn, any activation in the rnn field is ignored and sigmoid is used.
      const bool rnn = m.layer_case() == dnxns::RecurrentLayer::kRnn;
      cell = std::make_unique<DNXRnnImpl<T>>(
          ctx, name, typeOr(rnn && m.rnn().has_activation(), m.rnn().activation(), Activation::SIGMOID), p, 1);
    }
  }
  // A hidden size of 0 leaves the output unset, and the cell then skips sizing its element.
  if (m.hidden() != 0) this->setOutput(DNXFeaturesParam(m.hidden(), 1, 1));
}

template <typename T>
void DNXRnnLayer<T>::init(const DNXFeaturesParam& shape) {
  this->setInput(shape);
  cell->init(shape, this->output());
}

template <typename T>
const DSequence<T>& DNXRnnLayer<T>::forward(const DSequence<T>& x) {
  this->initForward(x);
  cell->initForward(x, this->outgoing());
  // Frames run in order because each reads the previous frame's output.
  for (unsigned t = 0; t < x.frames; ++t) cell->forwardPart(t);
  return this->outgoing();
}

template <typename T>
void DNXRnnLayer<T>::backward() {
  // Clears the input gradient and the gate element's parameter gradients. The cell then clears its
  // own buffers before the reverse loop.
  this->initBackward();
  cell->initBackward();
  for (unsigned t = this->outgoing().frames; t-- > 0;) cell->backwardPart(t);
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXLayer<T>::create(DNXContext<T>& ctx, const dnxns::RecurrentLayer& m) {
  return DNXRnnLayer<T>::create(ctx, m);
}

// Explicit float instantiations of the recurrent cells, the layer and its factory overload.
template class DNXRnnImpl<float>;
template class DNXLstmImpl<float>;
template class DNXGruImpl<float>;
template class DNXRnnLayer<float>;
template std::unique_ptr<DNXEntity<float>> DNXLayer<float>::create(DNXContext<float>&, const dnxns::RecurrentLayer&);

}  // namespace dnxnet
