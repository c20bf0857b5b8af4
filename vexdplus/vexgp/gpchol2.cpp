#include "vexgp/gpchol2.h"

#include <algorithm>
#include <cstring>

#include "inc/vexargs.h"
#include "inc/vexexcept.h"

#define VEX_SRC_GPCHOL2 "vexdplus/vexgp/gpchol2.cpp"

namespace vexgp {

namespace {

// rows x cols elements from host to device memory and back, each side with
// its own leading dimension.
template <typename T>
void toDevice(const T* src, size_t lds, T* dst, size_t ldd, size_t rows, size_t cols) {
  vexlas::safeBlasCall(cublasSetMatrix((int)rows, (int)cols, sizeof(T), src, (int)lds, dst, (int)ldd), VEX_SRC_GPCHOL2,
                       __LINE__);
}

template <typename T>
void toHost(const T* src, size_t lds, T* dst, size_t ldd, size_t rows, size_t cols) {
  vexlas::safeBlasCall(cublasGetMatrix((int)rows, (int)cols, sizeof(T), src, (int)lds, dst, (int)ldd), VEX_SRC_GPCHOL2,
                       __LINE__);
}

}  // namespace

template <typename T>
void GPChol2<T>::factorDiagonal(vex::HostMatrix<T>& A, size_t k, size_t b) {
  try {
    llt.find(b, A.data.data + k + k * A.rows, A.rows);
  } catch (const vexsimd::PivotFault& e) {
    // The row in the whole matrix, counted from 1 as R counts it.
    vex::fault("The pivot of Cholesky decomposition is %s at row %lu.", vex::valueText(e.pivot).c_str(),
               (unsigned long)(k + e.row + 1));
  }
}

template <typename T>
void GPChol2<T>::find(vex::HostMatrix<T>& A) {
  const size_t n = A.rows;
  if (A.cols != n) throw vex::AppException("Mimatched row and column dimensions");
  if (A.data.length() == 0) throw vex::AppException("Empty input data");
  if (n <= PANEL) {
    factorDiagonal(A, 0, n);
  } else {
    dmatrix.alloc(n * n);
    // The upper triangle, a block of columns at a time: the lower triangle is
    // never read.
    for (size_t j = 0; j < n; j += PANEL)
      toDevice(A.data.data + j * n, n, dmatrix.data + j * n, n, std::min(n, j + PANEL), std::min(PANEL, n - j));
    for (size_t k0 = 0; k0 < n; k0 += BLOCK) {
      const size_t k1 = std::min(n, k0 + BLOCK);
      for (size_t k = k0; k < k1; k += PANEL) findPanel(A, k0, k, std::min(PANEL, n - k));
      if (k1 < n) {
        // The rest of the matrix less the block's rows of U, on the upper triangle.
        vexlas::DenseMatrix<T> X(context, dmatrix.data + k0 + k1 * n, k1 - k0, n - k1, n);
        X.syrk(CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, T(-1), T(1), dmatrix.data + k1 + k1 * n, (int)n);
      }
    }
  }
  for (size_t j = 0; j + 1 < n; ++j) std::memset(A.data.data + j + 1 + j * n, 0, (n - j - 1) * sizeof(T));
}

template <typename T>
void GPChol2<T>::findPanel(vex::HostMatrix<T>& A, size_t k0, size_t k, size_t b) {
  const size_t n = A.rows, e = k + b;
  T* panel = dmatrix.data + k + k * n;
  if (k > k0) {
    // Less the block's earlier panels: rows k0..k-1 of U, columns k..n-1.
    vexlas::DenseMatrix<T> P(context, dmatrix.data + k0 + k * n, k - k0, b, n);
    P.gemm_a(CUBLAS_OP_T, CUBLAS_OP_N, (int)(n - k), T(-1), dmatrix.data + k0 + k * n, (int)n, T(1), panel, (int)n);
  }
  T* diagonal = A.data.data + k + k * n;
  toHost(panel, n, diagonal, n, b, b);
  factorDiagonal(A, k, b);
  if (e == n) return;
  toDevice(diagonal, n, panel, n, b, b);
  vexlas::DenseMatrix<T> u11(context, panel, b, b, n);
  u11.trsm(CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, CUBLAS_DIAG_NON_UNIT, (int)(n - e), T(1),
           panel + b * n, (int)n);
  toHost(panel + b * n, n, diagonal + b * n, n, b, n - e);
  // Between panels: at most a panel's own work and, after a block's last
  // panel, the update of the rest of the matrix (rank 256).
  vex::checkUserInterrupt();
}

template class GPChol2<double>;

}  // namespace vexgp
