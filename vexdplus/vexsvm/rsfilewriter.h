// Writer of the SVM engine's model files and data lines.
#pragma once

#include <cuda_runtime.h>

#include <string>

#include "vexsvm/rsfileheader.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsmodelcheck.h"
#include "inc/vexfile.h"

namespace vexsvm {

// Text of a real number that reads back as the same double: the fewest
// significant digits that do, laid out as %g lays out at least 15 digits,
// so whole numbers up to 15 digits stay whole ("1000000", not "1e+06") and
// short values keep their %g form ("0.5", "1e-05"). Both zeros are "0";
// infinities and NaN are written as %g writes them.
class RealText {
public:
  explicit RealText(double v);
  const char* c_str() const { return text; }

private:
  char text[32];
};

template <typename T>
class UserFileWriter : public AbstractFileBase<T> {
public:
  vex::CTextFile file;
  std::string path;

  UserFileWriter(const std::string& path, unsigned long base);
  UserFileWriter(const UserFileWriter&) = delete;
  UserFileWriter& operator=(const UserFileWriter&) = delete;

  // Writes the whole model file. colIdx and rowPtr null: dense support
  // vectors, totalSV rows of features values. nrSV, labels, rho, probA and
  // probB may be null. Raises when the file cannot be written or closed.
  void write(const std::string& svmType, const std::string& kernelType, T degree, T gamma, T coef0, T* svValues,
             int* colIdx, int* rowPtr, unsigned long features, unsigned long totalSV, unsigned long nrClass, int* nrSV,
             T* labels, T* rho, T* coefficients, T sigma, T* probA, T* probB, double2 xscale, double2 yscale,
             double2* xbound, double2 ybound);
  // The same with the support vectors of a matrix, read a row at a time (a
  // trained model's read them where the training data hold them).
  void write(const std::string& svmType, const std::string& kernelType, T degree, T gamma, T coef0,
             const vexmag::AbstractMatrix<T>& sv, unsigned long nrClass, int* nrSV, T* labels, T* rho, T* coefficients,
             T sigma, T* probA, T* probB, double2 xscale, double2 yscale, double2* xbound, double2 ybound);
  void printData(T* values, unsigned long features, unsigned long rows, T* coefficients, unsigned long classes,
                 int* colIdx, int* rowPtr);
  void printArray(const std::string& key, T* values, unsigned long n);
  void print(const std::string& key, const double2& pair);
  // Opens the file when it is not open yet (printData callers): from then
  // on the place is taken, but the file keeps what it held until close().
  void open();
  // Puts everything written in the file's place; a failure raises and
  // leaves the file as it was. A writer destroyed without it changes nothing.
  void close();

private:
  using Row = typename vexmag::AbstractMatrix<T>::Row;

  void emit(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Refuses a model that would not predict or read back.
  void checkModel(const ModelArrays<T>& model) const;
  // The model file of model, its support vectors' lines given by lines().
  template <typename Lines>
  void writeModel(const std::string& svmType, const std::string& kernelType, T degree, ModelArrays<T> model,
                  Lines lines);
  // rows data lines, each of the next coefficients (lead of them a row)
  // and the entries of rowOf(r) that are not 0, whatever the layout.
  template <typename RowOf>
  void printRows(unsigned long rows, const T* coefficients, unsigned long lead, RowOf rowOf);
};

}  // namespace vexsvm
