// Blocked Cholesky factorisation A = U^T U of a host matrix, shared between
// host and GPU. The matrix is copied to the device once and factorised there
// in panels of 128 rows: the host factorises each panel's diagonal block, the
// GPU updates the panel and solves its block row, which then goes back to the
// host. Panels are grouped into blocks of BLOCK rows, and the rest of the
// matrix is updated once per block, so that most of the work is one large
// symmetric product per block.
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
  static constexpr size_t BLOCK = 256;

  explicit GPChol2(vexlas::BlasContext* context) : context(context), llt(true) {}
  virtual ~GPChol2() {}

  // Replaces the square matrix A (upper triangle read) by U, with the strict
  // lower triangle zeroed. Faults on a pivot that is not positive, naming its
  // row in A (from 1); the rows of the panels finished by then are U's. Polls
  // for a user interrupt between panels. A matrix of at most 128 rows is
  // factorised on the host alone.
  void find(vex::HostMatrix<T>& A);

  // A's upper triangle (n x n, leading dimension n), factorised in place:
  // the rows of the current block's finished panels hold U; the rows below
  // them hold A less the contribution of every finished block.
  vex::DeviceVector<T> dmatrix;
  vexlas::BlasContext* context;
  vexsimd::LLTPart<T> llt;

private:
  // Factorises the diagonal block of rows k..k+b-1 in A on the host.
  void factorDiagonal(vex::HostMatrix<T>& A, size_t k, size_t b);
  // The panel of rows k..k+b-1 of the block starting at row k0: updated by the
  // block's earlier panels, factorised, and its block row solved and copied
  // to A.
  void findPanel(vex::HostMatrix<T>& A, size_t k0, size_t k, size_t b);
};

}  // namespace vexgp
