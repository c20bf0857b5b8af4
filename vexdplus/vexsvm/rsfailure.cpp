#include "vexsvm/rsfailure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vexsvm/rsfilewriter.h"
#include "vexsvm/rssolver.h"

namespace vexsvm {

namespace {

// In a regression the labels enter every gradient, and the solver divides
// differences of gradients by curvatures that may be small: labels of huge
// magnitude overflow it where no kernel value does. The label of largest
// magnitude is named when it outweighs what the kernel values and C add to
// the gradients (up to l x C x the largest kernel value) and epsilon.
template <typename T>
void refuseHugeLabels(const AbstractSvmSolver<T>& solver, const std::vector<T>& diagonal, unsigned long rows) {
  const SmoKernel<T>& kernel = solver.kernel;
  const SvmData<T>* data = solver.problem;
  if (data == nullptr || rows == 0 || kernel.variables != 2 * rows) return;
  T largest = 0;
  unsigned long at = 0;
  for (unsigned long r = 0; r < rows; ++r) {
    if (std::fabs(data->y(r)) > largest) {
      largest = std::fabs(data->y(r));
      at = r;
    }
  }
  T kernelMax = 1;
  for (T d : diagonal) kernelMax = std::max(kernelMax, std::fabs(d));
  const T C = std::max(solver.positiveBound, solver.negativeBound);
  const T rest = std::fabs(solver.context->epsilon) + kernelMax * T(kernel.variables) * C;
  if (!(largest >= rest)) return;
  const vexmag::AbstractMatrix<T>& x = *kernel.matrix;
  const unsigned long row = (x.index.length() > at ? x.index.data[at] : at) + 1;
  vex::fault(
      "Failed to optimize the svm: the regression label %s of row %lu is too large for double precision arithmetic; "
      "scale the labels.",
      RealText(data->y(at)).c_str(), row);
}

}  // namespace

// Kernel values that overflow (a sample value too large to square, a high
// polynomial degree, a huge gamma or coef0), NaN sample values or huge
// regression labels turn gradients infinite or NaN; no step can be taken
// from them. The message names the first training row whose kernel value
// with itself is not finite, or the label, and why.
template <typename T>
[[noreturn]] void failedToOptimize(const AbstractSvmSolver<T>& solver) {
  const SmoKernel<T>& kernel = solver.kernel;
  const vexmag::AbstractMatrix<T>& x = *kernel.matrix;
  const unsigned long rows = std::min(kernel.rows, (unsigned long)x.norms.length());
  std::vector<T> diagonal(rows);
  if (rows != 0) {
    __vexSafeCall(cudaMemcpy(diagonal.data(), kernel.diagonal.data, rows * sizeof(T), cudaMemcpyDeviceToHost), __FILE__,
                  __LINE__);
  }
  char text[320];
  for (unsigned long r = 0; r < rows; ++r) {
    const unsigned long row = (x.index.length() > r ? x.index.data[r] : r) + 1;
    if (!std::isfinite(x.norms.get(r))) {
      std::snprintf(text, sizeof text,
                    "Failed to optimize the svm: row %lu of the training data holds a value that is not a number or "
                    "too large to square in double precision (above about 1e154); scale the data.",
                    row);
      throw vex::AppException(text);
    }
    if (kernel.kernel != SVM_KERNEL_RADIAL && !std::isfinite(diagonal[r])) {
      std::snprintf(text, sizeof text,
                    "Failed to optimize the svm: the kernel value of row %lu of the training data with itself "
                    "overflows double precision; gamma, coef0 or degree is too large for these data.",
                    row);
      throw vex::AppException(text);
    }
  }
  refuseHugeLabels(solver, diagonal, rows);
  throw vex::AppException(
      "Failed to optimize the svm: kernel values overflow double precision; gamma, coef0 or degree is too large for "
      "these data.");
}

template <typename T>
void requireFinite(const HostVector<T>& G, const AbstractSvmSolver<T>& solver) {
  for (unsigned long t = 0; t < G.length(); ++t) {
    if (!std::isfinite(G.get(t))) failedToOptimize(solver);
  }
}

template <typename T>
T finiteGap(T m, T M, const AbstractSvmSolver<T>& solver) {
  const T gap = m - M;
  if (!std::isfinite(gap)) failedToOptimize(solver);
  return gap;
}

template void failedToOptimize<double>(const AbstractSvmSolver<double>&);
template void requireFinite<double>(const HostVector<double>&, const AbstractSvmSolver<double>&);
template double finiteGap<double>(double, double, const AbstractSvmSolver<double>&);

}  // namespace vexsvm
