#include "vexgp/gpchol2.h"

#include <algorithm>
#include <cstring>

#include "inc/vexargs.h"
#include "inc/vexexcept.h"

#define VEX_SRC_GPCHOL2 "vexdplus/vexgp/gpchol2.cpp"

namespace vexgp {

template <typename T>
void GPChol2<T>::toDevice(vex::HostMatrix<T>& A, size_t r, size_t c, size_t rows, size_t cols, T* dst) {
  const T* src = A.data.data + r + c * A.rows;
  vexlas::safeBlasCall(cublasSetMatrix((int)rows, (int)cols, sizeof(T), src, (int)A.rows, dst, (int)rows),
                       VEX_SRC_GPCHOL2, __LINE__);
}

template <typename T>
void GPChol2<T>::toHost(vex::HostMatrix<T>& A, size_t r, size_t c, size_t rows, size_t cols, const T* src) {
  T* dst = A.data.data + r + c * A.rows;
  vexlas::safeBlasCall(cublasGetMatrix((int)rows, (int)cols, sizeof(T), src, (int)rows, dst, (int)A.rows),
                       VEX_SRC_GPCHOL2, __LINE__);
}

template <typename T>
void GPChol2<T>::find(vex::HostMatrix<T>& A) {
  const size_t n = A.rows;
  if (A.cols != n) throw vex::AppException("Mimatched row and column dimensions");
  if (A.data.length() == 0) throw vex::AppException("Empty input data");
  if (n > PANEL) {
    // k (n - k) never exceeds floor((n + 1) / 2)^2: no later step reallocates.
    const size_t half = (n + 1) / 2;
    dpanel.alloc(n * PANEL);
    dupper.alloc(half * half);
  }
  for (size_t k = 0; k < n; k += PANEL) {
    const size_t b = std::min(PANEL, n - k), e = k + b;
    updateRightStrip(A, k, b);
    try {
      llt.find(b, A.data.data + k + k * n, n);
    } catch (const vexsimd::PivotFault& e) {
      // The row in the whole matrix, counted from 1 as R counts it.
      vex::fault("The pivot of Cholesky decomposition is %s at row %lu.", vex::valueText(e.pivot).c_str(),
                 (unsigned long)(k + e.row + 1));
    }
    if (e < n) {
      const size_t r = n - e;
      dpanel.alloc(b * (n - k));
      toDevice(A, k, k, b, b, dpanel.data);
      toDevice(A, k, e, b, r, dpanel.data + b * b);
      vexlas::DenseMatrix<T> u11(context, dpanel.data, b, b, b);
      u11.trsm(CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, CUBLAS_DIAG_NON_UNIT, (int)r, T(1),
               dpanel.data + b * b, (int)b);
      toHost(A, k, e, b, r, dpanel.data + b * b);
      // Between panels: one strip update is at most 128 n^2 multiply-adds.
      vex::checkUserInterrupt();
    }
  }
  for (size_t j = 0; j + 1 < n; ++j) std::memset(A.data.data + j + 1 + j * n, 0, (n - j - 1) * sizeof(T));
}

template <typename T>
void GPChol2<T>::updateRightStrip(vex::HostMatrix<T>& A, size_t k, size_t b) {
  if (k == 0) return;
  const size_t n = A.rows;
  const bool last = k + b >= n;
  dpanel.alloc(last ? (k + b) * b : b * n);
  vexlas::DenseMatrix<T> P(context, dpanel.data, k, b, k);
  T* S = dpanel.data + k * b;
  if (!last) {
    dupper.alloc(k * (n - k));
    toDevice(A, 0, k, k, b, dpanel.data);
    toDevice(A, 0, k, k, n - k, dupper.data);
    toDevice(A, k, k, b, n - k, S);
    P.gemm_a(CUBLAS_OP_T, CUBLAS_OP_N, (int)(n - k), T(-1), dupper.data, (int)k, T(1), S, (int)b);
    toHost(A, k, k, b, n - k, S);
  } else {
    toDevice(A, 0, k, k, b, dpanel.data);
    toDevice(A, k, k, b, b, S);
    P.syrk(CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, T(-1), T(1), S, (int)b);
    toHost(A, k, k, b, b, S);
  }
}

template class GPChol2<double>;

}  // namespace vexgp
