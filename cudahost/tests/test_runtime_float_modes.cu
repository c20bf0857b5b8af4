// Work on the pool runs under the floating-point modes of the thread that
// launched it: with flush-to-zero and denormals-are-zero set there, every
// worker flushes subnormal results and operands, in host tasks and in the
// kernels they launch; the next caller without them computes subnormals on
// the very workers that flushed them before. x86 only (MXCSR); nothing to
// test on a GPU, whose handling of subnormals is its own.
#include <gtest/gtest.h>

#include "launch_compat.h"

#if !defined(VEX_BACKEND_CUDA) && (defined(__x86_64__) || defined(__i386__))
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <cudahost/control.h>
#include <cudahost/tasks.h>

namespace {

constexpr unsigned kFlush = 0x8040;  // flush-to-zero, denormals-are-zero
constexpr float kTiny = 1e-40f;      // subnormal

// out[0]: a product that would be subnormal; out[1]: a subnormal operand
// scaled into the normal range.
__global__ void subnormalKernel(const float* in, float* out) {
  out[0] = in[0] * in[1];
  out[1] = in[2] * in[3];
}

struct Seen {
  float product = -1, scaled = -1;              // computed on the task's thread
  float kernelProduct = -1, kernelScaled = -1;  // by a kernel it launched
  std::thread::id thread;
};

// Runs as many tasks as workers, each waiting until all have started, so
// that every worker takes one; returns what each computed.
std::vector<Seen> runOnEveryWorker(unsigned workers) {
  std::vector<Seen> seen(workers);
  std::atomic<unsigned> started{0};
  cudahost::forEachTask(workers, [&](uint64_t i) {
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    volatile float a = 1e-30f, b = 1e-10f, tiny = kTiny, scale = 1048576.0f;
    seen[i].product = a * b;
    seen[i].scaled = tiny * scale;
    float *in = nullptr, *out = nullptr;
    const float host[4] = {1e-30f, 1e-10f, kTiny, 1048576.0f};
    cudaMalloc(&in, sizeof host);
    cudaMalloc(&out, 2 * sizeof(float));
    cudaMemcpy(in, host, sizeof host, cudaMemcpyHostToDevice);
    TEST_LAUNCH(subnormalKernel, 1, 1)(in, out);
    cudaMemcpy(&seen[i].kernelProduct, out, sizeof(float), cudaMemcpyDeviceToHost);
    cudaMemcpy(&seen[i].kernelScaled, out + 1, sizeof(float), cudaMemcpyDeviceToHost);
    cudaFree(in);
    cudaFree(out);
    seen[i].thread = std::this_thread::get_id();
  });
  return seen;
}

TEST(FloatModes, WorkersTakeTheLaunchingThreadsModes) {
  const unsigned workers = 4;
  cudahost::setWorkerCount(workers);
  const unsigned mine = _mm_getcsr();
  for (const bool flush : {true, false, true, false}) {
    _mm_setcsr(flush ? (mine | kFlush) : (mine & ~kFlush));
    const std::vector<Seen> seen = runOnEveryWorker(workers);
    _mm_setcsr(mine);
    std::set<std::thread::id> threads;
    for (const Seen& s : seen) {
      threads.insert(s.thread);
      if (flush) {
        EXPECT_EQ(0.0f, s.product);
        EXPECT_EQ(0.0f, s.scaled);
        EXPECT_EQ(0.0f, s.kernelProduct);
        EXPECT_EQ(0.0f, s.kernelScaled);
      } else {
        EXPECT_EQ(1e-30f * 1e-10f, s.product);  // folded by the compiler, never flushed
        EXPECT_EQ(kTiny * 1048576.0f, s.scaled);
        EXPECT_EQ(s.product, s.kernelProduct);
        EXPECT_EQ(s.scaled, s.kernelScaled);
      }
    }
    EXPECT_EQ(workers, threads.size()) << "every worker took a task";
  }
  cudahost::setWorkerCount(0);
}

}  // namespace
#endif
