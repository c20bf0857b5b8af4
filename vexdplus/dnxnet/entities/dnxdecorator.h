// Decorators wrap one inner entity. The adapters among them transform the
// input on its way in and the inner output back on its way out: the time
// reversal runs the inner entity over the frames last to first, the
// batch-time transpose with the batch and frame axes swapped.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "dnxnet/entities/dnxnetwork.h"

namespace dnxnet {

template <typename T>
class DNXNetworkDecorator : public DNXNetwork<T> {
public:
  // forwardSharedInput: whether the inner entity reads the decorator's own
  // input (and so shares it whenever the decorator does).
  DNXNetworkDecorator(const std::string& name, std::unique_ptr<DNXEntity<T>> inner, bool forwardSharedInput);

  bool traverse(DNXVisitor<T>& visitor) override { return innerEntity->traverse(visitor); }
  bool visitLayers(const std::function<bool(const DNXEntity<T>&)>& visit) const override {
    return innerEntity->visitLayers(visit);
  }
  uint32_t widestOutput() const override { return std::max(this->output().length, innerEntity->widestOutput()); }
  bool mixesSamples() const override { return innerEntity->mixesSamples(); }
  void init(const DNXFeaturesParam& shape) override;
  void adaptOutput(const DNXFeaturesParam& shape) override;
  void enableSharedInput() override;

  DNXEntity<T>& inner() const { return *innerEntity; }

private:
  std::unique_ptr<DNXEntity<T>> innerEntity;
  bool forwardShared;
};

template <typename T>
class DNXNetworkAdapter : public DNXNetworkDecorator<T> {
public:
  DNXNetworkAdapter(const std::string& name, std::unique_ptr<DNXEntity<T>> inner)
      : DNXNetworkDecorator<T>(name, std::move(inner), false) {}

  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;

protected:
  // Sizes dst and fills its values from src's.
  virtual void forwardAdapt(const DSequence<T>& src, DSequence<T>& dst) = 0;
  // dst's gradients := the inverse transformation of src's.
  virtual void backwardAdapt(const DSequence<T>& dst, const DSequence<T>& src) = 0;

private:
  DSequence<T> adaptedInput;
  DSequence<T> innerOutput;
  DSequence<T> scratch;
};

template <typename T>
class DNXTimeReversal : public DNXNetworkAdapter<T> {
public:
  using DNXNetworkAdapter<T>::DNXNetworkAdapter;

protected:
  void forwardAdapt(const DSequence<T>& src, DSequence<T>& dst) override;
  void backwardAdapt(const DSequence<T>& dst, const DSequence<T>& src) override;
};

template <typename T>
class DNXBatchTimeTranspose : public DNXNetworkAdapter<T> {
public:
  using DNXNetworkAdapter<T>::DNXNetworkAdapter;
  bool mixesSamples() const override { return true; }

protected:
  void forwardAdapt(const DSequence<T>& src, DSequence<T>& dst) override;
  void backwardAdapt(const DSequence<T>& dst, const DSequence<T>& src) override;
};

// Swaps the batch and frame axes without an inner entity.
template <typename T>
class DNXBatchTimeSwitch : public DNXNullNetwork<T> {
public:
  using DNXNullNetwork<T>::DNXNullNetwork;

  bool mixesSamples() const override { return true; }
  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;

private:
  DSequence<T> scratch;
};

}  // namespace dnxnet
