/*
 * Drives each request of the SVM engine. Training and cross-validation first check the labels and
 * nu. Every entry point then resets the handlers left by the previous request and builds a
 * trainer, predictor or cross trainer with the handlers the request needs. Prediction also checks
 * that the model holds probability parameters when they are asked for. Whichever of the cross
 * trainer and the evaluation handler the last request left set decides what evaluate reads, so
 * evaluate reports only the most recent request.
 */
#include "vexsvm/rsprocessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>

#include "vexsvm/rsfilewriter.h"
#include "vexsvm/rspredictor.h"
#include "vexsvm/rstrainer.h"

namespace vexsvm {

template <typename T>
void GenericProcessor<T>::initialize(bool probability) {
  // The cross trainer reports to the evaluation handler: it goes first.
  crossTrainer.reset();
  evaluation.reset();
  // One-class probability is refused here, after training has already checked the data but before
  // any trainer or handler is built.
  if (probability && context->category == SVM_ONE_CLASS_CATEGORY) {
    throw vex::AppException("Probability output for one-class SVM is not supported.");
  }
}

template <typename T>
void GenericProcessor<T>::validateData(const SvmData<T>& data) const {
  const unsigned long n = data.x().rows;
  // A regression label enters every gradient: one that is not a number
  // would make the whole solve fail without saying why.
  for (unsigned long i = 0; context->category == SVM_REGRESSION && i < n; ++i) {
    // The category test sits in the loop condition, so for any other category the loop ends before
    // its first row.
    if (!std::isfinite(data.y(i))) {
      vex::fault("The regression label %s of row %lu is not a finite number.", RealText(data.y(i)).c_str(), i + 1);
    }
  }
  // Only classification labels are checked further: one-class labels pass with no check at all.
  if (context->category != SVM_CLASSIFICATION) return;
  for (unsigned long i = 0; i < n; ++i) {
    const T y = data.y(i);
    // Labels are whole numbers that a 32-bit integer holds (the conversion of
    // any other value is undefined).
    if (!std::isnan(y) && !(y >= T(-2147483648.0) && y <= T(2147483647.0))) {
      vex::fault(
          "The classification label %.15g of row %lu is outside the range of 32-bit integers "
          "(-2147483648 to 2147483647).",
          (double)y, i + 1);
    }
    if (std::isnan(y) || (T)(int)y != y)
      throw vex::AppException("Only integer values are supported for classification.");
  }
}

// nu-classification needs nu x (n1 + n2) / 2 <= min(n1, n2) for the rows of
// every pair of labels. Checked here on the data the caller gave; the
// subsets that cross-validation and the probability fit solve may miss it,
// and their solves end as their initial multipliers allow (the solver).
template <typename T>
void GenericProcessor<T>::validateNu(const SvmData<T>& data) const {
  if (context->svmType != SVM_NU_CLASSIFICATION) return;
  // The map is ordered and b starts just after a, so each unordered pair of distinct labels is
  // checked once.
  std::map<T, unsigned long> counts;
  const unsigned long n = data.x().rows;
  for (unsigned long i = 0; i < n; ++i) ++counts[data.y(i)];
  for (auto a = counts.begin(); a != counts.end(); ++a) {
    for (auto b = std::next(a); b != counts.end(); ++b) {
      // With nu 0.5 and labels of 10 and 4 rows, 0.5 x 14 / 2 = 3.5 <= 4 passes. With nu 0.8 it is
      // 5.6 > 4, which is refused.
      const T wanted = context->nu * (T)(a->second + b->second) / 2;
      if (wanted > (T)std::min(a->second, b->second)) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "Error: there is no feasible solution for the nu value: labels %g and %g have %lu and %lu rows, "
                      "and nu x (%lu + %lu) / 2 = %g exceeds %lu.",
                      (double)a->first, (double)b->first, a->second, b->second, a->second, b->second, (double)wanted,
                      std::min(a->second, b->second));
        throw vex::AppException(text);
      }
    }
  }
}

template <typename T>
void GenericProcessor<T>::validateModel(bool probability, const GenericModel<T>& model) const {
  if (probability && !model.probability) throw vex::AppException("The model does not contain probability parameters.");
}

template <typename T>
void GenericProcessor<T>::train(GenericModel<T>& model, SvmData<T>& data, bool probability) {
  validateData(data);
  validateNu(data);
  initialize(probability);
  GenericTrainer<T> trainer(*context);
  if (probability) {
    // The flag is set before the build, and the processor keeps ownership of the probability
    // trainer that the trainer's handlers point to.
    model.probability = true;
    trainer.trainer->handlers.push_back(probabilityTrainer.get());
  }
  trainer.build(model, data);
}

template <typename T>
MulticlassDecisionExtractor<T>* GenericProcessor<T>::createExtractor(HostVector<T>& target) {
  // Replacing the owned extractor frees the previous one, so a pointer returned by an earlier call
  // no longer points to a live object.
  extractor = std::make_unique<MulticlassDecisionExtractor<T>>(target);
  return extractor.get();
}

template <typename T>
MulticlassProbabilityEstimator<T>* GenericProcessor<T>::createEstimator(HostVector<T>& probabilities) {
  // The same coupling settings as the pairwise resolver's.
  const BinaryProbabilityResolver<T>& p = pairwiseResolver;
  estimator = std::make_unique<MulticlassProbabilityEstimator<T>>(p.maxIterations, p.minProbability, p.tolerance,
                                                                  probabilities);
  return estimator.get();
}

template <typename T>
void GenericProcessor<T>::predict(const HostVector<T>& out, SvmData<T>& data, GenericModel<T>& model, bool probability,
                                  HostVector<T>& probabilities) {
  AbstractPredictionHandler<T>* resolver = nullptr;
  // Regression gets no label resolver. A classifier votes without probability, uses a new
  // estimator when the caller gave a non-empty buffer, and otherwise uses the pairwise resolver
  // alone.
  if (context->category != SVM_REGRESSION) {
    if (!probability) {
      resolver = &voteResolver;
    } else if (probabilities.length() != 0) {
      resolver = createEstimator(probabilities);
    } else {
      resolver = &pairwiseResolver;
    }
  }
  predictWith(out, data, model, probability, resolver);
}

template <typename T>
void GenericProcessor<T>::predictWith(const HostVector<T>& out, SvmData<T>& data, GenericModel<T>& model,
                                      bool probability, AbstractPredictionHandler<T>* resolver) {
  // Resetting the cross trainer here makes a later evaluate read this prediction's evaluation
  // handler.
  initialize(probability);
  validateModel(probability, model);
  GenericPredictor<T> predictor(*context, model);
  if (resolver != nullptr) predictor.handlers.push_back(resolver);
  evaluation = std::make_unique<GenericEvaluationHandler<T>>(*context, data);
  predictor.handlers.push_back(evaluation.get());
  predictor.predict(out, data.x());
}

template <typename T>
void GenericProcessor<T>::crossvalidate(const HostVector<T>& target, SvmData<T>& data, bool probability,
                                        unsigned long folds) {
  validateData(data);
  validateNu(data);
  initialize(probability);
  // The evaluation handler must exist first, because the cross trainer is given a pointer to it.
  evaluation = std::make_unique<GenericEvaluationHandler<T>>(*context, data);
  crossTrainer = std::make_unique<SvmCrossTrainer<T>>(*context, evaluation.get());
  if (context->category != SVM_REGRESSION) {
    if (probability) {
      // With probability, each fold's training also fits the sigmoids, and that fold's labels are
      // then decided by coupled pairwise probabilities.
      crossTrainer->trainer.trainer->handlers.push_back(probabilityTrainer.get());
      crossTrainer->handlers.push_back(&pairwiseResolver);
    } else {
      crossTrainer->handlers.push_back(&voteResolver);
    }
  }
  crossTrainer->run(target, data, folds);
}

template <typename T>
void GenericProcessor<T>::evaluate(const HostVector<T>& a, const HostVector<T>& b, const SvmScale<T>& scale) const {
  const T f = scale.squaredErrorFactor;
  if (crossTrainer != nullptr) {
    crossTrainer->evaluate(a, b);
    // After cross-validation, every element of a is scaled by the squared-error factor and b is
    // left as the cross trainer wrote it. After a prediction, only element 0 of each is written.
    for (unsigned long i = 0; i < a.length(); ++i) a.set(i, a.get(i) * f);
  } else if (evaluation != nullptr) {
    a.set(0, evaluation->evaluator->a() * f);
    b.set(0, evaluation->evaluator->b());
  }
}

// The member definitions live in this file, so double is the only element type that links.
template class GenericProcessor<double>;

}  // namespace vexsvm
