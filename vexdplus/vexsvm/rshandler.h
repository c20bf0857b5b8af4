// Prediction handlers (what the decision values of a prediction become) and
// evaluators (accuracy, mean squared error, squared correlation).
#pragma once

#include <memory>

#include "vexsvm/rsdata.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rsvector.h"

namespace vexsvm {

// Decision values reach a handler pair-major: value of pair p for sample s
// at p * n + s (one value per sample for regression). With many pairs they
// come a chunk of samples at a time: out and the values then cover samples
// first .. first + n - 1 of the prediction.
template <typename T>
class AbstractPredictionHandler {
public:
  unsigned long first = 0;
  virtual ~AbstractPredictionHandler() {}
  virtual void run(const HostVector<T>& out, const HostVector<T>& decisionValues, const GenericModel<T>& model) = 0;
  // An evaluation reads only the predictions, once they are all made.
  virtual bool readsDecisionValues() const { return true; }
  // Whether chunks of samples may run at once and in any order: the handler
  // keeps nothing from one run to the next, reads no `first` and writes
  // only its chunk's outputs.
  virtual bool runsApart() const { return false; }
};

// The single decision function's values as they are.
template <typename T>
class BinaryDecisionResolver : public AbstractPredictionHandler<T> {
public:
  void run(const HostVector<T>& out, const HostVector<T>& decisionValues, const GenericModel<T>& model) override;
  bool runsApart() const override { return true; }
};

// One-vs-one vote; ties go to the label that comes first.
template <typename T>
class MulticlassResolver : public AbstractPredictionHandler<T> {
public:
  void run(const HostVector<T>& out, const HostVector<T>& decisionValues, const GenericModel<T>& model) override;
  bool runsApart() const override { return true; }
};

// Writes the decision values sample-major into target (n x P elements).
template <typename T>
class MulticlassDecisionExtractor : public AbstractPredictionHandler<T> {
public:
  HostVector<T>* target;
  explicit MulticlassDecisionExtractor(HostVector<T>& target) : target(&target) {}
  void run(const HostVector<T>& out, const HostVector<T>& decisionValues, const GenericModel<T>& model) override;
};

template <typename T>
class AbstractEvaluator {
public:
  virtual ~AbstractEvaluator() {}
  virtual void evaluate(const HostVector<T>& predictions, const SvmData<T>& data) = 0;
  virtual T a() const = 0;
  virtual T b() const { return T(-1); }
};

// Percentage of predictions equal to their labels.
template <typename T>
class ClassificationEvaluator : public AbstractEvaluator<T> {
public:
  T accuracy = 0;
  void evaluate(const HostVector<T>& predictions, const SvmData<T>& data) override;
  T a() const override { return accuracy; }
};

// Regression predictions against their targets, gathered a chunk of rows
// at a time: the sum of squared errors, and the means with the sums of
// products of deviations from them (raw sums of squares cancel
// catastrophically when the values are large against their spread: labels
// near 1e6 gave a squared correlation above 1). A chunk's means are formed
// about its first values, so that constant predictions or targets deviate
// by exactly 0 and their squared correlation is 0 / 0, NaN, rather than
// what a mean rounded off the constant leaves (3e-34 at 100 rows, 7e-19 at
// 70,000).
template <typename T>
class RegressionMoments {
public:
  void add(const HostVector<T>& predictions, const SvmData<T>& data);
  // Both 0 before any row.
  T meanSquaredError() const;
  T squaredCorrelation() const;

private:
  unsigned long n = 0;
  T squaredErrors = 0;
  T mu = 0, mv = 0, suu = 0, svv = 0, suv = 0;
};

// Mean squared error and squared correlation coefficient.
template <typename T>
class RegressionEvaluator : public AbstractEvaluator<T> {
public:
  T mse = 0;
  T r2 = 0;
  void evaluate(const HostVector<T>& predictions, const SvmData<T>& data) override;
  T a() const override { return mse; }
  T b() const override { return r2; }
};

template <typename T>
class GenericEvaluationHandler : public AbstractPredictionHandler<T> {
public:
  std::unique_ptr<AbstractEvaluator<T>> evaluator;
  const SvmData<T>* data;

  GenericEvaluationHandler(const SvmContext<T>& ctx, const SvmData<T>& data);
  GenericEvaluationHandler(const GenericEvaluationHandler&) = delete;
  GenericEvaluationHandler& operator=(const GenericEvaluationHandler&) = delete;
  ~GenericEvaluationHandler() override {}
  void run(const HostVector<T>& out, const HostVector<T>& decisionValues, const GenericModel<T>& model) override;
  bool readsDecisionValues() const override { return false; }
};

}  // namespace vexsvm
