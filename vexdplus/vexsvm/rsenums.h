// Code tables of the SVM engine.
#pragma once

namespace vexsvm {

// SVM type codes; SVM_TYPE_NONE stands for any code outside 0 to 4.
enum SVM_TYPE : int {
  SVM_C_CLASSIFICATION = 0,
  SVM_NU_CLASSIFICATION = 1,
  SVM_ONE_CLASS = 2,
  SVM_EPSILON_REGRESSION = 3,
  SVM_NU_REGRESSION = 4,
  SVM_TYPE_NONE = 5
};

enum SVM_CATEGORY : int {
  SVM_CATEGORY_NONE = 0,
  SVM_CLASSIFICATION = 1,
  SVM_REGRESSION = 2,
  SVM_ONE_CLASS_CATEGORY = 3
};

}  // namespace vexsvm

// Global: the kernel templates are instantiated on it.
enum SVM_KERNEL : int {
  SVM_KERNEL_LINEAR = 0,
  SVM_KERNEL_POLYNOMIAL = 1,
  SVM_KERNEL_RADIAL = 2,
  SVM_KERNEL_SIGMOID = 3,
  SVM_KERNEL_NONE = 4
};
