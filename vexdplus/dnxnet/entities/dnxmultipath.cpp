#include "dnxnet/entities/dnxmultipath.h"

#include "inc/vexdev.h"
#include "inc/vexexcept.h"

namespace dnxnet {

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXNetwork<T>::create(DNXContext<T>& ctx, dnxns::MultipathNetwork const& msg) {
  if (msg.path_size() < 2) vex::fault("a multipath network should have more than one members");
  switch (msg.combine()) {
    case dnxns::MultipathNetwork::CONCATENATE:
      return std::make_unique<DNXMultipathConcat<T>>(ctx, msg);
    case dnxns::MultipathNetwork::SUM:
    case dnxns::MultipathNetwork::PRODUCT:
      return std::make_unique<DNXMultipathCombine<T>>(ctx, msg);
    default:
      // A network that merges nothing would train its paths on no gradient.
      vex::fault("unknown combine method %d in the multipath network '%s'", (int)msg.combine(), msg.name().c_str());
  }
}

template <typename T>
DNXMultipathNetwork<T>::DNXMultipathNetwork(DNXContext<T>& ctx, dnxns::MultipathNetwork const& msg)
    : DNXCompositeNetwork<T>(ctx, msg.name(), msg.path()), pathOutputs(msg.path_size()), aside(msg.path_size()) {}

template <typename T>
DNXMultipathNetwork<T>::DNXMultipathNetwork(DNXContext<T>& ctx, std::string const& name, uint32_t count)
    : DNXCompositeNetwork<T>(ctx, name), pathOutputs(count), aside(count) {}

template <typename T>
void DNXMultipathNetwork<T>::init(DNXFeaturesParam const& shape) {
  this->setInput(shape);
  for (auto const& path : this->members) {
    path->init(shape);
    path->enableSharedInput();
  }
}

template <typename T>
void DNXMultipathNetwork<T>::enableSharedInput() {
  DNXEntity<T>::enableSharedInput();
  for (auto const& path : this->members) path->enableSharedInput();
}

template <typename T>
std::vector<DSequence<T> const*> const& DNXMultipathNetwork<T>::beginBackward() {
  DSequence<T> const& x = this->incoming();
  if (!this->sharedInput()) x.setAllZero(SC_GRADIENT);
  targets.resize(pathOutputs.size());
  for (size_t j = 0; j < pathOutputs.size(); ++j) {
    DSequence<T> const& y = pathOutputs[j];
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
  for (size_t j = 0; j < targets.size(); ++j)
    if (targets[j] == &aside[j]) addGradient(this->incoming(), aside[j]);
}

template <typename T>
void DNXMultipathConcat<T>::init(DNXFeaturesParam const& shape) {
  DNXMultipathNetwork<T>::init(shape);
  uint32_t n = 0;
  for (auto const& path : this->members) n += path->output().length;
  this->setOutput(DNXFeaturesParam(n, 1, 1));
}

template <typename T>
DSequence<T> const& DNXMultipathConcat<T>::forward(DSequence<T> const& x) {
  this->incoming().mock(x);
  std::vector<DSequence<T> const*> parts;
  for (size_t j = 0; j < this->members.size(); ++j) {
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
DNXMultipathCombine<T>::DNXMultipathCombine(DNXContext<T>& ctx, dnxns::MultipathNetwork const& msg)
    : DNXMultipathNetwork<T>(ctx, msg), combineMethod(msg.combine()) {}

template <typename T>
DNXMultipathCombine<T>::DNXMultipathCombine(DNXContext<T>& ctx, std::string const& name, uint32_t count,
                                            dnxns::MultipathNetwork::CombineMethod method)
    : DNXMultipathNetwork<T>(ctx, name, count), combineMethod(method) {}

template <typename T>
void DNXMultipathCombine<T>::init(DNXFeaturesParam const& shape) {
  DNXMultipathNetwork<T>::init(shape);
  this->setOutput(this->members.front()->output());
}

template <typename T>
DSequence<T> const& DNXMultipathCombine<T>::forward(DSequence<T> const& x) {
  auto const& paths = this->members;
  if (!outputsChecked) {
    for (auto const& path : paths)
      if (path->output().length != paths.front()->output().length) vex::fault("inconsistent multipath output");
    outputsChecked = true;
  }
  this->incoming().mock(x);
  DSequence<T>& out = this->outgoing();
  for (size_t j = 0; j < paths.size(); ++j) {
    DSequence<T> const& y = paths[j]->forward(this->incoming());
    this->pathOutputs[j].mock(y);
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
  auto const& targets = this->beginBackward();
  for (size_t j = 0; j < targets.size(); ++j) {
    DSequence<T> const& g = *targets[j];
    g.copy(this->outgoing(), SC_GRADIENT);
    if (combineMethod != dnxns::MultipathNetwork::PRODUCT) continue;
    // d(y_0 ... y_n)/dy_j: the product of every other path's output.
    for (size_t k = 0; k < targets.size(); ++k)
      if (k != j)
        vex::vecBinaryOp<T, vex::VEC_MULTIPLY>(g.frameData(SC_GRADIENT), this->pathOutputs[k].frameData(SC_VALUE),
                                               g.length());
  }
  this->addAsideGradients();
  for (auto const& path : this->members) path->backward();
}

template <typename T>
void DNXMultipathCombine<T>::adaptOutput(DNXFeaturesParam const& shape) {
  for (auto const& path : this->members) path->adaptOutput(shape);
  this->setOutput(shape);
}

template std::unique_ptr<DNXEntity<float>> DNXNetwork<float>::create(DNXContext<float>&,
                                                                  dnxns::MultipathNetwork const&);
template class DNXMultipathNetwork<float>;
template class DNXMultipathConcat<float>;
template class DNXMultipathCombine<float>;

}  // namespace dnxnet
