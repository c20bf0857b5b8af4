/*
 * Builds and runs networks made of member entities. A composite network owns its members in
 * description order and forwards tree walks, the widest-output query and the sample-mixing query
 * to each member, stopping or answering early where the result is already known. A linear network
 * chains its members. Its init passes each member the shape the one before produced, forward feeds
 * each member the sequence the previous one returned, and backward runs the members in reverse.
 * The sequential variant also tells each member the unit() of its successor before that member's
 * init.
 */
#include "dnxnet/entities/dnxnetwork.h"

#include <algorithm>

#include "inc/vexdev.h"
#include "inc/vexexcept.h"

namespace dnxnet {

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXNetwork<T>::create(const std::string& name) {
  return std::make_unique<DNXNullNetwork<T>>(name);
}

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXNetwork<T>::create(DNXContext<T>& ctx, const dnxns::SequentialNetwork& msg) {
  // Rejecting an empty list here guarantees at least one member to the later members.back() call
  // in adaptOutput.
  if (msg.item_size() == 0) vex::fault("the linear network is empty");
  return std::make_unique<DNXSequentialNetwork<T>>(ctx, msg.name(), msg.item());
}

template <typename T>
void addGradient(const DSequence<T>& into, const DSequence<T>& from) {
  // Adds over into.length() elements, so from's gradient frame must hold at least that many
  // values.
  vex::vecBinaryOp<T, vex::VEC_ADD>(into.frameData(SC_GRADIENT), from.frameData(SC_GRADIENT), into.length());
}

template <typename T>
DNXCompositeNetwork<T>::DNXCompositeNetwork(DNXContext<T>& ctx, const std::string& name,
                                            const google::protobuf::RepeatedPtrField<dnxns::Network>& items)
    : DNXNetwork<T>(name), context(ctx) {
  for (const auto& item : items) members.push_back(DNXEntity<T>::create(ctx, item));
}

template <typename T>
bool DNXCompositeNetwork<T>::traverse(DNXVisitor<T>& visitor) {
  for (const auto& member : members)
    if (!member->traverse(visitor)) return false;
  return true;
}

template <typename T>
bool DNXCompositeNetwork<T>::visitLayers(const std::function<bool(const DNXEntity<T>&)>& visit) const {
  for (const auto& member : members)
    if (!member->visitLayers(visit)) return false;
  return true;
}

template <typename T>
uint32_t DNXCompositeNetwork<T>::widestOutput() const {
  // Starts from this network's own output length, so a network with no members still reports a
  // width.
  uint32_t widest = this->output().length;
  for (const auto& member : members) widest = std::max(widest, member->widestOutput());
  return widest;
}

template <typename T>
bool DNXCompositeNetwork<T>::mixesSamples() const {
  for (const auto& member : members)
    if (member->mixesSamples()) return true;
  return false;
}

template <typename T>
void DNXLinearNetwork<T>::init(const DNXFeaturesParam& shape) {
  this->setInput(shape);
  DNXFeaturesParam s = shape;
  // Shapes are handed on by value: a 784-to-256 member initialised with 784 features passes 256
  // features to the next member's init.
  for (const auto& member : this->members) {
    member->init(s);
    s = member->output();
  }
  this->setOutput(s);
}

template <typename T>
const DSequence<T>& DNXLinearNetwork<T>::forward(const DSequence<T>& x) {
  this->incoming().mock(x);
  const DSequence<T>* s = &x;
  // Each member reads the sequence its predecessor returned, with no copy between them.
  for (const auto& member : this->members) s = &member->forward(*s);
  this->outgoing().mock(*s);
  return this->outgoing();
}

template <typename T>
void DNXLinearNetwork<T>::backward() {
  // Members add into the input gradient, so it is cleared first; a shared input is left for the
  // network that owns it.
  if (!this->sharedInput()) this->incoming().setAllZero(SC_GRADIENT);
  // Reverse order, because each member's backward needs the gradient its successor has already
  // written into the member's output.
  for (auto it = this->members.rbegin(); it != this->members.rend(); ++it) (*it)->backward();
}

template <typename T>
void DNXLinearNetwork<T>::disableInputGradient() {
  if (!this->members.empty()) this->members.front()->disableInputGradient();
}

template <typename T>
void DNXLinearNetwork<T>::enableSharedInput() {
  DNXEntity<T>::enableSharedInput();
  if (!this->members.empty()) this->members.front()->enableSharedInput();
}

template <typename T>
void DNXSequentialNetwork<T>::init(const DNXFeaturesParam& shape) {
  this->setInput(shape);
  DNXFeaturesParam s = shape;
  const auto& members = this->members;
  for (size_t i = 0; i < members.size(); ++i) {
    // The last member is given 1, as nothing follows it: with three members, member 0 gets member
    // 1's unit(), member 1 gets member 2's, and member 2 gets 1.
    members[i]->peekNext(i + 1 < members.size() ? members[i + 1]->unit() : 1u);
    members[i]->init(s);
    s = members[i]->output();
  }
  this->setOutput(s);
}

template <typename T>
void DNXSequentialNetwork<T>::adaptOutput(const DNXFeaturesParam& shape) {
  // Only the last member produces the network's output, so only it is reshaped.
  this->members.back()->adaptOutput(shape);
  this->setOutput(shape);
}

// Only float instantiations exist, so only float uses link.
template void addGradient(const DSequence<float>&, const DSequence<float>&);
template class DNXNetwork<float>;
template class DNXCompositeNetwork<float>;
template class DNXLinearNetwork<float>;
template class DNXSequentialNetwork<float>;

}  // namespace dnxnet
