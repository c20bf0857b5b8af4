/*
 * Turns SVM type and kernel names into codes and categories, and checks and completes one
 * request's parameter record. configure records the codes and their names. initialize must come
 * after it: it rejects a missing type or kernel and invalid parameters, derives the category,
 * creates the BLAS and sparse contexts if they are missing, and picks one of them as
 * activeContext.
 */
#include "vexsvm/rscontext.h"

#include <cmath>

#include "vexsvm/rscore.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vexsvm {

char2 YS_POSITIVE = make_char2(0, 1);
char2 YS_NEGATIVE = make_char2(0, -1);

namespace {

// The position of each name is its code: codeOf returns the index, and configure indexes by the
// code after bounding it by SVM_NU_REGRESSION.
const char* const SVM_TYPE_NAMES[] = {"smo-C-classification", "smo-nu-classification", "smo-one-class",
                                      "smo-epsilon-regression", "smo-nu-regression"};
const char* const SVM_KERNEL_NAMES[] = {"linear", "polynomial", "radial", "sigmoid"};

// A linear search that returns the first matching index, or none when no name matches.
template <size_t N>
int codeOf(const char* const (&names)[N], const std::string& name, int none) {
  for (size_t k = 0; k < N; ++k) {
    if (name == names[k]) return (int)k;
  }
  return none;
}

}  // namespace

int svmTypeCode(const std::string& name) { return codeOf(SVM_TYPE_NAMES, name, SVM_TYPE_NONE); }

int kernelCode(const std::string& name) { return codeOf(SVM_KERNEL_NAMES, name, SVM_KERNEL_NONE); }

int categoryOf(int svmType) {
  switch (svmType) {
    case SVM_C_CLASSIFICATION:
    case SVM_NU_CLASSIFICATION:
      return SVM_CLASSIFICATION;
    case SVM_ONE_CLASS:
      return SVM_ONE_CLASS_CATEGORY;
    case SVM_EPSILON_REGRESSION:
    case SVM_NU_REGRESSION:
      return SVM_REGRESSION;
    default:
      return SVM_CATEGORY_NONE;
  }
}

template <typename T>
SvmContext<T>::~SvmContext() {
  // activeContext points into blasContext or sparseContext, which are destroyed with this record.
  activeContext = nullptr;
}

template <typename T>
void SvmContext<T>::configure(int type, int kernel) {
  // The unsigned cast turns a negative code into a large one, so this single comparison rejects
  // both -1 and codes past the last name.
  if ((unsigned int)type <= SVM_NU_REGRESSION) {
    svmTypeName = SVM_TYPE_NAMES[type];
    svmType = type;
  } else {
    // svmTypeName is not cleared here, so a name from an earlier call stays.
    svmType = SVM_TYPE_NONE;
  }
  if ((unsigned int)kernel <= SVM_KERNEL_SIGMOID) {
    kernelName = SVM_KERNEL_NAMES[kernel];
    kernelType = kernel;
  } else {
    kernelType = SVM_KERNEL_NONE;
  }
}

// The checks are written as "not valid" so that a NaN fails them like any
// other invalid value.
template <typename T>
void SvmContext<T>::initialize(bool training) {
  vex::checkArithmeticSupport();
  if (svmType == SVM_TYPE_NONE) throw vex::AppException("Unsupported SVM type");
  if (kernelType == SVM_KERNEL_NONE) throw vex::AppException("Unsupported kernel type");
  // An infinite gamma or degree turns kernel values into NaN or infinity.
  if (!(gamma >= 0) || !(degree >= 0) || std::isinf(gamma) || std::isinf(degree)) {
    throw vex::AppException("Invalid gamma or degree parameters");
  }
  if (training) {
    if (!(epsilon >= 0)) throw vex::AppException("Invalid epsilon parameter");
    if (!(C > 0) || !(eps > 0)) throw vex::AppException("Invalid C or eps parameters");
    if (!(nu > 0) || !(nu <= 1)) throw vex::AppException("Invalid nu parameter");
    // A class weight scales C into that class's bound: a negative or infinite
    // one leaves an empty or unbounded box.
    for (const auto& w : weights) {
      if (!(w.second >= 0) || std::isinf(w.second)) throw vex::AppException("Invalid C or eps parameters");
    }
  }

  category = categoryOf(svmType);
  // Contexts are created only when missing, so a second initialize keeps the ones already made.
  if (blasContext == nullptr) {
    blasContext.reset(vexlas::createBlasContext());
  }
  if (sparseContext == nullptr) {
    sparseContext.reset(vexlas::createSparseContext());
  }
  // Chosen only once: changing sparse after the first initialize does not switch the active
  // context.
  if (activeContext == nullptr) {
    activeContext = sparse ? static_cast<vexlas::LasContext*>(sparseContext.get())
                           : static_cast<vexlas::LasContext*>(blasContext.get());
  }
}

template <typename T>
void SvmContext<T>::addClassWeight(T label, T weight) {
  // A NaN key would break the ordering std::map relies on, since every comparison with NaN is
  // false.
  if (std::isnan(label) || std::isnan(weight)) throw vex::AppException("Invalid C or eps parameters");
  weights.insert(std::make_pair(label, weight));
}

template class SvmContext<double>;

}  // namespace vexsvm
