// Compressed sparse row (CSR) sample matrices: each row's stored entries
// (value and column), with the products of the kernel rows in a packed
// column space.
#pragma once

#include <memory>
#include <vector>

#include "vexsvm/rsmatrix.h"

namespace vexlas {
template <typename T>
class SparseContext;
template <typename T>
class SparseMatrix;
}  // namespace vexlas

namespace vexmag {

template <typename T>
class SparseMatrix : public AbstractMatrix<T> {
public:
  std::unique_ptr<vexsvm::HostVector<T>> values;
  std::unique_ptr<vexsvm::HostVector<int>> columns;
  std::unique_ptr<vexsvm::HostVector<int>> rowPointers;
  vexlas::SparseContext<T>* context;
  // Dense image of one row on the host (features elements), sized on first
  // use: only scaling and denseVector need it.
  mutable vexsvm::HostVector<T> workRow;
  // The products of the matrix with itself (kernel rows) run in a packed
  // column space: the columns that hold an entry, renumbered in order. Their
  // dense rows then follow the entries, not the largest feature index, and
  // the products are the same (the renumbering keeps every row's order).
  // Where every column up to the largest holds an entry the numbers are the
  // columns themselves, and packedColumns stays empty (packedAt).
  vexsvm::HostVector<int> packedColumns;
  unsigned long packedFeatures = 0;
  std::vector<int> packedSpace;  // the stored columns in order: packed column k is packedSpace[k]
  // Every row stores every packed column, in order: the values are the rows
  // of a dense matrix of packedFeatures columns (dense data given as
  // compressed rows), whose kernel rows the dense product computes from
  // them as they stand. Known with the packing.
  bool fullRows = false;

  // The three vectors: views of caller memory or owned vectors.
  SparseMatrix(std::unique_ptr<vexsvm::HostVector<T>> values, std::unique_ptr<vexsvm::HostVector<int>> columns,
               std::unique_ptr<vexsvm::HostVector<int>> rowPointers, unsigned long features, unsigned long rows,
               vexlas::SparseContext<T>* context);
  SparseMatrix(const SparseMatrix& parent, const vex::IndexList<unsigned long>& list);
  ~SparseMatrix() override;

  T* ra() const override { return values->data; }
  int* ja() const override { return columns->data; }
  int* csr() const override { return rowPointers->data; }
  unsigned long nnz() const override { return values->length(); }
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
  // Both sum a row's stored products in order from zero.
  bool selfProductIsRowwise() const override { return true; }
  // Of a matrix of few entries in one kernel that looks every entry's
  // column up in the other row: the library's product cost more than a tiny
  // problem's arithmetic.
  void wholeSelfProduct(const vex::DeviceVector<T>& C, unsigned long ldc) override;
  void release() override;
  std::vector<T> columnMeans() const override;
  std::vector<T> columnReach(const std::vector<T>& centre) const override;
  AbstractMatrix<T>* shifted(const std::vector<T>& centre, const std::vector<unsigned long>& apart) const override;
  void dotRows(const std::vector<T>& v, T* out) const override;
  // C = X S' for rows first .. first + count - 1 of samples (count columns of
  // C, leading dimension ldc), in this matrix's packed column space: a
  // sample's entries in columns that no row here stores add nothing and are
  // left out, so memory follows the entries of both sides, not the largest
  // feature index of either.
  void crossProduct(SparseMatrix& samples, unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                    unsigned long ldc);

private:
  // Device copies of the arrays, the library's matrices over the stored and
  // the packed columns, and work buffers: made on first use, dropped
  // together by release().
  struct Device;
  std::unique_ptr<Device> device;

  Device& onDevice();
  vexlas::SparseMatrix<T>& raw();
  vexlas::SparseMatrix<T>& packed();
  // The packed column of every stored entry.
  const int* packedAt() const;
  bool storesFullRows() const;
  const int* deviceColumns();
  // crossProduct by the lookup kernel, when both sides hold few entries;
  // false (nothing done) otherwise.
  bool lookUpProduct(SparseMatrix& other, unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                     unsigned long ldc);
  const vexsvm::HostVector<T>& rowBuffer() const;
  // count dense rows from first into denseRows, width columns each, entry k
  // going to column column(k) (left out when negative), through the host row
  // dense (width elements).
  template <typename Column>
  void fillDenseRows(unsigned long first, unsigned long count, unsigned long width, Column column, T* dense);
  void computeNorms();
};

}  // namespace vexmag
