// Data sets of the SVM engine: a sample matrix with one label per row and an
// optional label pair that makes the set a binary problem (rows of the first
// label positive, all others negative).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsrecords.h"
#include "vexsvm/rsscale.h"
#include "vexsvm/rsvector.h"

namespace vexsvm {

template <typename T>
struct SvmLabelPair {
  T first;
  T second;
  bool operator<(const SvmLabelPair& other) const {
    return first < other.first || (first == other.first && second < other.second);
  }
};

template <typename T>
class SvmData {
public:
  SvmData() = default;
  SvmData(const SvmData&) = delete;
  SvmData& operator=(const SvmData&) = delete;
  virtual ~SvmData();

  virtual vexmag::AbstractMatrix<T>& x() const = 0;
  virtual T y(unsigned long i) const = 0;
  // +1 when y(i) equals the first label of the pair, else -1.
  virtual int binaryLabel(unsigned long i) const;
  virtual bool isBinary() const;
  virtual const SvmLabelPair<T>& labelPair() const;
  // A pair is set once per data set.
  virtual void setLabelPair(const SvmLabelPair<T>& pair);
  // Frees the device copies of the matrix; the host data stay.
  virtual void release();
  // The rows in the coordinates that a model of this data set keeps (its
  // support vectors are copies of them): x() itself, unless x() is the
  // rows less a centre.
  virtual vexmag::AbstractMatrix<T>& userX() const { return x(); }

protected:
  std::unique_ptr<SvmLabelPair<T>> pair;
};

template <typename T>
class SimpleData : public SvmData<T> {
public:
  virtual const HostVector<T>& y() const = 0;
  using SvmData<T>::y;
};

// Caller data: the matrix (not owned) and the labels (as a rule a view).
template <typename T>
class UserData : public SimpleData<T> {
public:
  vexmag::AbstractMatrix<T>* matrix;
  HostVector<T> labels;

  UserData(vexmag::AbstractMatrix<T>* matrix, T* labels, unsigned long n) : matrix(matrix), labels(labels, n) {}

  vexmag::AbstractMatrix<T>& x() const override { return *matrix; }
  T y(unsigned long i) const override { return labels.get(i); }
  const HostVector<T>& y() const override { return labels; }
};

// A scaled copy of a simple data set.
template <typename T>
class ScaledData : public SimpleData<T> {
public:
  const SvmScale<T>* scale;
  vexmag::AbstractMatrix<T>* source;
  std::unique_ptr<vexmag::AbstractMatrix<T>> scaled;
  std::unique_ptr<HostVector<T>> labels;

  // zeroLabels: the labels are zeros (prediction has none); otherwise a copy
  // of the source's labels, scaled when the y range is not empty.
  ScaledData(const SimpleData<T>& data, const SvmScale<T>& scale, bool zeroLabels);

  vexmag::AbstractMatrix<T>& x() const override { return scaled ? *scaled : *source; }
  T y(unsigned long i) const override { return labels->get(i); }
  const HostVector<T>& y() const override { return *labels; }
};

// The rows of one cross-validation fold.
template <typename T>
class FilteredData : public SvmData<T> {
public:
  std::unique_ptr<vexmag::AbstractMatrix<T>> subset;
  SvmData<T>* source;
  const vex::IndexList<unsigned long>* index;

  FilteredData(SvmData<T>& source, const vex::IndexList<unsigned long>& index);

  vexmag::AbstractMatrix<T>& x() const override { return *subset; }
  T y(unsigned long i) const override { return source->y(index->data[i]); }
  int binaryLabel(unsigned long i) const override;
  bool isBinary() const override;
  const SvmLabelPair<T>& labelPair() const override;
};

// The rows of a data set less a centre, on which training forms its
// kernel products; labels, label pair and the model's coordinates are the
// source's.
template <typename T>
class CentredData : public SvmData<T> {
public:
  SvmData<T>* source;
  std::vector<T> centre;
  std::unique_ptr<vexmag::AbstractMatrix<T>> rows;  // the source's rows less the centre

  CentredData(SvmData<T>& source, std::vector<T> centre, std::unique_ptr<vexmag::AbstractMatrix<T>> rows)
      : source(&source), centre(std::move(centre)), rows(std::move(rows)) {}

  vexmag::AbstractMatrix<T>& x() const override { return *rows; }
  vexmag::AbstractMatrix<T>& userX() const override { return source->userX(); }
  T y(unsigned long i) const override { return source->y(i); }
  int binaryLabel(unsigned long i) const override { return source->binaryLabel(i); }
  bool isBinary() const override { return source->isBinary(); }
  const SvmLabelPair<T>& labelPair() const override { return source->labelPair(); }
  void setLabelPair(const SvmLabelPair<T>& pair) override { source->setLabelPair(pair); }
};

template <typename T>
class MulticlassDefinition;

// The rows of two classes in one-vs-one training: the first label's rows
// (positive) then the second's.
template <typename T>
class MulticlassData : public SvmData<T> {
public:
  std::unique_ptr<vexmag::AbstractMatrix<T>> subset;
  vex::IndexList<unsigned long> combined;
  SvmData<T>* source;
  vex::IndexList<unsigned long> positiveRows;
  vex::IndexList<unsigned long> negativeRows;
  unsigned long positiveCount;
  unsigned long negativeCount;
  // Where the model records the pair's solution: the definition that made
  // the pair, and the pair's place in it.
  MulticlassDefinition<T>* definition;
  unsigned long index;
  bool recorded = false;

  MulticlassData(SvmData<T>& source, const SvmLabelPair<T>& pair, unsigned long* positive, unsigned long positiveCount,
                 unsigned long* negative, unsigned long negativeCount, MulticlassDefinition<T>& definition,
                 unsigned long index);

  vexmag::AbstractMatrix<T>& x() const override { return *subset; }
  T y(unsigned long i) const override { return i < positiveCount ? T(1) : T(-1); }
  int binaryLabel(unsigned long i) const override { return i < positiveCount ? 1 : -1; }
  // Deletes the subset matrix outright: afterwards x() is absent.
  void release() override;
};

// Rows grouped by label: labels ascending, rows ascending within a label.
template <typename T>
class SvmLabelClassifier {
public:
  const SvmData<T>* data;
  std::unique_ptr<vex::IndexList<unsigned long>> sortedRows;
  std::set<T> labels;
  std::map<T, unsigned long> starts;
  std::map<T, unsigned long> counts;

  explicit SvmLabelClassifier(const SvmData<T>& data);
  SvmLabelClassifier(const SvmLabelClassifier&) = delete;
  SvmLabelClassifier& operator=(const SvmLabelClassifier&) = delete;
  virtual ~SvmLabelClassifier() {}

  // First of the label's row numbers; counts[label] of them follow.
  unsigned long* seek(T label);
};

// The pairs of one-vs-one training and their solutions. A pair's data set
// lives only for its solve; what the model needs of it is kept here in the
// order the pairs were made: its rho and the alphas of its rows (the first
// label's, then the second's), k - 1 alphas per row in all.
template <typename T>
class MulticlassDefinition {
public:
  SvmData<T>* data;
  SvmLabelClassifier<T> classifier;
  std::vector<T> rhos;
  std::vector<unsigned long> offsets;  // of each pair's alphas
  std::vector<T> alphas;

  explicit MulticlassDefinition(SvmData<T>& data);
  MulticlassDefinition(const MulticlassDefinition&) = delete;
  MulticlassDefinition& operator=(const MulticlassDefinition&) = delete;
  virtual ~MulticlassDefinition() {}

  // The data of the pair, with a place for its solution.
  std::unique_ptr<MulticlassData<T>> createData(const SvmLabelPair<T>& pair);
  // The two steps of createData: the place of the pair's solution (its
  // index), then its data, which threads may make side by side for pairs
  // that have their places.
  unsigned long place(const SvmLabelPair<T>& pair);
  std::unique_ptr<MulticlassData<T>> dataOf(const SvmLabelPair<T>& pair, unsigned long index);
  unsigned long pairCount() const { return offsets.size(); }
  // The pair's solution; only its first record counts.
  void record(MulticlassData<T>& pair, const HostVector<T>& alpha, T rho);
  // Alphas of pair p: those of its first label's rows, then its second's.
  const T* pairAlphas(unsigned long p) const { return alphas.data() + offsets[p]; }
};

}  // namespace vexsvm
