// Measures kernels on the host platform against plain C++ on the same
// number of threads, and prints the ratios:
//   element-wise kernel over 2^24 floats   vs an OpenMP loop
//   32-thread block reduction with barriers vs an OpenMP reduction
//   launch of an empty kernel
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <cuda_runtime.h>
#include <cudahost/control.h>
#include <cudahost/launch.h>

#include "bench_timing.h"

namespace {

using bench::bestOf;

__global__ void axpyKernel(float a, const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

// Each block of 32 threads reduces 1024 consecutive values: 32 per thread,
// then a tree over shared memory with a barrier per level.
__global__ void blockReduceKernel(const double* x, double* partial, int n) {
  __shared__ double s[32];
  unsigned t = threadIdx.x;
  int base = blockIdx.x * 1024;
  double v = 0;
  for (int k = 0; k < 32; ++k) {
    int i = base + k * 32 + int(t);
    if (i < n) v += x[i];
  }
  s[t] = v;
  __syncthreads();
  for (unsigned w = 16; w > 0; w /= 2) {
    if (t < w) s[t] += s[t + w];
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = s[0];
}

__global__ void emptyKernel() {}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_cudahost: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

// Optional argument: the number of workers (default: all hardware threads).
int main(int argc, char** argv) {
  if (argc > 1) cudahost::setWorkerCount(static_cast<unsigned>(std::atoi(argv[1])));
  const unsigned workers = cudahost::workerCount();
  omp_set_num_threads(static_cast<int>(workers));
  std::printf("workers: %u (OpenMP threads: %u)\n", workers, workers);
  const int n = 1 << 24;
  const int runs = 7;

  // Element-wise.
  {
    std::vector<float> hx(n, 1.0f);
    float *x = nullptr, *y = nullptr;
    check(cudaMalloc(&x, n * sizeof(float)) == cudaSuccess && cudaMalloc(&y, n * sizeof(float)) == cudaSuccess,
          "allocation failed");
    cudaMemcpy(x, hx.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemset(y, 0, n * sizeof(float));
    std::vector<float> px(n, 1.0f), py(n, 0.0f);
    float* pxp = px.data();
    float* pyp = py.data();
    double kernel = bestOf(runs, [&] { CUDAHOST_LAUNCH(axpyKernel, (n + 255) / 256, 256)(0.5f, x, y, n); });
    double plain = bestOf(runs, [&] {
#pragma omp parallel for schedule(static)
      for (int i = 0; i < n; ++i) pyp[i] = 0.5f * pxp[i] + pyp[i];
    });
    float last = 0;
    cudaMemcpy(&last, y + n - 1, sizeof last, cudaMemcpyDeviceToHost);
    check(last == py[n - 1], "element-wise results differ");
    std::printf("element-wise 2^24 floats: kernel %.2f ms, plain loop %.2f ms, ratio %.2f (goal <= 1.3)\n",
                kernel * 1e3, plain * 1e3, kernel / plain);
    cudaFree(x);
    cudaFree(y);
  }

  // Barrier-heavy reduction.
  {
    std::vector<double> hx(n);
    for (int i = 0; i < n; ++i) hx[i] = (i % 7) * 0.5;
    const int blocks = (n + 1023) / 1024;
    double *x = nullptr, *partial = nullptr;
    check(cudaMalloc(&x, n * sizeof(double)) == cudaSuccess &&
              cudaMalloc(&partial, blocks * sizeof(double)) == cudaSuccess,
          "allocation failed");
    cudaMemcpy(x, hx.data(), n * sizeof(double), cudaMemcpyHostToDevice);
    const double* hxp = hx.data();
    double plainSum = 0;
    double kernel = bestOf(runs, [&] { CUDAHOST_LAUNCH(blockReduceKernel, blocks, 32)(x, partial, n); });
    double plain = bestOf(runs, [&] {
      double s = 0;
#pragma omp parallel for reduction(+ : s) schedule(static)
      for (int i = 0; i < n; ++i) s += hxp[i];
      plainSum = s;
    });
    std::vector<double> hp(blocks);
    cudaMemcpy(hp.data(), partial, blocks * sizeof(double), cudaMemcpyDeviceToHost);
    double kernelSum = 0;
    for (double v : hp) kernelSum += v;
    check(kernelSum == plainSum, "reduction results differ");
    std::printf(
        "block reduction 2^24 doubles, %d blocks of 32 threads, 6 barriers each: kernel %.2f ms, plain "
        "reduction %.2f ms, ratio %.2f (goal <= 10)\n",
        blocks, kernel * 1e3, plain * 1e3, kernel / plain);
    cudaFree(x);
    cudaFree(partial);
  }

  // Launch overhead.
  {
    const int launches = 20000;
    double one = bestOf(3, [&] {
      for (int i = 0; i < launches; ++i) CUDAHOST_LAUNCH(emptyKernel, 1, 1)();
    });
    double all = bestOf(3, [&] {
      for (int i = 0; i < launches; ++i) CUDAHOST_LAUNCH(emptyKernel, workers, 32)();
    });
    std::printf("empty launch: 1 block of 1 thread %.2f us, %u blocks of 32 threads %.2f us (goal < 20)\n",
                one / launches * 1e6, workers, all / launches * 1e6);
  }
  return 0;
}
