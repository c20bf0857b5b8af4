// Dense sample matrices: the rows as they are, one after the other (row-major),
// the layout the kernel rows read and that callers hand over (R's samples
// row after row, a data file read dense).
#pragma once

#include <memory>
#include <vector>

#include "vexsvm/rsmatrix.h"

namespace vexlas {
class BlasContext;
}  // namespace vexlas

namespace vexmag {

template <typename T>
class DenseMatrix : public AbstractMatrix<T> {
public:
  // Row-major: row r holds elements r * features .. r * features + features
  // - 1; a subset's row r those from starts[r] on, in its parent's values.
  std::unique_ptr<vexsvm::HostVector<T>> values;
  std::vector<unsigned long> starts;  // empty: the rows in order
  vexlas::BlasContext* context;

  // values: a view of caller memory or an owned vector.
  DenseMatrix(std::unique_ptr<vexsvm::HostVector<T>> values, unsigned long features, unsigned long rows,
              vexlas::BlasContext* context);
  // A subset of parent's rows, read in parent's values.
  DenseMatrix(const DenseMatrix& parent, const vex::IndexList<unsigned long>& list);
  ~DenseMatrix() override;

  T* ra() const override { return starts.empty() ? values->data : nullptr; }
  unsigned long nnz() const override { return this->rows * this->features; }
  typename AbstractMatrix<T>::Row row(unsigned long r) const override { return {rowAt(r), nullptr, this->features}; }
  const T* rowAt(unsigned long r) const { return values->data + (starts.empty() ? r * this->features : starts[r]); }
  AbstractMatrix<T>* create(const vex::IndexList<unsigned long>& list) const override;
  AbstractMatrix<T>* create(const double2& range, const vexsvm::HostVector<double2>& bounds) const override;
  void sctr(const vexsvm::HostVector<T>& dst, unsigned long row, bool clear) const override;
  void measure(const vexsvm::HostVector<double2>& bounds) const override;
  unsigned long preScale(const double2& range, const vexsvm::HostVector<double2>& bounds) const override;
  void applyScale(T* values, int* colIdx, int* rowPtr, const double2& range,
                  const vexsvm::HostVector<double2>& bounds) const override;
  void innerProduct(const vex::DeviceVector<T>& y, unsigned long row) override;
  void transProduct(const vex::DeviceVector<T>& B, const vex::DeviceVector<T>& C, unsigned long ldc,
                    unsigned long n) override;
  vex::DeviceVector<T>* denseVector(unsigned long first, unsigned long count) override;
  void selfProduct(unsigned long first, unsigned long count, const vex::DeviceVector<T>& C, unsigned long ldc) override;
  // Both sum a row's products over the features in order from zero.
  bool selfProductIsRowwise() const override { return true; }
  void release() override;
  NonZeros<T> nonZeros() const override;
  std::vector<T> columnReach(const std::vector<T>& centre) const override;
  AbstractMatrix<T>* shifted(const std::vector<T>& centre, const std::vector<unsigned long>& apart) const override;
  T largestShiftedNorm(const std::vector<T>& centre) const override;
  void dotRows(const std::vector<T>& v, T* hi, T* lo) const override;

private:
  // The rows where the device reads them, made on first use and dropped
  // by release().
  struct Device;
  std::unique_ptr<Device> device;

  Device& onDevice();
  void computeNorms();
};

}  // namespace vexmag
