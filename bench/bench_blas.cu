// Measures the dense BLAS layer of the host platform next to kernel launches:
//   a loop shaped like one step of an SVM solver: two small kernels, a dgemv
//     of 10000 x 50, one more kernel; time per step
//   dgemm 2000^3 through the BLAS layer vs OpenBLAS called directly with its
//     own threading
//   the cost of switching OpenBLAS to one thread and back
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cudahost/control.h>
#include <cudahost/launch.h>

#include "bench_timing.h"

namespace {

using bench::bestOf;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_blas: %s\n", what);
    std::exit(1);
  }
}

// Stand-ins for the solver's kernels: a score per element, a strided
// arg-max with one thread per slice, and a gradient update from one kernel
// row.
__global__ void scoreKernel(const double* g, double* score, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) score[i] = g[i] * g[i];
}

__global__ void selectKernel(const double* score, double* best, int n) {
  const int slices = gridDim.x * blockDim.x;
  const int s = blockIdx.x * blockDim.x + threadIdx.x;
  double b = -1e300;
  for (int i = s; i < n; i += slices) b = score[i] > b ? score[i] : b;
  best[s] = b;
}

__global__ void updateKernel(double* g, const double* row, double delta, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) g[i] += delta * row[i];
}

void fill(std::vector<double>& v, unsigned seed) {
  for (size_t i = 0; i < v.size(); ++i) v[i] = double((i * 2654435761u + seed) % 1000) / 1000.0 - 0.5;
}

}  // namespace

// Optional argument: the number of workers (default: all hardware threads).
int main(int argc, char** argv) {
  if (argc > 1) cudahost::setWorkerCount(static_cast<unsigned>(std::atoi(argv[1])));
  std::printf("workers: %u, OpenBLAS threads: %d\n", cudahost::workerCount(), openblas_get_num_threads());
  cublasHandle_t h = nullptr;
  check(cublasCreate(&h) == CUBLAS_STATUS_SUCCESS, "no handle");

  // Solver-like step.
  {
    const int n = 10000, features = 50, steps = 2000, threads = 256;
    const int blocks = (n + threads - 1) / threads;
    std::vector<double> hx(size_t(n) * features), hg(n);
    fill(hx, 1);
    fill(hg, 2);
    double *x, *g, *rowv, *score, *best;
    check(cudaMalloc(&x, hx.size() * sizeof(double)) == cudaSuccess &&
              cudaMalloc(&g, n * sizeof(double)) == cudaSuccess &&
              cudaMalloc(&rowv, n * sizeof(double)) == cudaSuccess &&
              cudaMalloc(&score, n * sizeof(double)) == cudaSuccess &&
              cudaMalloc(&best, 64 * sizeof(double)) == cudaSuccess,
          "allocation failed");
    cudaMemcpy(x, hx.data(), hx.size() * sizeof(double), cudaMemcpyHostToDevice);
    cudaMemcpy(g, hg.data(), n * sizeof(double), cudaMemcpyHostToDevice);
    const double one = 1, zero = 0;
    const int slices = 64;
    const auto kernels = [&] {
      CUDAHOST_LAUNCH(scoreKernel, blocks, threads)(g, score, n);
      CUDAHOST_LAUNCH(selectKernel, slices / 32, 32)(score, best, n);
    };
    // One kernel row: the data times one of its own rows.
    const auto row = [&](int s) { cublasDgemv(h, CUBLAS_OP_N, n, features, &one, x, n, x + s % n, n, &zero, rowv, 1); };
    const double total = bestOf(3, [&] {
      for (int s = 0; s < steps; ++s) {
        kernels();
        row(s);
        CUDAHOST_LAUNCH(updateKernel, blocks, threads)(g, rowv, 1e-6, n);
      }
      cudaDeviceSynchronize();
    });
    const double kernelsOnly = bestOf(3, [&] {
      for (int s = 0; s < steps; ++s) {
        kernels();
        CUDAHOST_LAUNCH(updateKernel, blocks, threads)(g, rowv, 1e-6, n);
      }
    });
    const double gemvOnly = bestOf(3, [&] {
      for (int s = 0; s < steps; ++s) row(s);
    });
    std::printf("solver-like step (2 kernels + dgemv %d x %d + 1 kernel): %.3f ms per step, %.2f s for %d steps\n", n,
                features, total / steps * 1e3, total, steps);
    std::printf("  of which alone: the 3 kernels %.3f ms, the dgemv %.3f ms\n", kernelsOnly / steps * 1e3,
                gemvOnly / steps * 1e3);
    cudaFree(x);
    cudaFree(g);
    cudaFree(rowv);
    cudaFree(score);
    cudaFree(best);
  }

  // Large product.
  {
    const int n = 2000;
    std::vector<double> ha(size_t(n) * n), hb(size_t(n) * n), hc(size_t(n) * n, 0.0), ref(size_t(n) * n, 0.0);
    fill(ha, 3);
    fill(hb, 4);
    double *a, *b, *c;
    const size_t bytes = ha.size() * sizeof(double);
    check(cudaMalloc(&a, bytes) == cudaSuccess && cudaMalloc(&b, bytes) == cudaSuccess &&
              cudaMalloc(&c, bytes) == cudaSuccess,
          "allocation failed");
    cudaMemcpy(a, ha.data(), bytes, cudaMemcpyHostToDevice);
    cudaMemcpy(b, hb.data(), bytes, cudaMemcpyHostToDevice);
    const double one = 1, zero = 0;
    double layer = bestOf(3, [&] { cublasDgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, n, n, n, &one, a, n, b, n, &zero, c, n); });
    double direct = bestOf(3, [&] {
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, ha.data(), n, hb.data(), n, 0.0, ref.data(),
                  n);
    });
    cudaMemcpy(hc.data(), c, bytes, cudaMemcpyDeviceToHost);
    double worst = 0;
    for (size_t i = 0; i < hc.size(); ++i) worst = std::max(worst, std::abs(hc[i] - ref[i]));
    check(worst < 1e-9, "dgemm results differ");
    std::printf("dgemm %d^3: BLAS layer %.1f ms (%.1f GFLOP/s), OpenBLAS own threading %.1f ms (%.1f GFLOP/s)\n", n,
                layer * 1e3, 2e-9 * n * double(n) * n / layer, direct * 1e3, 2e-9 * n * double(n) * n / direct);
    cudaFree(a);
    cudaFree(b);
    cudaFree(c);
  }

  // Switching OpenBLAS's thread count for the duration of a call.
  {
    const int reps = 100000;
    const int saved = openblas_get_num_threads();
    double t = bestOf(3, [&] {
      for (int i = 0; i < reps; ++i) {
        openblas_set_num_threads(1);
        openblas_set_num_threads(saved);
      }
    });
    std::printf("OpenBLAS thread count set to 1 and back: %.1f ns\n", t / reps * 1e9);
  }
  cublasDestroy(h);
  return 0;
}
