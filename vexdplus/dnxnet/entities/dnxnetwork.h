// Networks: entities made of other entities, built recursively from the
// description. Inputs and chained outputs are views, never copies; a network
// whose input is not shared zeroes the input gradient once before its
// members add into it.
#pragma once

#include <memory>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "dnxnet/entities/dnxentity.h"

namespace dnxnet {

template <typename T>
class DNXNetwork : public DNXEntity<T> {
public:
  using DNXEntity<T>::DNXEntity;

  // The identity network.
  static std::unique_ptr<DNXEntity<T>> create(const std::string& name);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::SequentialNetwork& msg);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::MultipathNetwork& msg);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::MulticellNetwork& msg);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::TimeReversal& msg);
  static std::unique_ptr<DNXEntity<T>> create(DNXContext<T>& ctx, const dnxns::BatchTimeTranspose& msg);
};

// into's gradient += from's, element by element over into's whole buffer
// (from has into's layout): how a reader of a shared input hands back a
// gradient it computed aside.
template <typename T>
void addGradient(const DSequence<T>& into, const DSequence<T>& from);

template <typename T>
class DNXNullNetwork : public DNXNetwork<T> {
public:
  using DNXNetwork<T>::DNXNetwork;

  bool traverse(DNXVisitor<T>&) override { return true; }
  bool visitLayers(const std::function<bool(const DNXEntity<T>&)>&) const override { return true; }
  void init(const DNXFeaturesParam& shape) override {
    this->setInput(shape);
    this->setOutput(shape);
  }
  // The very sequence it was given: a consumer's gradient lands in the input's.
  const DSequence<T>& forward(const DSequence<T>& x) override {
    this->incoming().mock(x);
    this->outgoing().mock(x);
    return x;
  }
  void backward() override {}
};

template <typename T>
class DNXCompositeNetwork : public DNXNetwork<T> {
public:
  DNXCompositeNetwork(DNXContext<T>& ctx, const std::string& name) : DNXNetwork<T>(name), context(ctx) {}
  DNXCompositeNetwork(DNXContext<T>& ctx, const std::string& name,
                      const google::protobuf::RepeatedPtrField<dnxns::Network>& items);

  // Members in description order; the first that stops the walk stops it here.
  bool traverse(DNXVisitor<T>& visitor) override;
  bool visitLayers(const std::function<bool(const DNXEntity<T>&)>& visit) const override;
  uint32_t widestOutput() const override;
  bool mixesSamples() const override;

  DNXContext<T>& ctx() const { return context; }
  DNXEntity<T>& subnet(uint32_t i) const { return *members.at(i); }
  const std::vector<std::unique_ptr<DNXEntity<T>>>& subnets() const { return members; }

protected:
  DNXContext<T>& context;
  std::vector<std::unique_ptr<DNXEntity<T>>> members;
};

// Members run as a chain, each sized for and fed with its predecessor's output.
template <typename T>
class DNXLinearNetwork : public DNXCompositeNetwork<T> {
public:
  using DNXCompositeNetwork<T>::DNXCompositeNetwork;

  void init(const DNXFeaturesParam& shape) override;
  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;
  void enableSharedInput() override;
  // Only the first member reads the input; the members after it need their
  // inputs' gradients for the parameters before them.
  void disableInputGradient() override;
};

template <typename T>
class DNXSequentialNetwork : public DNXLinearNetwork<T> {
public:
  using DNXLinearNetwork<T>::DNXLinearNetwork;

  // Each member learns the unit() of the member after it before its init.
  void init(const DNXFeaturesParam& shape) override;
  // The last member decides the output shape.
  void adaptOutput(const DNXFeaturesParam& shape) override;
};

}  // namespace dnxnet
