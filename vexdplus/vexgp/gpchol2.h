// Blocked Cholesky factorisation A = U^T U of a host matrix in panels of 128
// rows, shared between host and GPU: the host factorises each diagonal block,
// the GPU updates each panel's strip (one product with the finished rows
// above it) and solves the panel's block row.
#pragma once

#include <cstddef>

#include "inc/vexhostmatrix.h"
#include "inc/vexlas.h"
#include "inc/vexsimd.h"
#include "inc/vexvectors.h"

namespace vexgp {

template <typename T>
class GPChol2 {
public:
  static constexpr size_t PANEL = 128;

  explicit GPChol2(vexlas::BlasContext* context) : context(context), llt(true) {}
  virtual ~GPChol2() {}

  // Replaces the square matrix A (upper triangle read) by U, with the strict
  // lower triangle zeroed. Faults on a pivot that is not positive, naming its
  // row within the diagonal block being factorised. Polls for a user
  // interrupt between panels.
  void find(vex::HostMatrix<T>& A);
  // Subtracts the finished rows 0..k-1 from rows k..k+b-1, columns k..n-1.
  void updateRightStrip(vex::HostMatrix<T>& A, size_t k, size_t b);

  vex::DeviceVector<T> dpanel;
  vex::DeviceVector<T> dupper;
  vexlas::BlasContext* context;
  vexsimd::LLTPart<T> llt;

private:
  // Host block (rows x cols at (r, c) of A) to device memory with leading
  // dimension rows, and back.
  void toDevice(vex::HostMatrix<T>& A, size_t r, size_t c, size_t rows, size_t cols, T* dst);
  void toHost(vex::HostMatrix<T>& A, size_t r, size_t c, size_t rows, size_t cols, const T* src);
};

}  // namespace vexgp
