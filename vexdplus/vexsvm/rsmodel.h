// A trained SVM: support vectors, their grouping by class, the offsets and
// coefficients of the decision functions, the class labels, the probability
// parameters and the data scale the model was trained with.
#pragma once

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsrecords.h"
#include "vexsvm/rsscale.h"
#include "vexsvm/rsvector.h"

namespace vexsvm {

// P(first label | f) = 1 / (1 + exp(A f + B)) for a decision value f.
template <typename T>
struct SigmoidParam {
  T A;
  T B;
};

// The sigmoids of a classifier's label pairs, in one array sorted by pair
// (a tree took 64 bytes more per pair: 5.1 MB for the 79,800 pairs of 400
// classes). Pairs come in order when a model is trained or read; the first
// sigmoid added for a pair is the one kept.
template <typename T>
class SigmoidTable {
  using Entry = std::pair<SvmLabelPair<T>, SigmoidParam<T>>;
  using Iterator = typename std::vector<Entry>::const_iterator;

public:
  void add(const SvmLabelPair<T>& pair, const SigmoidParam<T>& param) {
    if (entries.empty() || entries.back().first < pair) {
      entries.emplace_back(pair, param);
      return;
    }
    const Iterator at = lowerBound(pair);
    if (pair < at->first) entries.emplace(at, pair, param);
  }
  void addAll(const SigmoidTable& other) {
    for (const Entry& e : other.entries) add(e.first, e.second);
  }
  // Null when the pair has no sigmoid.
  const SigmoidParam<T>* find(const SvmLabelPair<T>& pair) const {
    const Iterator at = lowerBound(pair);
    return at == entries.end() || pair < at->first ? nullptr : &at->second;
  }
  void clear() { entries.clear(); }
  unsigned long size() const { return entries.size(); }
  Iterator begin() const { return entries.begin(); }
  Iterator end() const { return entries.end(); }

private:
  std::vector<Entry> entries;

  Iterator lowerBound(const SvmLabelPair<T>& pair) const {
    return std::lower_bound(entries.begin(), entries.end(), pair,
                            [](const Entry& e, const SvmLabelPair<T>& p) { return e.first < p; });
  }
};

// Integer labels of the R interface as engine labels.
template <typename T>
class LabelVector {
public:
  unsigned long count;
  T* values = nullptr;  // into storage; null when there are no labels

  LabelVector(const int* labels, unsigned long count);
  LabelVector(const LabelVector&) = delete;
  LabelVector& operator=(const LabelVector&) = delete;
  virtual ~LabelVector() {}

private:
  std::unique_ptr<T[]> storage;
};

template <typename T>
class GenericModel {
public:
  std::unique_ptr<vex::IndexList<unsigned long>> svRows;
  std::unique_ptr<vex::IndexList<unsigned long>> classSizes;
  std::unique_ptr<vex::IndexList<unsigned long>> classStarts;
  std::unique_ptr<HostVector<T>> rhoValues;
  std::unique_ptr<HostVector<T>> coefficients;
  std::unique_ptr<HostVector<T>> svBuffer;
  std::unique_ptr<vexmag::AbstractMatrix<T>> svMatrix;
  std::unique_ptr<HostVector<T>> labels;
  T sigma = 0;
  bool probability = false;
  SigmoidTable<T> sigmoids;
  SvmScale<T> scale;

  GenericModel() = default;
  GenericModel(const SvmContext<T>& ctx, T* svValues, int* colIdx, int* rowPtr, unsigned long features,
               unsigned long totalSV, unsigned long nrClass, int* nSV, T* labels, T* rho, T* coefs, T sigma, T* probA,
               T* probB, double2 xScale, double2 yScale, double2* xBounds, double2 yBound);
  GenericModel(const GenericModel&) = delete;
  GenericModel& operator=(const GenericModel&) = delete;
  virtual ~GenericModel();

  const HostVector<T>& rho() const;
  const vex::IndexList<unsigned long>& nrSV() const;
  const HostVector<T>& labelSet() const;
  vexmag::AbstractMatrix<T>& sv() const;
  // Copies every coefficient into target's storage.
  void yalp(const vex::AbstractVector<T>& target) const;
  const HostVector<T>& yalp() const;
  const vex::IndexList<unsigned long>& starts() const;

  static void validateSupportVectors(unsigned long count, unsigned long rows);

  void buildClassificationModel(HostVector<T>& alpha, HostVector<char2>& status, SvmSummary<T>& summary,
                                SvmData<T>& data);
  void buildClassificationModel(T label, SvmData<T>& data);
  void buildClassificationModel(MulticlassDefinition<T>& definition);
  // A binary problem whose rows all belong to one side: no dual to solve;
  // every decision value is +1 (first label) or -1 (second label).
  void buildOneSidedModel(bool positive, SvmData<T>& data);
  void buildRegressionModel(HostVector<T>& alpha, HostVector<char2>& status, SvmSummary<T>& summary, SvmData<T>& data);
  void buildSupportVectors(SvmData<T>& data);
  // The model of a solution without support vectors: row 0, coefficient 0.
  void keepFirstRow(SvmData<T>& data, unsigned long k, unsigned long cls);
  void createCsrSV();
};

}  // namespace vexsvm
