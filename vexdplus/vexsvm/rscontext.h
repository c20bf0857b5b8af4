// Parameter record of one SVM request and the status constants of training
// variables.
#pragma once

#include <cuda_runtime.h>

#include <map>
#include <memory>
#include <string>

#include "inc/vexlas.h"
#include "inc/vexsparse.h"
#include "vexsvm/rsenums.h"

namespace vexsvm {

// Status of a training variable: x is the shrink flag (0 active), y the sign.
extern char2 YS_POSITIVE;
extern char2 YS_NEGATIVE;

// The code of an SVM type name ("smo-C-classification", ...) or kernel name
// ("linear", ...): SVM_TYPE_NONE or SVM_KERNEL_NONE for any other name.
int svmTypeCode(const std::string& name);
int kernelCode(const std::string& name);
// The category of an SVM type code; SVM_CATEGORY_NONE for SVM_TYPE_NONE.
int categoryOf(int svmType);

template <typename T>
class SvmContext {
public:
  std::string svmTypeName;
  std::string kernelName;
  int svmType = SVM_TYPE_NONE;
  int kernelType = SVM_KERNEL_NONE;
  int category = SVM_CATEGORY_NONE;
  T C;
  T eps;
  T epsilon;
  T nu;
  T coef0;
  T degree;
  T gamma;
  std::map<T, T> weights;
  vexlas::LasContext* activeContext = nullptr;  // one of the two below
  std::unique_ptr<vexlas::BlasContext> blasContext;
  std::unique_ptr<vexlas::SparseContext<T>> sparseContext;
  unsigned long maxIterations;  // steps of a solve at most; 0: the solver's default for its size
  unsigned long cacheSize;
  bool sparse;
  bool shrinking;

  SvmContext() = default;
  SvmContext(const SvmContext&) = delete;
  SvmContext& operator=(const SvmContext&) = delete;
  virtual ~SvmContext();

  // Names the SVM type and kernel; out-of-range codes are recorded as
  // SVM_TYPE_NONE / SVM_KERNEL_NONE and rejected by initialize.
  void configure(int type, int kernel);
  // Validates the record (training adds the checks of the training
  // parameters) and creates what is missing: category, contexts, limit.
  void initialize(bool training);
  // Adds a class weight; a label given twice keeps its first weight.
  void addClassWeight(T label, T weight);
};

}  // namespace vexsvm
