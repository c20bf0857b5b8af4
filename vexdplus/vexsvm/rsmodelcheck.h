// The arrays of a model as R and the model files hold them, and the rules
// they keep to predict and to read back from a model file: saving and
// predicting refuse the same models.
#pragma once

#include <cuda_runtime.h>

#include <string>

#include "vexsvm/rsenums.h"

namespace vexsvm {

template <typename T>
struct ModelArrays {
  T gamma = 0;
  T coef0 = 0;
  // Support vectors: CSR rows when rowPtr is given, else totalSV rows of
  // features values.
  const T* svValues = nullptr;
  const int* colIdx = nullptr;
  const int* rowPtr = nullptr;
  unsigned long features = 0;
  unsigned long totalSV = 0;
  unsigned long nrClass = 2;
  // Class sizes and labels: null for the types without classes.
  const int* nrSV = nullptr;
  const T* labels = nullptr;
  const T* rho = nullptr;
  const T* coefficients = nullptr;
  T sigma = 0;
  const T* probA = nullptr;
  const T* probB = nullptr;
  double2 xscale = make_double2(0, 0);
  double2 yscale = make_double2(0, 0);
  const double2* xbound = nullptr;
  double2 ybound = make_double2(0, 0);
  // Category of the model's type; with SVM_CATEGORY_NONE (unknown) the rules
  // of the types are not applied.
  int category = SVM_CATEGORY_NONE;

  // What keeps the arrays from making a model that predicts and reads back
  // from its file, or "" when nothing does. CSR arrays that no sample
  // matrix takes raise the matrix's error.
  std::string fault() const;
};

}  // namespace vexsvm
