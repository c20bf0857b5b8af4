/*
 * Maps header tokens to the keys of the table, gives each key the kind and number of its values,
 * and decides by category and kernel which lines a model carries and which it cannot predict
 * without. keyOf turns a token into a key index; headerRule and valuesOf turn that index, with
 * NrClass, into the number of values the line holds. AbstractFileBase hands the same key table to
 * readers and writers and checks the index base.
 */
#include "vexsvm/rsfileheader.h"

#include <cstring>

#include "inc/vexexcept.h"
#include "vexsvm/rsenums.h"

namespace vexsvm {

namespace {

// Indexed by SVM_FILE_KEY: keyOf returns the position of a match, so the order here must follow
// the enum.
const char* const FILE_KEYS[KEY_COUNT] = {
    "SvmType:", "KernelType:", "Degree:",  "Gamma:", "Coef0:", "Bias:",          "NrClass:",
    "TotalSV:", "Rho:",        "Labels:",  "NrSV:",  "Sigma:", "Probability_A:", "Probability_B:",
    "BaseIdx:", "X-scale:",    "Y-scale:", "  ",     "SV:"};

// In key order. A header states each key once; the arrays' lengths follow
// NrClass, wherever its line stands.
const HeaderRule RULES[KEY_COUNT] = {
    {VALUE_TEXT, COUNT_ONE},       // SvmType:
    {VALUE_TEXT, COUNT_ONE},       // KernelType:
    {VALUE_COUNT, COUNT_ONE},      // Degree:
    {VALUE_REAL, COUNT_ONE},       // Gamma:
    {VALUE_REAL, COUNT_ONE},       // Coef0:
    {VALUE_ANY, COUNT_NONE},       // Bias:
    {VALUE_COUNT, COUNT_ONE},      // NrClass:
    {VALUE_COUNT, COUNT_ONE},      // TotalSV:
    {VALUE_REAL, COUNT_PAIRS},     // Rho:
    {VALUE_LABEL, COUNT_CLASSES},  // Labels:
    {VALUE_COUNT, COUNT_CLASSES},  // NrSV:
    {VALUE_REAL, COUNT_ONE},       // Sigma:
    {VALUE_REAL, COUNT_PAIRS},     // Probability_A:
    {VALUE_REAL, COUNT_PAIRS},     // Probability_B:
    {VALUE_COUNT, COUNT_ONE},      // BaseIdx:
    {VALUE_REAL, COUNT_TWO},       // X-scale: lower, upper
    {VALUE_REAL, COUNT_TWO},       // Y-scale: lower, upper
    {VALUE_REAL, COUNT_TWO},       // the label bound line: minimum, maximum
    {VALUE_NONE, COUNT_NONE},      // SV:
};

}  // namespace

// Only an exact match counts, colon included: "SvmType" without its colon gives -1.
int keyOf(const char* token) {
  for (int k = 0; k < KEY_COUNT; ++k) {
    if (std::strcmp(token, FILE_KEYS[k]) == 0) return k;
  }
  return -1;
}

// No range check: a key must lie from 0 to KEY_COUNT - 1, so the -1 of keyOf must be handled
// before this call.
const HeaderRule& headerRule(int key) { return RULES[key]; }

// COUNT_PAIRS: nrClass 4 gives 4 x 3 / 2 = 6 and nrClass 1 gives 0; nrClass 0 also gives 0, as 0
// times the wrapped nrClass - 1 is 0.
unsigned long valuesOf(HEADER_COUNT count, unsigned long nrClass) {
  switch (count) {
    case COUNT_ONE:
      return 1;
    case COUNT_TWO:
      return 2;
    case COUNT_CLASSES:
      return nrClass;
    case COUNT_PAIRS:
      return nrClass * (nrClass - 1) / 2;
    default:
      return 0;
  }
}

// Keys not listed, Rho among them, belong to every model; Gamma belongs to every kernel code
// except linear, SVM_KERNEL_NONE included.
bool keyBelongs(int key, int category, int kernel) {
  switch (key) {
    case KEY_DEGREE:
      return kernel == SVM_KERNEL_POLYNOMIAL;
    case KEY_COEF0:
      return kernel == SVM_KERNEL_POLYNOMIAL || kernel == SVM_KERNEL_SIGMOID;
    case KEY_GAMMA:
      return kernel != SVM_KERNEL_LINEAR;
    case KEY_LABELS:
    case KEY_NR_SV:
    case KEY_PROBABILITY_A:
    case KEY_PROBABILITY_B:
      return category == SVM_CLASSIFICATION;
    case KEY_SIGMA:
    case KEY_Y_SCALE:
      return category == SVM_REGRESSION;
    default:
      return true;
  }
}

// Example: a linear classification model needs Rho, Labels and NrSV but not Gamma; every other key
// is optional.
bool keyRequired(int key, int category, int kernel) {
  switch (key) {
    case KEY_DEGREE:
    case KEY_COEF0:
    case KEY_GAMMA:
    case KEY_LABELS:
    case KEY_NR_SV:
      return keyBelongs(key, category, kernel);
    case KEY_RHO:
      return true;
    default:
      return false;
  }
}

// keys points at the static table, which lives as long as the program.
template <typename T>
AbstractFileBase<T>::AbstractFileBase(unsigned long base) : base(base), keys(FILE_KEYS) {
  if (base > 1) throw vex::RuntimeException("The base index of a data matrix must be 0 or 1 only");
}

template class AbstractFileBase<double>;

}  // namespace vexsvm
