// Decorators wrap one inner entity. The adapters among them transform the
// input on its way in and the inner output back on its way out: the time
// reversal runs the inner entity over the frames last to first, the
// batch-time transpose with the batch and frame axes swapped.
#pragma once

#include <memory>
#include <string>

#include "dnxnet/entities/dnxnetwork.h"

namespace dnxnet {

template <typename T>
class DNXNetworkDecorator : public DNXNetwork<T> {
public:
  // forwardSharedInput: whether the inner entity reads the decorator's own
  // input (and so shares it whenever the decorator does).
  DNXNetworkDecorator(std::string const& name, std::unique_ptr<DNXEntity<T>> inner, bool forwardSharedInput);

  bool traverse(DNXVisitor<T>& visitor) override { return innerEntity->traverse(visitor); }
  void init(DNXFeaturesParam const& shape) override;
  void adaptOutput(DNXFeaturesParam const& shape) override;
  void enableSharedInput() override;

  DNXEntity<T>& inner() const { return *innerEntity; }

private:
  std::unique_ptr<DNXEntity<T>> innerEntity;
  bool forwardShared;
};

template <typename T>
class DNXNetworkAdapter : public DNXNetworkDecorator<T> {
public:
  DNXNetworkAdapter(std::string const& name, std::unique_ptr<DNXEntity<T>> inner)
      : DNXNetworkDecorator<T>(name, std::move(inner), false) {}

  DSequence<T> const& forward(DSequence<T> const& x) override;
  void backward() override;

protected:
  // Sizes dst and fills its values from src's.
  virtual void forwardAdapt(DSequence<T> const& src, DSequence<T>& dst) = 0;
  // dst's gradients := the inverse transformation of src's.
  virtual void backwardAdapt(DSequence<T> const& dst, DSequence<T> const& src) = 0;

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
  void forwardAdapt(DSequence<T> const& src, DSequence<T>& dst) override;
  void backwardAdapt(DSequence<T> const& dst, DSequence<T> const& src) override;
};

template <typename T>
class DNXBatchTimeTranspose : public DNXNetworkAdapter<T> {
public:
  using DNXNetworkAdapter<T>::DNXNetworkAdapter;

protected:
  void forwardAdapt(DSequence<T> const& src, DSequence<T>& dst) override;
  void backwardAdapt(DSequence<T> const& dst, DSequence<T> const& src) override;
};

// Swaps the batch and frame axes without an inner entity.
template <typename T>
class DNXBatchTimeSwitch : public DNXNullNetwork<T> {
public:
  using DNXNullNetwork<T>::DNXNullNetwork;

  DSequence<T> const& forward(DSequence<T> const& x) override;
  void backward() override;

private:
  DSequence<T> scratch;
};

}  // namespace dnxnet
