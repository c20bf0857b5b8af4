// Multicell networks repeat one cell description over several levels, each
// level a fresh entity (no shared parameters): chained plainly, chained as
// residual blocks (x + cell(x) or x's rows then cell(x)'s), or densely, each
// level reading the inputs of every level before it, summed or stacked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dnxnet/entities/dnxdecorator.h"
#include "dnxnet/entities/dnxmultipath.h"

namespace dnxnet {

// Two paths: the identity (named after the cell + ".null") and the cell.
// B is DNXMultipathCombine (the sum form) or DNXMultipathConcat.
template <typename T, typename B>
class DNXResidualBlock : public B {
public:
  DNXResidualBlock(DNXContext<T>& ctx, const dnxns::Network& cell);
};

template <typename T>
class DNXSimpleMulticell : public DNXLinearNetwork<T> {
public:
  DNXSimpleMulticell(DNXContext<T>& ctx, const dnxns::MulticellNetwork& msg);
};

template <typename T>
class DNXDenseMulticell : public DNXLinearNetwork<T> {
public:
  DNXDenseMulticell(DNXContext<T>& ctx, const dnxns::MulticellNetwork& msg);

  void init(const DNXFeaturesParam& shape) override;
  void backward() override;

private:
  bool concatenating;
  // Entry k-1 views the input of level k after forward (entry 0: ours).
  std::vector<DSequence<T>> sharedInputs;
  // Gradient scratch of the stacking units, entry j shaped like entry j of sharedInputs.
  std::vector<DSequence<T>> scratch;
};

// One level of a dense multicell around its cell; the cell reads the unit's
// input directly and, like the unit, only adds into its gradient.
template <typename T>
class DNXMulticellUnit : public DNXNetworkDecorator<T> {
public:
  DNXMulticellUnit(DNXContext<T>& ctx, const dnxns::Network& cell, std::vector<DSequence<T>>& sharedInputs,
                   uint32_t level);

protected:
  std::vector<DSequence<T>>& inputs;
  uint32_t level;
};

// Level k outputs the rows of x_1, ..., x_k, then those of its cell's output.
template <typename T>
class DNXMulticellConcat : public DNXMulticellUnit<T> {
public:
  DNXMulticellConcat(DNXContext<T>& ctx, const dnxns::Network& cell, std::vector<DSequence<T>>& sharedInputs,
                     std::vector<DSequence<T>>& scratch, uint32_t level);

  void init(const DNXFeaturesParam& shape) override;
  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;

private:
  std::vector<DSequence<T>>& scratch;
  std::vector<DSequence<T>> parts;
};

// Level k outputs its cell's output + x_1 + ... + x_k.
template <typename T>
class DNXMulticellCombine : public DNXMulticellUnit<T> {
public:
  using DNXMulticellUnit<T>::DNXMulticellUnit;

  void init(const DNXFeaturesParam& shape) override;
  const DSequence<T>& forward(const DSequence<T>& x) override;
  void backward() override;

private:
  DSequence<T> innerOutput;
};

}  // namespace dnxnet
