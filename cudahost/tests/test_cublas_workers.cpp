// The routines that split a call into panels give the same result to the
// bit whatever the number of workers: the panels follow from the shape
// alone (OpenBLAS computes an element differently by its place in a panel).
#include <vector>

#include "test_cublas_support.h"

namespace {

using namespace blastest;

#ifndef VEX_BACKEND_CUDA
template <class T>
class CublasWorkers : public GuardedTest {};
TYPED_TEST_SUITE(CublasWorkers, Precisions);

// The output of run(handle) at pool widths 1, 2, 3, 4 and 7: all equal.
template <class T, class Run>
void expectSameAtEveryWidth(const char* what, Run run) {
  std::vector<std::vector<T>> results;
  for (const unsigned workers : {1u, 2u, 3u, 4u, 7u}) {
    PoolWidth pool(workers);
    BlasHandle h;
    results.push_back(run(h));
  }
  for (size_t w = 1; w < results.size(); ++w) EXPECT_TRUE(results[w] == results[0]) << what << ", width " << w;
}

TYPED_TEST(CublasWorkers, PanelsFollowTheShape) {
  using T = TypeParam;
  const T one = T(1), half = T(0.5);
  // Products split into column panels (n >= m) and into row panels.
  struct Shape {
    int m, n, k;
  };
  for (const Shape& s : {Shape{64, 784, 64}, Shape{300, 40, 200}}) {
    const HostMatrix<T> a(s.m, s.k, s.m, 1), b(s.k, s.n, s.k, 2);
    expectSameAtEveryWidth<T>("gemm", [&](BlasHandle& h) {
      DeviceArray<T> da(a.data), db(b.data), dc(size_t(s.m) * s.n);
      Routines<T>::gemm(h, CUBLAS_OP_N, CUBLAS_OP_N, s.m, s.n, s.k, &one, da.get(), s.m, db.get(), s.k, &half,
                        dc.get(), s.m);
      return dc.download();
    });
  }
  // Matrix-vector products split into rows (A x) and into columns (A^T x).
  const HostMatrix<T> a(700, 600, 700, 3), x(700, 1, 700, 4);
  for (const cublasOperation_t op : {CUBLAS_OP_N, CUBLAS_OP_T}) {
    expectSameAtEveryWidth<T>("gemv", [&](BlasHandle& h) {
      DeviceArray<T> da(a.data), dx(x.data), dy(700);
      Routines<T>::gemv(h, op, 700, 600, &one, da.get(), 700, dx.get(), 1, &half, dy.get(), 1);
      return dy.download();
    });
  }
  // Batches: 3 large products (run whole side by side on few workers, each
  // split on many) and 40 small ones.
  for (const Shape& s : {Shape{100, 120, 90}, Shape{20, 30, 25}}) {
    const int count = s.m == 100 ? 3 : 40;
    const HostMatrix<T> p(s.m, s.k * count, s.m, 5), q(s.k, s.n * count, s.k, 6);
    expectSameAtEveryWidth<T>("strided batches", [&](BlasHandle& h) {
      DeviceArray<T> dp(p.data), dq(q.data), dc(size_t(s.m) * s.n * count);
      Routines<T>::gemmStridedBatched(h, CUBLAS_OP_N, CUBLAS_OP_N, s.m, s.n, s.k, &one, dp.get(), s.m,
                                      (long long)s.m * s.k, dq.get(), s.k, (long long)s.k * s.n, &half, dc.get(), s.m,
                                      (long long)s.m * s.n, count);
      return dc.download();
    });
  }
  // A rank update and a triangular solve with many right-hand sides.
  const HostMatrix<T> c(400, 300, 400, 7);
  expectSameAtEveryWidth<T>("syrk", [&](BlasHandle& h) {
    DeviceArray<T> dc(c.data), dd(size_t(400) * 400);
    Routines<T>::syrk(h, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, 400, 300, &one, dc.get(), 400, &half, dd.get(), 400);
    return dd.download();
  });
  HostMatrix<T> l(300, 300, 300, 8);
  for (int i = 0; i < 300; ++i) l(i, i) += T(300);
  const HostMatrix<T> r(300, 500, 300, 9);
  expectSameAtEveryWidth<T>("trsm", [&](BlasHandle& h) {
    DeviceArray<T> dl(l.data), dr(r.data);
    Routines<T>::trsm(h, CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, CUBLAS_DIAG_NON_UNIT, 300, 500, &one,
                      dl.get(), 300, dr.get(), 300);
    return dr.download();
  });
}
#endif

}  // namespace
