/*
 * Runs k-fold cross training. A permutation of the rows, shuffled with std::rand or given by the
 * caller, is cut into k contiguous slices. Each slice is held out in turn: a model is trained on
 * the other rows and predicts the held-out rows into their places in target. Each fold gets its
 * own evaluation handler, kept in fold order. Afterwards the whole target is evaluated once, and
 * evaluate reports that overall result first, then each fold's.
 */
#include "vexsvm/rscross.h"

#include <cstdlib>
#include <vector>

#include "vexsvm/rspredictor.h"

namespace vexsvm {

template <typename T>
void SvmCrossTrainer<T>::clear() {
  foldEvaluations.clear();
}

template <typename T>
std::vector<unsigned long> SvmCrossTrainer<T>::shuffled(unsigned long n) {
  // Each step swaps position h with a random position from h to n-1, and n-h is at least 1 inside
  // the loop.
  std::vector<unsigned long> perm(n);
  for (unsigned long i = 0; i < n; ++i) perm[i] = i;
  for (unsigned long h = 0; h < n; ++h) {
    const unsigned long j = h + (unsigned long)std::rand() % (n - h);
    std::swap(perm[h], perm[j]);
  }
  return perm;
}

template <typename T>
void SvmCrossTrainer<T>::run(const HostVector<T>& target, SvmData<T>& data, unsigned long k) {
  // Empty data returns before clear, so the previous folds' evaluations remain.
  if (data.x().rows == 0) return;
  run(target, data, k, shuffled(data.x().rows));
}

template <typename T>
void SvmCrossTrainer<T>::run(const HostVector<T>& target, SvmData<T>& data, unsigned long k,
                             const std::vector<unsigned long>& perm) {
  const unsigned long n = data.x().rows;
  if (n == 0) return;
  clear();
  folds = k;
  vex::IndexList<unsigned long> work(n, vex::MEM_HOST);
  for (unsigned long f = 1; f <= k; ++f) {
    std::set<unsigned long> heldOut;
    // For n=10 and k=3 the slices are [0,3), [3,6) and [6,10), so every row is held out exactly
    // once when perm is a permutation of 0..n-1.
    for (unsigned long j = (f - 1) * n / k; j < f * n / k; ++j) heldOut.insert(perm[j]);
    slice(target, work, heldOut, data);
  }
  if (evaluation != nullptr) evaluation->evaluator->evaluate(target, *evaluation->data);
}

template <typename T>
void SvmCrossTrainer<T>::slice(const HostVector<T>& target, vex::IndexList<unsigned long>& work,
                               const std::set<unsigned long>& heldOut, SvmData<T>& data) {
  const unsigned long n = data.x().rows;
  const unsigned long g = heldOut.size();
  unsigned long h = 0, t = g;
  // Held-out rows fill the front of work and training rows fill the rest, each group in ascending
  // order. For n=5 and heldOut {1,3}, work becomes 1,3,0,2,4.
  for (unsigned long i = 0; i < n; ++i) work.data[heldOut.count(i) ? h++ : t++] = i;
  vex::IndexList<unsigned long> trainRows(work.data + g, n - g, vex::MEM_HOST);
  vex::IndexList<unsigned long> testRows(work.data, g, vex::MEM_HOST);
  FilteredData<T> training(data, trainRows);
  FilteredData<T> testing(data, testRows);
  FilteredVector<T> foldTarget(target, testRows);
  GenericEvaluationHandler<T>* foldEvaluation = nullptr;
  if (evaluation != nullptr) {
    foldEvaluations.push_back(std::make_unique<GenericEvaluationHandler<T>>(*context, testing));
    foldEvaluation = foldEvaluations.back().get();
  }
  // One training row answers its label, except in a binary problem, whose
  // targets are decision values: there its one-sided model answers +1 or -1.
  if (n - g == 1 && !data.isBinary()) {
    foldTarget.setAll(data.y(trainRows.data[0]));
    if (foldEvaluation != nullptr) foldEvaluation->evaluator->evaluate(foldTarget, testing);
    return;
  }
  GenericModel<T> model;
  trainer.build(model, training);
  GenericPredictor<T> predictor(*context, model);
  predictor.handlers = handlers;
  if (foldEvaluation != nullptr) predictor.handlers.push_back(foldEvaluation);
  predictor.predict(foldTarget, testing.x());
}

template <typename T>
void SvmCrossTrainer<T>::evaluate(const HostVector<T>& a, const HostVector<T>& b) const {
  if (evaluation == nullptr) throw vex::AppException("No evaluator has been configured for cross training.");
  const unsigned long n = foldEvaluations.size();
  // Needs n+1 slots in each buffer: slot 0 holds the overall result and slots 1..n hold the folds,
  // so 5 folds need a length of at least 6.
  if (n >= a.length() || n >= b.length()) {
    throw vex::AppException("Insufficient buffer for evaluating the cross training.");
  }
  a.set(0, evaluation->evaluator->a());
  b.set(0, evaluation->evaluator->b());
  unsigned long i = 1;
  for (const auto& h : foldEvaluations) {
    a.set(i, h->evaluator->a());
    b.set(i, h->evaluator->b());
    ++i;
  }
}

template class SvmCrossTrainer<double>;

}  // namespace vexsvm
