// Why a solve cannot go on: kernel values that overflow, sample values that
// are not numbers or are too large to square, and regression labels of huge
// magnitude make gradients that no step can be taken from. The messages
// name the training row or label at fault, and why.
#pragma once

#include "vexsvm/rsvector.h"

namespace vexsvm {

template <typename T>
class AbstractSvmSolver;

// Raises the message that names the first cause found in the solver's data.
template <typename T>
[[noreturn]] void failedToOptimize(const AbstractSvmSolver<T>& solver);

// Raises (failedToOptimize) unless every gradient is finite.
template <typename T>
void requireFinite(const HostVector<T>& G, const AbstractSvmSolver<T>& solver);

// The gap m - M of a selection with candidates on both sides; it is finite
// for every sound gradient, else the solve fails.
template <typename T>
T finiteGap(T m, T M, const AbstractSvmSolver<T>& solver);

}  // namespace vexsvm
