/*
 * Builds and runs multipath networks. create validates the description and picks either the
 * stacking network or the element-wise one. The shared base sizes every path for the same input.
 * At the start of backward it also decides where each path's share of the output gradient is
 * written. forward runs the paths in order on one view of the input and keeps a view of each
 * output in pathOutputs. backward uses pathOutputs as gradient targets and, for a product, as the
 * other paths' factors.
 */
#include "dnxnet/entities/dnxmultipath.h"

#include "inc/vexdev.h"
#include "inc/vexexcept.h"

namespace dnxnet {

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXNetwork<T>::create(DNXContext<T>& ctx, const dnxns::MultipathNetwork& msg) {
  // Requiring at least two paths means every multipath merges at least two outputs.
  if (msg.path_size() < 2) vex::fault("a multipath network should have more than one members");
  switch (msg.combine()) {
    case dnxns::MultipathNetwork::CONCATENATE:
      return std::make_unique<DNXMultipathConcat<T>>(ctx, msg);
    case dnxns::MultipathNetwork::SUM:
    // SUM and PRODUCT share one class; the combineMethod taken from the description chooses the
    // operation.
    case dnxns::MultipathNetwork::PRODUCT:
      return std::make_unique<DNXMultipathCombine<T>>(ctx, msg);
    default:
      // A network that merges nothing would train its paths on no gradient.
      vex::fault("unknown combine method %d in the multipath network '%s'", (int)msg.combine(), msg.name().c_str());
  }
}

template <typename T>
DNXMultipathNetwork<T>::DNXMultipathNetwork(DNXContext<T>& ctx, const dnxns::MultipathNetwork& msg)
    : DNXCompositeNetwork<T>(ctx, msg.name(), msg.path()), pathOutputs(msg.path_size()), aside(msg.path_size()) {}

template <typename T>
DNXMultipathNetwork<T>::DNXMultipathNetwork(DNXContext<T>& ctx, const std::string& name, uint32_t count)
    : DNXCompositeNetwork<T>(ctx, name), pathOutputs(count), aside(count) {}

template <typename T>
void DNXMultipathNetwork<T>::init(const DNXFeaturesParam& shape) {
  this->setInput(shape);
  for (const auto& path : this->members) {
    path->init(shape);
    path->enableSharedInput();
  }
}

template <typename T>
void DNXMultipathNetwork<T>::enableSharedInput() {
  DNXEntity<T>::enableSharedInput();
  for (const auto& path : this->members) path->enableSharedInput();
}

template <typename T>
void DNXMultipathNetwork<T>::disableInputGradient() {
  for (const auto& path : this->members) path->disableInputGradient();
}

template <typename T>
const std::vector<DSequence<T> const*>& DNXMultipathNetwork<T>::beginBackward() {
  const DSequence<T>& x = this->incoming();
  // A shared input's gradient is not zeroed here, because other readers may already have added
  // into it. Otherwise the paths' additions start from zero.
  if (!this->sharedInput()) x.setAllZero(SC_GRADIENT);
  targets.resize(pathOutputs.size());
  for (size_t j = 0; j < pathOutputs.size(); ++j) {
    const DSequence<T>& y = pathOutputs[j];
    targets[j] = &y;
    if (y.frameData(SC_GRADIENT) == x.frameData(SC_GRADIENT)) {
      aside[j].alloc(y.features, y.batch, y.frames, y.stride);
      targets[j] = &aside[j];
    }
  }
  return targets;
}

template <typename T>
void DNXMultipathNetwork<T>::addAsideGradients() {
  // Pointer identity with aside[j] marks the paths that beginBackward redirected. Only those are
  // added here; the rest already received their gradient in their own outputs.
  for (size_t j = 0; j < targets.size(); ++j)
    if (targets[j] == &aside[j]) addGradient(this->incoming(), aside[j]);
}

template <typename T>
void DNXMultipathConcat<T>::init(const DNXFeaturesParam& shape) {
  DNXMultipathNetwork<T>::init(shape);
  uint32_t n = 0;
  // For example, paths giving 10 and 6 rows make a 16-row output.
  for (const auto& path : this->members) n += path->output().length;
  this->setOutput(DNXFeaturesParam(n, 1, 1));
}

template <typename T>
const DSequence<T>& DNXMultipathConcat<T>::forward(const DSequence<T>& x) {
  this->incoming().mock(x);
  std::vector<const DSequence<T>*> parts;
  for (size_t j = 0; j < this->members.size(); ++j) {
    // Every path reads incoming(), the same view of x, and its output is kept as a view that
    // backward splits into.
    this->pathOutputs[j].mock(this->members[j]->forward(this->incoming()));
    parts.push_back(&this->pathOutputs[j]);
  }
  this->outgoing().alloc(this->output().length, x.batch, x.frames);
  this->outgoing().concat(parts, SC_VALUE, ALL_FRAMES);
  return this->outgoing();
}

template <typename T>
void DNXMultipathConcat<T>::backward() {
  this->outgoing().split(this->beginBackward(), SC_GRADIENT, ALL_FRAMES);
  this->addAsideGradients();
  for (auto it = this->members.rbegin(); it != this->members.rend(); ++it) (*it)->backward();
}

template <typename T>
DNXMultipathCombine<T>::DNXMultipathCombine(DNXContext<T>& ctx, const dnxns::MultipathNetwork& msg)
    : DNXMultipathNetwork<T>(ctx, msg), combineMethod(msg.combine()) {}

template <typename T>
DNXMultipathCombine<T>::DNXMultipathCombine(DNXContext<T>& ctx, const std::string& name, uint32_t count,
                                            dnxns::MultipathNetwork::CombineMethod method)
    : DNXMultipathNetwork<T>(ctx, name, count), combineMethod(method) {}

template <typename T>
void DNXMultipathCombine<T>::init(const DNXFeaturesParam& shape) {
  DNXMultipathNetwork<T>::init(shape);
  // Paths are added or multiplied element by element.
  for (const auto& path : this->members)
    if (path->output().length != this->members.front()->output().length) vex::fault("inconsistent multipath output");
  this->setOutput(this->members.front()->output());
}

template <typename T>
const DSequence<T>& DNXMultipathCombine<T>::forward(const DSequence<T>& x) {
  const auto& paths = this->members;
  this->incoming().mock(x);
  DSequence<T>& out = this->outgoing();
  for (size_t j = 0; j < paths.size(); ++j) {
    const DSequence<T>& y = paths[j]->forward(this->incoming());
    this->pathOutputs[j].mock(y);
    // Path 0 initialises the output by copy, and each later path is added or multiplied in place.
    // For example, with outputs 2, 3 and 5, a product gives 30.
    if (j == 0) {
      out.alloc(y.features, y.batch, y.frames, y.stride);
      out.copy(y, SC_VALUE);
    } else if (combineMethod == dnxns::MultipathNetwork::SUM) {
      vex::vecBinaryOp<T, vex::VEC_ADD>(out.frameData(SC_VALUE), y.frameData(SC_VALUE), out.length());
    } else {
      vex::vecBinaryOp<T, vex::VEC_MULTIPLY>(out.frameData(SC_VALUE), y.frameData(SC_VALUE), out.length());
    }
  }
  return out;
}

template <typename T>
void DNXMultipathCombine<T>::backward() {
  const auto& targets = this->beginBackward();
  for (size_t j = 0; j < targets.size(); ++j) {
    const DSequence<T>& g = *targets[j];
    g.copy(this->outgoing(), SC_GRADIENT);
    if (combineMethod != dnxns::MultipathNetwork::PRODUCT) continue;
    // d(y_0 ... y_n)/dy_j: the product of every other path's output.
    for (size_t k = 0; k < targets.size(); ++k)
      if (k != j)
        vex::vecBinaryOp<T, vex::VEC_MULTIPLY>(g.frameData(SC_GRADIENT), this->pathOutputs[k].frameData(SC_VALUE),
                                               g.length());
  }
  this->addAsideGradients();
  for (const auto& path : this->members) path->backward();
}

template <typename T>
void DNXMultipathCombine<T>::adaptOutput(const DNXFeaturesParam& shape) {
  // Each path is given the new shape before the network takes it, which keeps all paths at the one
  // length the element-wise merge needs.
  for (const auto& path : this->members) path->adaptOutput(shape);
  this->setOutput(shape);
}

// Only the float instances are built.
template std::unique_ptr<DNXEntity<float>> DNXNetwork<float>::create(DNXContext<float>&,
                                                                     const dnxns::MultipathNetwork&);
template class DNXMultipathNetwork<float>;
template class DNXMultipathConcat<float>;
template class DNXMultipathCombine<float>;

}  // namespace dnxnet
