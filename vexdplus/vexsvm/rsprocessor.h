// The per-request driver of the SVM engine: checks a request, trains,
// predicts with evaluation, cross-validates and reads the figures out.
#pragma once

#include <memory>

#include "vexsvm/rscontext.h"
#include "vexsvm/rscross.h"
#include "vexsvm/rshandler.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rsprobability.h"
#include "vexsvm/rsscale.h"

namespace vexsvm {

template <typename T>
class GenericProcessor {
public:
  const SvmContext<T>* context;
  std::unique_ptr<GenericEvaluationHandler<T>> evaluation;
  std::unique_ptr<SvmCrossTrainer<T>> crossTrainer;
  std::unique_ptr<GenericProbabilityTrainer<T>> probabilityTrainer;
  std::unique_ptr<MulticlassProbabilityEstimator<T>> estimator;
  std::unique_ptr<MulticlassDecisionExtractor<T>> extractor;
  BinaryProbabilityResolver<T> pairwiseResolver;
  MulticlassResolver<T> voteResolver;

  explicit GenericProcessor(const SvmContext<T>& ctx)
      : context(&ctx), probabilityTrainer(std::make_unique<GenericProbabilityTrainer<T>>(ctx)) {}
  GenericProcessor(const GenericProcessor&) = delete;
  GenericProcessor& operator=(const GenericProcessor&) = delete;
  virtual ~GenericProcessor() {}

  void initialize(bool probability);
  void crossvalidate(const HostVector<T>& target, SvmData<T>& data, bool probability, unsigned long folds);
  void validateData(const SvmData<T>& data) const;
  // nu-classification: a nu that no pair of labels can meet is refused.
  void validateNu(const SvmData<T>& data) const;
  void validateModel(bool probability, const GenericModel<T>& model) const;
  void train(GenericModel<T>& model, SvmData<T>& data, bool probability);
  void predict(const HostVector<T>& out, SvmData<T>& data, GenericModel<T>& model, bool probability,
               HostVector<T>& probabilities);
  // With the caller's resolver of a classifier's labels (null for
  // regression) instead of one of the processor's.
  void predictWith(const HostVector<T>& out, SvmData<T>& data, GenericModel<T>& model, bool probability,
                   AbstractPredictionHandler<T>* resolver);
  void evaluate(const HostVector<T>& a, const HostVector<T>& b, const SvmScale<T>& scale) const;
  // A new extractor writing into target; it replaces the previous one.
  MulticlassDecisionExtractor<T>* createExtractor(HostVector<T>& target);
  // A new estimator writing into probabilities; it replaces the previous one.
  MulticlassProbabilityEstimator<T>* createEstimator(HostVector<T>& probabilities);
};

}  // namespace vexsvm
