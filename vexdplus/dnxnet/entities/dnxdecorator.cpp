/*
 * Builds and runs the entities that wrap an inner entity: time-reversal and batch-time-transpose
 * adapters, created from their messages, and a batch-time switch that has no inner entity.
 * Forward, an adapter transforms its input into adaptedInput, runs the inner entity on it, then
 * transforms the inner output into its own output. Backward takes the same steps in reverse order
 * for the gradients. Both transforms undo themselves, so backwardAdapt applies the same reordering
 * to gradients. passGradient decides whether an input gradient is written outright or, when the
 * input is shared, added through a scratch sequence.
 */
#include "dnxnet/entities/dnxdecorator.h"

#include "inc/vexexcept.h"

namespace dnxnet {

namespace {

// x's gradient := what write puts there when x has no other reader; when it
// is shared, write fills a scratch of x's layout that is then added, so the
// gradients of the other readers stay.
template <typename T, typename W>
void passGradient(const DSequence<T>& x, bool shared, DSequence<T>& scratch, W write) {
  // With an unshared input, write may overwrite the gradient, because no other reader has
  // contributed to it.
  if (!shared) {
    write(x);
    return;
  }
  // The scratch takes x's features, batch, frames and stride, so addGradient can add it element by
  // element.
  scratch.alloc(x.features, x.batch, x.frames, x.stride);
  write(scratch);
  addGradient(x, scratch);
}

}  // namespace

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXNetwork<T>::create(DNXContext<T>& ctx, const dnxns::TimeReversal& msg) {
  // A block without a target faults before any entity is built; the adapter takes its target's
  // name.
  if (!msg.has_target()) vex::fault("the time reverse block '%s' is empty", msg.name().c_str());
  return std::make_unique<DNXTimeReversal<T>>(msg.target().name(), DNXEntity<T>::create(ctx, msg.target()));
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXNetwork<T>::create(DNXContext<T>& ctx, const dnxns::BatchTimeTranspose& msg) {
  if (!msg.has_target()) vex::fault("the batch-time transpose block '%s' is empty", msg.name().c_str());
  return std::make_unique<DNXBatchTimeTranspose<T>>(msg.target().name(), DNXEntity<T>::create(ctx, msg.target()));
}

template <typename T>
DNXNetworkDecorator<T>::DNXNetworkDecorator(const std::string& name, std::unique_ptr<DNXEntity<T>> inner,
                                            bool forwardSharedInput)
    : DNXNetwork<T>(name), innerEntity(std::move(inner)), forwardShared(forwardSharedInput) {}

template <typename T>
void DNXNetworkDecorator<T>::init(const DNXFeaturesParam& shape) {
  this->setInput(shape);
  innerEntity->init(shape);
  this->setOutput(innerEntity->output());
}

template <typename T>
void DNXNetworkDecorator<T>::adaptOutput(const DNXFeaturesParam& shape) {
  innerEntity->adaptOutput(shape);
  this->setOutput(shape);
}

template <typename T>
void DNXNetworkDecorator<T>::enableSharedInput() {
  // Adapters pass false here: their inner entity reads adaptedInput, not this input, so the
  // sharing stays at the decorator.
  if (forwardShared) innerEntity->enableSharedInput();
  DNXEntity<T>::enableSharedInput();
}

template <typename T>
const DSequence<T>& DNXNetworkAdapter<T>::forward(const DSequence<T>& x) {
  this->incoming().mock(x);
  // The input is transformed before the inner pass and the inner output after it; with 3 frames
  // under time reversal, the inner entity sees frame 2 first.
  forwardAdapt(this->incoming(), adaptedInput);
  innerOutput.mock(this->inner().forward(adaptedInput));
  forwardAdapt(innerOutput, this->outgoing());
  return this->outgoing();
}

template <typename T>
void DNXNetworkAdapter<T>::backward() {
  // Gradients run opposite to values: the output gradient is mapped back onto innerOutput before
  // the inner entity runs backward.
  backwardAdapt(innerOutput, this->outgoing());
  // The inner entity owns adaptedInput: it zeroes its gradient and fills it.
  this->inner().backward();
  // Last, the gradient that the inner entity left on adaptedInput is mapped back onto the input.
  passGradient(this->incoming(), this->sharedInput(), scratch,
               [&](const DSequence<T>& g) { backwardAdapt(g, adaptedInput); });
}

template <typename T>
void DNXTimeReversal<T>::forwardAdapt(const DSequence<T>& src, DSequence<T>& dst) {
  dst.alloc(src.features, src.batch, src.frames, src.stride);
  dst.reverseCopy(src, SC_VALUE);
}

template <typename T>
void DNXTimeReversal<T>::backwardAdapt(const DSequence<T>& dst, const DSequence<T>& src) {
  dst.reverseCopy(src, SC_GRADIENT);
}

template <typename T>
void DNXBatchTimeTranspose<T>::forwardAdapt(const DSequence<T>& src, DSequence<T>& dst) {
  // Batch and frame counts swap: batch 4 with frames 10 becomes batch 10 with frames 4. No stride
  // is passed, unlike in the reversal.
  dst.alloc(src.features, src.frames, src.batch);
  dst.batchTimeTranspose(src, SC_VALUE);
}

template <typename T>
void DNXBatchTimeTranspose<T>::backwardAdapt(const DSequence<T>& dst, const DSequence<T>& src) {
  dst.batchTimeTranspose(src, SC_GRADIENT);
}

template <typename T>
const DSequence<T>& DNXBatchTimeSwitch<T>::forward(const DSequence<T>& x) {
  this->incoming().mock(x);
  this->outgoing().alloc(x.features, x.frames, x.batch);
  this->outgoing().batchTimeTranspose(x, SC_VALUE);
  return this->outgoing();
}

template <typename T>
void DNXBatchTimeSwitch<T>::backward() {
  // Transposing the output gradient back gives the input gradient, which is written or added as
  // passGradient decides.
  passGradient(this->incoming(), this->sharedInput(), scratch,
               [&](const DSequence<T>& g) { g.batchTimeTranspose(this->outgoing(), SC_GRADIENT); });
}

// Instantiations for float only.
template std::unique_ptr<DNXEntity<float>> DNXNetwork<float>::create(DNXContext<float>&, const dnxns::TimeReversal&);
template std::unique_ptr<DNXEntity<float>> DNXNetwork<float>::create(DNXContext<float>&,
                                                                     const dnxns::BatchTimeTranspose&);
template class DNXNetworkDecorator<float>;
template class DNXNetworkAdapter<float>;
template class DNXTimeReversal<float>;
template class DNXBatchTimeTranspose<float>;
template class DNXBatchTimeSwitch<float>;

}  // namespace dnxnet
