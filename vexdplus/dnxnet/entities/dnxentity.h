// An entity is one named node of a network graph: every layer and every
// network. forward(x) views x as the incoming sequence and returns the
// output; backward() expects the output gradient in the output sequence and
// adds the input gradient into the incoming sequence's gradient buffer,
// zeroing it first unless the input is shared (then its owner zeroes it once).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/common/dnxstructs.h"
#include "dnxnet/dnxfeatures.h"
#include "dnxnet/dnxnet_core.pb.h"
#include "dnxnet/elements/dnxnode.h"
#include "inc/vexexcept.h"

namespace dnxnet {

template <typename T>
class DNXEntity : public DNXNode<T> {
public:
  explicit DNXEntity(const std::string& name) : entityName(name) {}

  // The entity described by net, recursively for nested networks.
  static std::unique_ptr<DNXEntity> create(DNXContext<T>& ctx, const dnxns::Network& net);

  bool traverse(DNXVisitor<T>& visitor) override = 0;
  // Calls visit on every layer in the order of traverse (a layer is an
  // entity that is no network: itself); false from visit stops the walk,
  // and then the walk returns false.
  virtual bool visitLayers(const std::function<bool(const DNXEntity&)>& visit) const { return visit(*this); }
  // Sizes the entity for input samples of shape.
  virtual void init(const DNXFeaturesParam& shape) = 0;
  virtual const DSequence<T>& forward(const DSequence<T>& x) = 0;
  virtual void backward() = 0;
  virtual void adaptOutput(const DNXFeaturesParam& shape);
  // The granularity this entity wants from the one before it.
  virtual unsigned unit() const { return 1; }
  // Told the unit() of the entity that follows, before init.
  virtual void peekNext(unsigned) {}
  virtual void enableSharedInput() { shared = true; }
  // Told that nothing reads the gradient of its input (the data a process
  // feeds in): an entity may then leave that gradient uncomputed, its
  // parameter gradients unchanged. By default it computes it all the same.
  virtual void disableInputGradient() {}
  // The most values per sample of any sequence the entity or its members
  // write in a forward pass (after init): what a batch of samples costs it.
  virtual uint32_t widestOutput() const { return outputShape.length; }
  // Whether a sample's output depends on the other samples of its batch (a
  // block that reads the batch as time steps).
  virtual bool mixesSamples() const { return false; }

  const std::string& name() const { return entityName; }
  const DNXFeaturesParam& input() const { return inputShape; }
  DNXFeaturesParam& input() { return inputShape; }
  const DNXFeaturesParam& output() const { return outputShape; }
  DNXFeaturesParam& output() { return outputShape; }
  const DSequence<T>& incoming() const { return incomingSeq; }
  DSequence<T>& incoming() { return incomingSeq; }
  const DSequence<T>& outgoing() const { return outgoingSeq; }
  DSequence<T>& outgoing() { return outgoingSeq; }
  bool sharedInput() const { return shared; }
  void setInput(const DNXFeaturesParam& shape) { inputShape = shape; }
  // A shape of length 0 leaves the output as it is.
  void setOutput(const DNXFeaturesParam& shape) {
    if (shape.length != 0) outputShape = shape;
  }

private:
  std::string entityName;
  bool shared = false;
  DNXFeaturesParam inputShape;
  DNXFeaturesParam outputShape;
  DSequence<T> incomingSeq;
  DSequence<T> outgoingSeq;
};

template <typename T>
void DNXEntity<T>::adaptOutput(const DNXFeaturesParam&) {
  vex::fault("only a sequential network allows output adaptation");
}

}  // namespace dnxnet
