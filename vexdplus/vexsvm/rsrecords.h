// Plain records exchanged between the SMO solver on the host and its device
// kernels, and the result of one solve.
#pragma once

#include <cuda_runtime.h>

namespace vexsvm {

// Selection result of one block (or of the whole grid after the last-block
// fold): the largest v over the I_up candidates and the smallest v over the
// I_low candidates. The index of m lives in a parallel array.
template <typename T>
struct SmoUpperBeta {
  T m;
  T M;
};

// Second-index result: the best objective decrease and its variable.
template <typename T>
struct SmoLowerBeta {
  T value;
  unsigned int index;
};

// Changes of the two multipliers of the working pair, i first.
template <typename T>
struct SmoDelta {
  T di;
  T dj;
};

// What the SMO kernels read of one solve, passed by value to every launch:
// each solve owns its buffers and counters, so that independent solves can
// run side by side.
template <typename T>
struct SmoView {
  const char2* status;    // x the shrink flag, y the sign, per variable
  T* alpha;               // multipliers (the second-index kernel updates the pair)
  const T* gradient;      // G per variable
  const T* diagonal;      // kernel diagonal per data row (radial: squared norms)
  unsigned long rows;     // data rows N; variable t >= N stands for row t - N
  T Cp;                   // bound of variables of sign +1
  T Cn;                   // bound of variables of sign -1
  unsigned int* tickets;  // last-block counters: [0] selection, [1] second index
};

// Kernel function parameters as the kernels use them: gamma negated for the
// radial kernel, the degree as given (the kernels truncate it).
template <typename T>
struct SmoKernelParams {
  T gamma;
  T coef0;
  T degree;
  const T* norms;  // squared norms (radial) or diagonal per data row
};

// One slot of the kernel-row cache.
struct MRUEntry {
  unsigned long stamp;
  unsigned long row;
};

// One selection result as the host sees it.
template <typename T>
struct SmoInterWx {
  unsigned int index;
  T m;
  T M;
};

// The working pair and the device pointers of its kernel rows.
template <typename T>
struct SmoWorkingSet {
  unsigned int i;
  unsigned int j;
  T* Qi;
  T* Qj;
};

// Result of one SMO solve.
template <typename T>
struct SvmSummary {
  T rho;
  T obj;
  T alphaSum;
  T r;
  unsigned long nSV;
  unsigned long nBSV;
};

}  // namespace vexsvm
