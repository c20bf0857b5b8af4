// Compressed sparse row (CSR) sample matrices: each row's stored entries
// (value and column), with the products of the kernel rows in a packed
// column space.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsrecords.h"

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
  // The products of the matrix with itself (kernel rows) take rows as dense
  // images, width elements each: their columns as they stand, up to the
  // largest stored, or where the stored columns spread over more than twice
  // as many, a packed column space: the stored columns renumbered in
  // order. Memory then follows the entries, not the largest feature index,
  // and the products are the same (the renumbering keeps every row's
  // order). A subset shares the packing of the matrix whose rows it reads.
  struct Packing {
    std::vector<int> space;  // the stored columns in order: packed column k is space[k]
    // The packed column of every stored entry (4 bytes each); empty where
    // the images take the columns as they stand.
    vexsvm::HostVector<int> columns{vex::MEM_HOST};
    unsigned long width = 0;
  };

  // A subset's three vectors view the arrays of the matrix that holds its
  // rows: its row r is their row rowsAt[r].
  std::unique_ptr<vexsvm::HostVector<T>> values;
  std::unique_ptr<vexsvm::HostVector<int>> columns;
  std::unique_ptr<vexsvm::HostVector<int>> rowPointers;
  std::vector<unsigned long> rowsAt;  // empty: the rows in order
  vexlas::SparseContext<T>* context;
  // Dense image of one row on the host (features elements), sized on first
  // use: only scaling needs it.
  mutable vexsvm::HostVector<T> workRow;

  // The three vectors: views of caller memory or owned vectors.
  SparseMatrix(std::unique_ptr<vexsvm::HostVector<T>> values, std::unique_ptr<vexsvm::HostVector<int>> columns,
               std::unique_ptr<vexsvm::HostVector<int>> rowPointers, unsigned long features, unsigned long rows,
               vexlas::SparseContext<T>* context);
  // A subset of parent's rows, read in parent's arrays.
  SparseMatrix(const SparseMatrix& parent, const vex::IndexList<unsigned long>& list);
  ~SparseMatrix() override;

  T* ra() const override { return rowsAt.empty() ? values->data : nullptr; }
  int* ja() const override { return rowsAt.empty() ? columns->data : nullptr; }
  int* csr() const override { return rowsAt.empty() ? rowPointers->data : nullptr; }
  unsigned long nnz() const override { return entries; }
  typename AbstractMatrix<T>::Row row(unsigned long r) const override {
    const int b = begin(r);
    return {values->data + b, columns->data + b, (unsigned long)(end(r) - b)};
  }
  // Row r's entries: positions begin(r) .. end(r) - 1 of the arrays.
  int begin(unsigned long r) const { return rowPointers->data[at(r)]; }
  int end(unsigned long r) const { return rowPointers->data[at(r) + 1]; }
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
  NonZeros<T> nonZeros() const override;
  std::vector<T> columnReach(const std::vector<T>& centre) const override;
  AbstractMatrix<T>* shifted(const std::vector<T>& centre, const std::vector<unsigned long>& apart) const override;
  T largestShiftedNorm(const std::vector<T>& centre) const override;
  void dotRows(const std::vector<T>& v, T* hi, T* lo) const override;
  // C = X S' for rows first .. first + count - 1 of samples (count columns of
  // C, leading dimension ldc), in this matrix's packed column space: a
  // sample's entries in columns that no row here stores add nothing and are
  // left out, so memory follows the entries of both sides, not the largest
  // feature index of either.
  void crossProduct(SparseMatrix& samples, unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                    unsigned long ldc);

private:
  unsigned long entries;  // stored values of the rows
  // Made once, by the first of the matrix and its subsets to need it.
  mutable std::shared_ptr<const Packing> packs;
  mutable std::once_flag packOnce;
  // Every row stores every stored column, in order: the values are the rows
  // of a dense matrix of packing().space.size() columns (dense data given
  // as compressed rows), whose kernel rows the dense product computes from
  // them as they stand. Known with the device parts.
  bool fullRows = false;

  // Device copies of the arrays (or the arrays in place), the library's
  // matrices over the stored and the packed columns, and work buffers: made
  // on first use, dropped together by release().
  struct Device;
  std::unique_ptr<Device> device;

  unsigned long at(unsigned long r) const { return rowsAt.empty() ? r : rowsAt[r]; }
  const std::shared_ptr<const Packing>& sharedPacking() const;
  const Packing& packing() const { return *sharedPacking(); }
  std::shared_ptr<const Packing> pack() const;
  // The column of every stored entry in the dense images.
  const int* packedAt() const;
  bool storesFullRows() const;
  Device& onDevice();
  vexlas::SparseMatrix<T>& raw();
  vexlas::SparseMatrix<T>& packed();
  const int* deviceColumns();
  const int* devicePackedColumns();
  // The rows as the product kernels read them, by their stored or packed
  // columns.
  vexsvm::SmoCsrRows<T> kernelRows(bool packedColumns);
  // C = X D' by the engine's kernel for rows the library cannot take (a
  // subset read in place), else by the library's product over the stored or
  // the packed columns.
  void denseProduct(bool packedColumns, const T* D, unsigned long ldd, unsigned long count, T* C, unsigned long ldc);
  // crossProduct by the lookup kernel, when both sides hold few entries;
  // false (nothing done) otherwise.
  bool lookUpProduct(SparseMatrix& other, unsigned long first, unsigned long count, const vex::DeviceVector<T>& C,
                     unsigned long ldc);
  const vexsvm::HostVector<T>& rowBuffer() const;
  // count dense rows from first, width columns each, entry k going to
  // column column(k) (left out when negative), where the device reads them:
  // written in place where it reads host memory, else copied row by row.
  // They stay until the next call or release().
  template <typename Column>
  vex::DeviceVector<T>* denseRows(unsigned long first, unsigned long count, unsigned long width, Column column);
  void computeNorms();
};

}  // namespace vexmag
