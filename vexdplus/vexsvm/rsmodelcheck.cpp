#include "vexsvm/rsmodelcheck.h"

#include <climits>
#include <cmath>

#include "vexsvm/rsenums.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsscale.h"
#include "inc/vexexcept.h"

namespace vexsvm {

namespace {

template <typename T>
bool finite(const T* v, unsigned long n) {
  for (unsigned long i = 0; v != nullptr && i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// A scaling range that is written (its bounds differ) has its lower bound
// below its upper bound and bounds of min <= max.
std::string rangeFault(double2 range, const double2* bounds, unsigned long n, bool labels) {
  if (range.x == range.y) return "";
  bool finiteAll = finitePairs(range, range);
  for (unsigned long j = 0; j < n; ++j) finiteAll = finiteAll && finitePairs(bounds[j], bounds[j]);
  if (!finiteAll) return "a scaling range or bound is not a finite number";
  if (range.y < range.x) {
    return vex::format("its %s scaling range has its lower bound above its upper bound", labels ? "label" : "feature");
  }
  for (unsigned long j = 0; j < n; ++j) {
    if (!(bounds[j].y < bounds[j].x)) continue;
    if (labels) return "its label bounds have their minimum above their maximum";
    return vex::format("the scaling bounds of feature %lu have their minimum above their maximum", j);
  }
  return "";
}

}  // namespace

template <typename T>
std::string ModelArrays<T>::fault() const {
  if (!std::isfinite(gamma) || !std::isfinite(coef0)) return "a kernel parameter is not a finite number";
  const bool classes = labels != nullptr || nrSV != nullptr;
  if (!classes && nrClass != 2) return vex::format("a one-class or regression model has 2 classes, not %lu", nrClass);
  // A model file without support-vector lines is no model to read.
  if (totalSV == 0) return "it has no support vectors";
  if (nrSV != nullptr) {
    unsigned long sum = 0;
    for (unsigned long c = 0; c < nrClass; ++c) {
      if (nrSV[c] < 0) return "a class size (NrSV) is negative";
      sum += (unsigned long)nrSV[c];
    }
    if (sum != totalSV) {
      return vex::format("its class sizes (NrSV) add up to %lu, not to its %lu support vectors", sum, totalSV);
    }
  }
  if (!finite(labels, nrClass)) return "a label is not a finite number";
  for (unsigned long c = 0; labels != nullptr && c < nrClass; ++c) {
    const T l = labels[c];
    if (!(l == std::floor(l) && l >= INT_MIN && l <= INT_MAX)) {
      return vex::format("a label is not a whole number from %d to %d", INT_MIN, INT_MAX);
    }
    // Three classes or more are voted for in ascending label order.
    if (nrClass > 2 && c > 0 && !(labels[c - 1] < l)) {
      return vex::format("the labels of its %lu classes are not in ascending order", nrClass);
    }
  }
  const unsigned long pairs = nrClass * (nrClass - 1) / 2;
  if (!finite(rho, pairs)) return "a rho value is not a finite number";
  if (!finite(coefficients, totalSV * (nrClass - 1))) return "a support vector coefficient is not a finite number";
  bool finiteValues = rowPtr != nullptr || finite(svValues, totalSV * features);
  if (rowPtr != nullptr && colIdx != nullptr) vexmag::checkSparseArrays(colIdx, rowPtr, features, totalSV);
  for (unsigned long r = 0; rowPtr != nullptr && svValues != nullptr && r < totalSV; ++r) {
    for (int e = rowPtr[r]; e < rowPtr[r + 1]; ++e) finiteValues = finiteValues && std::isfinite(svValues[e]);
  }
  if (!finiteValues) return "a support vector value is not a finite number";
  if (!std::isfinite(sigma) || !finite(probA, pairs) || !finite(probB, pairs)) {
    return "a probability parameter is not a finite number";
  }
  // Without bounds the model file would hold an X-scale line without its
  // bound lines.
  if (xscale.x != xscale.y && xbound == nullptr) return "its feature scaling range has no feature bounds";
  std::string fault = rangeFault(xscale, xbound, features, false);
  if (fault.empty()) fault = rangeFault(yscale, &ybound, 1, true);
  if (!fault.empty()) return fault;
  // The labels of the other types are no values on a scale: mapped back
  // from one, they would come out as other numbers.
  if (yscale.x != yscale.y && category != SVM_REGRESSION && category != SVM_CATEGORY_NONE) {
    return "only a regression model has a label scaling range (yScale)";
  }
  return "";
}

template struct ModelArrays<double>;

}  // namespace vexsvm
