// Probability outputs by sigmoid calibration and pairwise coupling.
// Training: a sigmoid per binary problem fitted by Newton's method with a
// backtracking line search to out-of-fold decision values (sums on the
// device), or the Laplace scale of out-of-fold regression residuals.
// Prediction: pairwise probabilities from the sigmoids, coupled into one
// probability per class.
#pragma once

#include <memory>
#include <vector>

#include "vexsvm/rscontext.h"
#include "vexsvm/rscross.h"
#include "vexsvm/rshandler.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rstrainer.h"

namespace vexsvm {

template <typename T>
struct SigmoidHessian {
  T g1;
  T g2;
  T h11;
  T h21;
  T h22;
};

namespace sigmoid {
// Samples of one block of the device sums.
constexpr unsigned long BLOCK = 128;
template <typename T>
unsigned long functionalCap();
template <typename T>
unsigned long hessianCap();
void resetCounters();
// Objective over n samples into partials[0] (grid blocks of 128 threads).
template <typename T>
void functional(unsigned int grid, T* partials, const T* dec, const T* target, T A, T B, unsigned int n);
// Gradient and Hessian sums into records[0].
template <typename T>
void hessian(unsigned int grid, SigmoidHessian<T>* records, const T* dec, const T* target, T A, T B, unsigned int n);
}  // namespace sigmoid

template <typename T>
class AbstractProbabilityTrainer : public AbstractBuildHandler<T> {
public:
  const SvmContext<T>* context;
  explicit AbstractProbabilityTrainer(const SvmContext<T>& ctx) : context(&ctx) {}
};

// Sets the model's sigma from 5-fold residuals (-1 when they are degenerate).
template <typename T>
class NumericProbabilityTrainer : public AbstractProbabilityTrainer<T> {
public:
  using AbstractProbabilityTrainer<T>::AbstractProbabilityTrainer;
  void run(GenericModel<T>& model, SvmData<T>& data) override;
};

// Adds the sigmoid of the data's label pair to the model.
template <typename T>
class BinaryProbabilityTrainer : public AbstractProbabilityTrainer<T> {
public:
  BinaryDecisionResolver<T> resolver;
  std::unique_ptr<SvmCrossTrainer<T>> cross;  // the out-of-fold decision values, made at the first run
  vex::DeviceVector<T> partials;
  vex::DeviceVector<SigmoidHessian<T>> hessians;
  unsigned long functionalCap;
  unsigned long hessianCap;
  unsigned long maxIterations = 100;
  T minStep = 1e-10;
  T ridge = 1e-12;
  T tolerance = 1e-5;

  explicit BinaryProbabilityTrainer(const SvmContext<T>& ctx);
  void run(GenericModel<T>& model, SvmData<T>& data) override;
  // A fit beside others is one block of the device sums: the sums of more
  // blocks meet through counters shared by every fit.
  bool runsAside(unsigned long rows) const override { return rows <= sigmoid::BLOCK; }
  std::unique_ptr<AbstractBuildHandler<T>> fresh() const override {
    return std::make_unique<BinaryProbabilityTrainer<T>>(*this->context);
  }
  // The folds' order of the samples.
  std::vector<unsigned long> drawAside(unsigned long rows) const override { return SvmCrossTrainer<T>::shuffled(rows); }
  void runAside(GenericModel<T>& model, SvmData<T>& data, const std::vector<unsigned long>& draws) override;
  SigmoidParam<T> findSigmoid(const HostVector<T>& decisionValues, SvmData<T>& data);
};

template <typename T>
class GenericProbabilityTrainer : public AbstractBuildHandler<T> {
public:
  std::unique_ptr<AbstractProbabilityTrainer<T>> trainer;
  explicit GenericProbabilityTrainer(const SvmContext<T>& ctx);
  GenericProbabilityTrainer(const GenericProbabilityTrainer&) = delete;
  GenericProbabilityTrainer& operator=(const GenericProbabilityTrainer&) = delete;
  ~GenericProbabilityTrainer() override {}
  void run(GenericModel<T>& model, SvmData<T>& data) override { trainer->run(model, data); }
  bool runsAside(unsigned long rows) const override { return trainer->runsAside(rows); }
  std::unique_ptr<AbstractBuildHandler<T>> fresh() const override { return trainer->fresh(); }
  std::vector<unsigned long> drawAside(unsigned long rows) const override { return trainer->drawAside(rows); }
  void runAside(GenericModel<T>& model, SvmData<T>& data, const std::vector<unsigned long>& draws) override {
    trainer->runAside(model, data, draws);
  }
};

// Labels decided by coupled pairwise probabilities.
template <typename T>
class BinaryProbabilityResolver : public AbstractPredictionHandler<T> {
public:
  unsigned long maxIterations;
  T minProbability;
  T tolerance;

  explicit BinaryProbabilityResolver(unsigned long maxIterations = 100, T minProbability = T(1e-7),
                                     T tolerance = T(0.005))
      : maxIterations(maxIterations), minProbability(minProbability), tolerance(tolerance) {}
  void run(const HostVector<T>& out, const HostVector<T>& decisionValues, const GenericModel<T>& model) override;
  // Each sample's k class probabilities and the label decided from them,
  // sample after sample (row within the chunk that begins at first).
  virtual void extractEstimates(const HostVector<T>& estimates, unsigned long row, T label) {
    (void)estimates;
    (void)row;
    (void)label;
  }

private:
  // Writes sample s's label from its class probabilities (prob) and hands
  // them on.
  void resolve(const HostVector<T>& out, unsigned long s, const HostVector<T>& labels);
  // The model's sigmoids in pair order, looked up at the first chunk of each
  // prediction: a lookup of every pair for every chunk took longer than the
  // probabilities of a chunk of few samples among many classes.
  std::vector<SigmoidParam<T>> params;
  // The coupling's work, kept from one chunk to the next: chunks may run on
  // other threads, and each would keep the freed blocks of its own (a
  // model of 400 classes took 1.9 MB more per thread).
  HostVector<T> prob{vex::MEM_HOST};
  std::vector<T> previous, r, Q;
};

// Also writes every sample's k class probabilities at row * k.
template <typename T>
class MulticlassProbabilityEstimator : public BinaryProbabilityResolver<T> {
public:
  HostVector<T>* output;
  MulticlassProbabilityEstimator(unsigned long maxIterations, T minProbability, T tolerance, HostVector<T>& output)
      : BinaryProbabilityResolver<T>(maxIterations, minProbability, tolerance), output(&output) {}
  void extractEstimates(const HostVector<T>& estimates, unsigned long row, T label) override;
};

}  // namespace vexsvm
