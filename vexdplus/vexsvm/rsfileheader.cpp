#include "vexsvm/rsfileheader.h"

#include <cstring>

#include "inc/vexexcept.h"

namespace vexsvm {

namespace {

const char* const FILE_KEYS[KEY_COUNT] = {
    "SvmType:", "KernelType:", "Degree:",  "Gamma:", "Coef0:", "Bias:",          "NrClass:",
    "TotalSV:", "Rho:",        "Labels:",  "NrSV:",  "Sigma:", "Probability_A:", "Probability_B:",
    "BaseIdx:", "X-scale:",    "Y-scale:", "  ",     "SV:"};

}  // namespace

int keyOf(const char* token) {
  for (int k = 0; k < KEY_COUNT; ++k) {
    if (std::strcmp(token, FILE_KEYS[k]) == 0) return k;
  }
  return -1;
}

template <typename T>
AbstractFileBase<T>::AbstractFileBase(unsigned long base) : base(base), keys(FILE_KEYS) {
  if (base > 1) throw vex::RuntimeException("The base index of a data matrix must be 0 or 1 only");
}

template class AbstractFileBase<double>;

}  // namespace vexsvm
