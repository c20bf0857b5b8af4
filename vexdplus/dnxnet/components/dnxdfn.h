// Dense functions over sequences: the element-wise product, broadcasting a
// vector into the rows or columns of a matrix or sequence, and row sums. The
// last two are matrix products with a vector of ones kept here.
#pragma once

#include "dnxnet/common/dnxstructs.h"
#include "inc/vexlas.h"

namespace dnxnet {

template <typename T>
class DNXDfnUtil {
public:
  explicit DNXDfnUtil(vexlas::BlasContext* blas);
  virtual ~DNXDfnUtil() {}
  DNXDfnUtil(const DNXDfnUtil&) = delete;
  DNXDfnUtil& operator=(const DNXDfnUtil&) = delete;

  // dst = a (.) b over whole buffers (one shape; dst may be a or b); padding 0.
  static void hadamardProduct(const DSequence<T>& dst, SCType dstSc, const DSequence<T>& a, SCType aSc,
                              const DSequence<T>& b, SCType bSc);
  // ones holds at least n elements, all 1.
  void initMultBuffer(size_t n);
  // Every row of M = v^T (v has M.cols elements).
  void replicateRow(const vexlas::DenseMatrix<T>& M, const vex::DeviceVector<T>& v);
  // Element (r, c, t) of S = v[t * batch + c].
  void replicateRow(const DSequence<T>& S, const vex::DeviceVector<T>& v, SCType sc);
  // Every column of M = v (v has M.rows elements).
  void replicateCol(const vexlas::DenseMatrix<T>& M, const vex::DeviceVector<T>& v);
  // Every column of every frame of S = v (v has S.features elements).
  void replicateCol(const DSequence<T>& S, const vex::DeviceVector<T>& v, SCType sc);
  // out = alpha (row sums of M) + beta out.
  void findRowSum(const vex::DeviceVector<T>& out, const vexlas::DenseMatrix<T>& M, T alpha, T beta);
  // out = alpha (row sums over all columns of all frames) + (accumulate ? out : 0).
  void findRowSum(const vex::DeviceVector<T>& out, const DSequence<T>& S, T alpha, bool accumulate, SCType sc);
  // out += row sums over all columns of all frames.
  void findRowSum(const vex::DeviceVector<T>& out, const DSequence<T>& S, SCType sc) {
    findRowSum(out, S, T(1), true, sc);
  }

  vexlas::BlasContext* blas;  // not owned
  vex::DeviceVector<T> ones;
};

}  // namespace dnxnet
