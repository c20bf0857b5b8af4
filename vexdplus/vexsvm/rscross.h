// k-fold cross-validation: shuffles the samples with the C library's
// generator, trains one model per fold on the other folds and predicts the
// held-out samples, evaluating per fold and overall.
#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rshandler.h"
#include "vexsvm/rstrainer.h"

namespace vexsvm {

template <typename T>
class SvmCrossTrainer {
public:
  const SvmContext<T>* context;
  GenericTrainer<T> trainer;
  GenericEvaluationHandler<T>* evaluation;  // not owned
  std::list<std::unique_ptr<GenericEvaluationHandler<T>>> foldEvaluations;
  std::list<AbstractPredictionHandler<T>*> handlers;
  unsigned long folds = 0;

  SvmCrossTrainer(const SvmContext<T>& ctx, GenericEvaluationHandler<T>* evaluation)
      : context(&ctx), trainer(ctx), evaluation(evaluation) {}
  SvmCrossTrainer(const SvmCrossTrainer&) = delete;
  SvmCrossTrainer& operator=(const SvmCrossTrainer&) = delete;
  virtual ~SvmCrossTrainer() {}

  // target: one out-of-fold prediction per sample, written through.
  void run(const HostVector<T>& target, SvmData<T>& data, unsigned long folds);
  // The same on the order of the samples drawn beforehand by shuffled(n).
  void run(const HostVector<T>& target, SvmData<T>& data, unsigned long folds, const std::vector<unsigned long>& order);
  // The samples 0 .. n - 1 shuffled with the C library's generator.
  static std::vector<unsigned long> shuffled(unsigned long n);
  // The five folds of a probability fit; fewer rows than that are each left
  // out on their own (the rows of five folds, some of them empty, would be).
  void run(const HostVector<T>& target, SvmData<T>& data) {
    run(target, data, std::min<unsigned long>(5, data.x().rows));
  }
  void run(const HostVector<T>& target, SvmData<T>& data, const std::vector<unsigned long>& order) {
    run(target, data, std::min<unsigned long>(5, data.x().rows), order);
  }
  void slice(const HostVector<T>& target, vex::IndexList<unsigned long>& work, const std::set<unsigned long>& heldOut,
             SvmData<T>& data);
  void clear();
  // Overall figures at element 0, fold f's at element f.
  void evaluate(const HostVector<T>& a, const HostVector<T>& b) const;
};

}  // namespace vexsvm
