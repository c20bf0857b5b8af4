// Multipath networks: one input fed to several paths whose outputs are
// merged, by stacking their feature rows or element by element (sum or
// product). Every path reads the same input and adds its gradient into it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dnxnet/entities/dnxnetwork.h"

namespace dnxnet {

template <typename T>
class DNXMultipathNetwork : public DNXCompositeNetwork<T> {
public:
  // The paths of the description, in order.
  DNXMultipathNetwork(DNXContext<T>& ctx, const dnxns::MultipathNetwork& msg);
  // No path yet: the caller appends exactly count.
  DNXMultipathNetwork(DNXContext<T>& ctx, const std::string& name, uint32_t count);

  // Every path sized for the same input and marked as sharing it.
  void init(const DNXFeaturesParam& shape) override;
  void enableSharedInput() override;
  // Every path reads the input, none needs its gradient.
  void disableInputGradient() override;

protected:
  // Zeroes the input gradient unless the input is shared, and returns where
  // each path's output gradient is to be written: its own output, or, for a
  // path that hands back the network's input itself, a scratch sequence of
  // that layout, so that the merge never writes over the shared input
  // gradient (addAsideGradients adds those in).
  const std::vector<DSequence<T> const*>& beginBackward();
  void addAsideGradients();

  std::vector<DSequence<T>> pathOutputs;

private:
  std::vector<DSequence<T>> aside;
  std::vector<const DSequence<T>*> targets;
};

// Output rows: path 0's, then path 1's, and so on.
template <typename T>
class DNXMultipathConcat : public DNXMultipathNetwork<T> {
public:
  using DNXMultipathNetwork<T>::DNXMultipathNetwork;

  void init(const DNXFeaturesParam& shape) override;
  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;
};

// Output: the element-wise sum or product of the paths' outputs, which must
// all have path 0's length.
template <typename T>
class DNXMultipathCombine : public DNXMultipathNetwork<T> {
public:
  DNXMultipathCombine(DNXContext<T>& ctx, const dnxns::MultipathNetwork& msg);
  DNXMultipathCombine(DNXContext<T>& ctx, const std::string& name, uint32_t count,
                      dnxns::MultipathNetwork::CombineMethod method = dnxns::MultipathNetwork::SUM);

  void init(const DNXFeaturesParam& shape) override;
  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;
  void adaptOutput(const DNXFeaturesParam& shape) override;

private:
  uint32_t combineMethod;
};

}  // namespace dnxnet
