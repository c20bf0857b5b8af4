// Sample matrices of the SVM engine: the rows of a data set (or the support
// vectors of a model), dense (rsdense.h) or compressed sparse rows
// (rssparse.h), with the squared norm of every row. Host arrays are as a
// rule views of the caller's arrays, and a subset of rows (a class pair,
// a fold, a model's support vectors) reads them where its parent holds
// them: data are held once. Device copies are made on first use and
// dropped by release(). This header is the interface the kernel rows, the
// solver and the predictor read.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "vexsvm/rscore.h"
#include "vexsvm/rsvector.h"

namespace vexlas {
class LasContext;
}  // namespace vexlas

namespace vexmag {

// Rejects CSR arrays that would make kernel values wrong or read outside
// the arrays: decreasing or negative row pointers, column indexes outside
// [0, features), a column stored twice in one row.
void checkSparseArrays(const int* colIdx, const int* rowPtr, unsigned long features, unsigned long rows);

// Whether rows x features values held dense (8 bytes each) take no more
// memory than nnz of them held as compressed rows (8 bytes a value, 4 of
// column, 4 a row): from about two thirds of the cells stored.
bool denseTakesLess(unsigned long rows, unsigned long features, unsigned long nnz);

// Of each column of a matrix, its non-zero values: how many, their sum in
// row order, and the least and the largest of them (0 for a column of
// none).
template <typename T>
struct NonZeros {
  std::vector<unsigned long> count;
  std::vector<T> sum;
  std::vector<T> low;
  std::vector<T> high;

  explicit NonZeros(unsigned long features)
      : count(features, 0), sum(features, T(0)), low(features, T(0)), high(features, T(0)) {}
  void add(unsigned long j, T v) {
    if (v == 0) return;
    if (count[j]++ == 0) {
      low[j] = high[j] = v;
    } else {
      low[j] = std::min(low[j], v);
      high[j] = std::max(high[j], v);
    }
    sum[j] += v;
  }
};

template <typename T>
class AbstractMatrix {
public:
  unsigned long features;
  unsigned long rows;
  // Root row number of every row of a subset; empty for caller data.
  vex::IndexList<unsigned long> index;
  // Sum of the squares of every row's values.
  vexsvm::HostVector<T> norms;
  // Columns kept apart (see shifted): farCount columns of a value per row,
  // one column after the other (so that a product reads the values of
  // consecutive rows together). The products and the norms are those of
  // the other columns; the radial kernel adds the squared differences in
  // these (lessFarDistances).
  unsigned long farCount = 0;
  std::vector<T> far;
  T& farValue(unsigned long row, unsigned long column) { return far[column * this->rows + row]; }

  // Dense or CSR by the kind of context; null for a null or unknown context.
  // CSR arrays are checked before use: row pointers must not decrease and
  // column indexes must lie in [0, features), at most once per row.
  static AbstractMatrix* create(T* values, int* colIdx, int* rowPtr, unsigned long features, unsigned long rows,
                                vexlas::LasContext* context);

  AbstractMatrix(unsigned long features, unsigned long rows);
  // A subset: root row numbers and norms come from the parent.
  AbstractMatrix(unsigned long features, unsigned long rows, const vex::IndexList<unsigned long>& parentIndex,
                 const vexsvm::HostVector<T>& parentNorms, const vex::IndexList<unsigned long>& subset);
  AbstractMatrix(const AbstractMatrix&) = delete;
  AbstractMatrix& operator=(const AbstractMatrix&) = delete;
  virtual ~AbstractMatrix() {}

  // A row as stored: count values, in columns 0 .. count - 1 (dense) or in
  // the given columns (compressed).
  struct Row {
    const T* values;
    const int* columns;
    unsigned long count;
  };

  // The stored arrays; null for a subset, whose rows lie in its parent's.
  virtual T* ra() const { return nullptr; }
  virtual int* ja() const { return nullptr; }
  virtual int* csr() const { return nullptr; }
  virtual unsigned long nnz() const = 0;
  virtual Row row(unsigned long r) const = 0;
  // One row per list entry, in list order: a subset that reads them in the
  // arrays where this matrix reads them, which must outlive it (this
  // matrix itself need not).
  virtual AbstractMatrix* create(const vex::IndexList<unsigned long>& list) const = 0;
  // Scaled copy by the feature rule, of every feature of the rows and of the
  // bounds (scaledFeatures); preScale and applyScale count and write those.
  virtual AbstractMatrix* create(const double2& range, const vexsvm::HostVector<double2>& bounds) const = 0;
  // Row into dst (features elements).
  virtual void sctr(const vexsvm::HostVector<T>& dst, unsigned long row, bool clear) const = 0;
  virtual void measure(const vexsvm::HostVector<double2>& bounds) const = 0;
  virtual unsigned long preScale(const double2& range, const vexsvm::HostVector<double2>& bounds) const = 0;
  virtual void applyScale(T* values, int* colIdx, int* rowPtr, const double2& range,
                          const vexsvm::HostVector<double2>& bounds) const = 0;
  // y[i] = <row i, row `row`> for every row i (device memory).
  virtual void innerProduct(const vex::DeviceVector<T>& y, unsigned long row) = 0;
  // C = X B: B holds n dense vectors of features elements, C is rows x n with
  // leading dimension ldc (both device memory). Each product sums over the
  // row's features in order, as innerProduct does, in every layout.
  virtual void transProduct(const vex::DeviceVector<T>& B, const vex::DeviceVector<T>& C, unsigned long ldc,
                            unsigned long n) = 0;
  // Rows first .. first + count - 1 as dense device columns; owned by the
  // matrix, valid until the next call, release() or destruction.
  virtual vex::DeviceVector<T>* denseVector(unsigned long first, unsigned long count) = 0;
  // C = X X' for rows first .. first + count - 1 of X: the inner products of
  // every row with each of them, into count columns of C (leading dimension
  // ldc, device memory).
  virtual void selfProduct(unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                           unsigned long ldc) = 0;
  // Whether selfProduct gives each inner product bit for bit as
  // innerProduct does (the same sum in the same order).
  virtual bool selfProductIsRowwise() const { return false; }
  // selfProduct of every row.
  virtual void wholeSelfProduct(const vex::DeviceVector<T>& C, unsigned long ldc) {
    selfProduct(0, this->rows, C, ldc);
  }
  // Frees every device-side part; they are re-created on next use.
  virtual void release() = 0;
  // Of every column, its non-zero values (a stored 0 counts as a 0, so
  // the same rows held dense or compressed tally alike).
  virtual NonZeros<T> nonZeros() const = 0;
  // Of every column, the largest squared distance of its values from its
  // centre value (of centre, 0 past its end; a value a CSR row does not
  // store is 0).
  virtual std::vector<T> columnReach(const std::vector<T>& centre) const = 0;
  // A copy with centre subtracted from every row, of max(features,
  // centre.size()) features (a value past either end reads as 0). It keeps
  // the root row numbers. A CSR row gains an entry for each column of a
  // non-zero centre value that it does not store, before its first stored
  // column past it (a row in column order stays so). The columns of apart
  // (ascending, below the copy's features) are kept apart, as they stand:
  // 0 in the copy's rows (left out of CSR rows) and added to its far
  // columns, after those of this matrix.
  virtual AbstractMatrix* shifted(const std::vector<T>& centre, const std::vector<unsigned long>& apart) const = 0;
  // The largest squared norm of the rows of shifted(centre, {}), summed as
  // that copy sums it, or the first that is not finite, without the copy.
  virtual T largestShiftedNorm(const std::vector<T>& centre) const = 0;
  // hi[r] + lo[r] = <row r, v> over the first v.size() features, for every
  // row: each product exact, their sum carried in twice the working
  // precision.
  virtual void dotRows(const std::vector<T>& v, T* hi, T* lo) const = 0;
  // C[r * ldc + j] less half the squared distance of the far columns of row
  // first + r of rows and row j of this matrix, for every row j and r <
  // count (device memory): products that, with the norms, give squared
  // distances whose far part is formed from its differences. rows has the
  // same far columns (a matrix made the same way).
  void lessFarDistances(T* C, unsigned long ldc, AbstractMatrix& rows, unsigned long first, unsigned long count);

protected:
  // The far columns where the device reads them, made on first use.
  const T* farOnDevice();
  // Subsets and shifted copies: the far columns of row source[r] (all of
  // them for a copy) become row r's.
  void keepFar(const AbstractMatrix& source, const unsigned long* sourceRows, unsigned long added);
  std::unique_ptr<vex::DeviceVector<T>> farDevice;
};

// Working store of measure: feature index -> (min, max).
template <typename T>
class Multibound {
public:
  std::map<unsigned long, double2> bounds;
  virtual ~Multibound() {}
};

}  // namespace vexmag
