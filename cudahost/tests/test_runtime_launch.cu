// Kernel execution: coordinates, barriers, shared memory, cross-block
// reductions and launch configuration errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <vector>

#include "launch_compat.h"
#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>

#include <thread>

#include "address_space.h"
#endif

namespace {

template <class T>
struct DeviceBuffer {
  T* ptr = nullptr;
  size_t n;
  explicit DeviceBuffer(size_t count, const T* init = nullptr) : n(count) {
    EXPECT_EQ(cudaSuccess, cudaMalloc(&ptr, n * sizeof(T)));
    if (init)
      EXPECT_EQ(cudaSuccess, cudaMemcpy(ptr, init, n * sizeof(T), cudaMemcpyHostToDevice));
    else
      EXPECT_EQ(cudaSuccess, cudaMemset(ptr, 0, n * sizeof(T)));
  }
  ~DeviceBuffer() { cudaFree(ptr); }
  std::vector<T> get() const {
    std::vector<T> h(n);
    EXPECT_EQ(cudaSuccess, cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost));
    return h;
  }
};

// Writes the linear thread and block coordinates of every thread.
__global__ void coordinatesKernel(unsigned* out) {
  unsigned tid = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  unsigned bid = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  out[bid * threads + tid] = bid * 10000u + tid;
}

TEST(Launch, EveryThreadOfEveryBlockRunsOnceWithItsCoordinates) {
  struct Case {
    dim3 grid, block;
  };
  const Case cases[] = {{dim3(1), dim3(1)},
                        {dim3(7), dim3(33)},
                        {dim3(3, 2, 2), dim3(4, 3, 2)},
                        {dim3(2, 1, 3), dim3(1, 5, 1)},
                        {dim3(40), dim3(1024)}};
  for (const Case& c : cases) {
    size_t threads = size_t(c.block.x) * c.block.y * c.block.z;
    size_t blocks = size_t(c.grid.x) * c.grid.y * c.grid.z;
    DeviceBuffer<unsigned> out(threads * blocks);
    TEST_LAUNCH(coordinatesKernel, c.grid, c.block)(out.ptr);
    ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
    std::vector<unsigned> h = out.get();
    for (size_t b = 0; b < blocks; ++b)
      for (size_t t = 0; t < threads; ++t) ASSERT_EQ(b * 10000u + t, h[b * threads + t]) << b << " " << t;
  }
}

__global__ void axpyKernel(float a, const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

TEST(Launch, IntegerGridAndArgumentConversions) {
  const int n = 1000;
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) x[i] = float(i), y[i] = 1.0f;
  DeviceBuffer<float> dx(n, x.data()), dy(n, y.data());
  // A double scale and a size_t count convert to the kernel's parameter types.
  TEST_LAUNCH(axpyKernel, (n + 127) / 128, 128)(2.0, dx.ptr, dy.ptr, size_t(n));
  std::vector<float> h = dy.get();
  for (int i = 0; i < n; ++i) ASSERT_EQ(2.0f * i + 1.0f, h[i]);
  // Shared memory size and the default stream given explicitly.
  TEST_LAUNCH(axpyKernel, dim3((n + 255) / 256), dim3(256), 0, 0)(1.0f, dx.ptr, dy.ptr, n);
  h = dy.get();
  for (int i = 0; i < n; ++i) ASSERT_EQ(3.0f * i + 1.0f, h[i]);
}

// Tree reduction over static shared memory, one partial sum per block.
template <unsigned Block>
__global__ void blockSumKernel(const double* x, double* partial, int n) {
  __shared__ double s[Block];
  unsigned t = threadIdx.x;
  double v = 0;
  for (int i = blockIdx.x * Block + t; i < n; i += Block * gridDim.x) v += x[i];
  s[t] = v;
  __syncthreads();
  for (unsigned w = Block / 2; w > 0; w /= 2) {
    if (t < w) s[t] += s[t + w];
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = s[0];
}

template <unsigned Block>
void checkBlockSum(int n, int grid) {
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = i % 17 - 8;
  DeviceBuffer<double> dx(n, x.data()), partial(grid);
  auto k = blockSumKernel<Block>;
  TEST_LAUNCH(k, grid, Block)(dx.ptr, partial.ptr, n);
  std::vector<double> h = partial.get();
  for (int b = 0; b < grid; ++b) {
    double expect = 0;
    for (int i = b * Block; i < n; i += Block * grid)
      for (unsigned t = 0; t < Block && i + int(t) < n; ++t) expect += x[i + t];
    ASSERT_EQ(expect, h[b]) << "block " << b << " of " << grid << " with " << Block << " threads";
  }
}

TEST(Barriers, BlockReductions) {
  checkBlockSum<32>(1000, 5);
  checkBlockSum<256>(100000, 13);
  checkBlockSum<1024>(4097, 3);
  checkBlockSum<2>(3, 1);
}

// Threads past the end leave early; the others still meet at barriers.
__global__ void earlyExitKernel(const int* x, int* out, int n) {
  __shared__ int s[128];
  unsigned t = threadIdx.x;
  if (int(t) >= n) return;
  s[t] = x[t];
  __syncthreads();
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += s[i];
  __syncthreads();
  s[t] = sum;
  __syncthreads();
  out[t] = s[(t + 1) % n];
}

TEST(Barriers, ExitedThreadsNoLongerCount) {
  for (int n : {1, 5, 31, 33, 100, 128}) {
    std::vector<int> x(n);
    std::iota(x.begin(), x.end(), 1);
    DeviceBuffer<int> dx(n, x.data()), out(128);
    TEST_LAUNCH(earlyExitKernel, 1, 128)(dx.ptr, out.ptr, n);
    std::vector<int> h = out.get();
    for (int i = 0; i < n; ++i) ASSERT_EQ(n * (n + 1) / 2, h[i]) << n;
    for (int i = n; i < 128; ++i) ASSERT_EQ(0, h[i]);
  }
}

// Transposes a tile through shared memory: each thread reads back what
// another thread (different x, y and z) wrote before the barrier.
__global__ void tileTransposeKernel(int* out) {
  __shared__ int tile[2][4][8];
  unsigned x = threadIdx.x, y = threadIdx.y, z = threadIdx.z;
  tile[z][y][x] = int(blockIdx.x * 1000 + z * 100 + y * 10 + x);
  __syncthreads();
  unsigned linear = x + 8 * (y + 4 * z);
  unsigned rz = 1 - z, ry = 3 - y, rx = 7 - x;
  out[blockIdx.x * 64 + linear] = tile[rz][ry][rx];
}

TEST(Barriers, MultiDimensionalBlocks) {
  DeviceBuffer<int> out(3 * 64);
  TEST_LAUNCH(tileTransposeKernel, 3, dim3(8, 4, 2))(out.ptr);
  std::vector<int> h = out.get();
  for (int b = 0; b < 3; ++b)
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ(b * 1000 + (1 - z) * 100 + (3 - y) * 10 + (7 - x), h[b * 64 + x + 8 * (y + 4 * z)]);
}

// Counting, and- and or-votes across the block, with the barrier revisited
// several times so that each vote must see its own barrier's predicates.
__global__ void voteKernel(int* out, int threshold) {
  unsigned t = threadIdx.x;
  for (int round = 0; round < 3; ++round) {
    int limit = threshold + round;
    int c = __syncthreads_count(int(t) < limit);
    int a = __syncthreads_and(int(t) < limit);
    int o = __syncthreads_or(int(t) < limit);
    if (t == blockDim.x - 1) {
      out[3 * round] = c;
      out[3 * round + 1] = a;
      out[3 * round + 2] = o;
    }
  }
}

TEST(Barriers, Votes) {
  const int threads = 96;
  for (int threshold : {0, 1, 50, 94, 96}) {
    DeviceBuffer<int> out(9);
    TEST_LAUNCH(voteKernel, 2, threads)(out.ptr, threshold);
    std::vector<int> h = out.get();
    for (int round = 0; round < 3; ++round) {
      int limit = threshold + round, count = std::min(std::max(limit, 0), threads);
      EXPECT_EQ(count, h[3 * round]) << threshold << " " << round;
      EXPECT_EQ(count == threads, h[3 * round + 1] != 0) << threshold << " " << round;
      EXPECT_EQ(count > 0, h[3 * round + 2] != 0) << threshold << " " << round;
    }
  }
}

// Each warp exchanges values through shared memory with warp barriers only.
__global__ void warpRotateKernel(int* out) {
  __shared__ int s[64];
  unsigned t = threadIdx.x, lane = t % 32, base = t - lane;
  s[t] = int(t) * 3;
  __syncwarp();
  int v = s[base + (lane + 1) % 32];
  __syncwarp();
  s[t] = v;
  __syncwarp();
  out[t] = s[base + (lane + 1) % 32];
}

TEST(Barriers, WarpBarrier) {
  DeviceBuffer<int> out(64);
  TEST_LAUNCH(warpRotateKernel, 1, 64)(out.ptr);
  std::vector<int> h = out.get();
  for (unsigned t = 0; t < 64; ++t) ASSERT_EQ(int((t - t % 32) + (t % 32 + 2) % 32) * 3, h[t]);
}

// Dynamic shared memory sized at launch; reversed through the buffer.
__global__ void reverseKernel(const int* in, int* out) {
  TEST_DYNAMIC_SHARED(int, s);
  unsigned t = threadIdx.x, n = blockDim.x, off = blockIdx.x * n;
  s[t] = in[off + t];
  __syncthreads();
  out[off + t] = s[n - 1 - t];
}

TEST(SharedMemory, DynamicPerBlock) {
  for (unsigned block : {1u, 64u, 1000u}) {
    const unsigned grid = 9, n = grid * block;
    std::vector<int> in(n);
    std::iota(in.begin(), in.end(), 7);
    DeviceBuffer<int> din(n, in.data()), dout(n);
    TEST_LAUNCH(reverseKernel, grid, block, block * sizeof(int))(din.ptr, dout.ptr);
    std::vector<int> h = dout.get();
    for (unsigned b = 0; b < grid; ++b)
      for (unsigned t = 0; t < block; ++t) ASSERT_EQ(in[b * block + block - 1 - t], h[b * block + t]);
  }
}

// Static shared memory is per block: blocks running at the same time on
// different workers, or one after another on one worker, never see each
// other's values.
__global__ void staticSharedKernel(int* out) {
  __shared__ int tag;
  __shared__ int counts[4];
  if (threadIdx.x == 0) {
    tag = int(blockIdx.x);
    for (int i = 0; i < 4; ++i) counts[i] = 0;
  }
  __syncthreads();
  atomicAdd(&counts[threadIdx.x % 4], 1);
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = tag * 1000 + counts[0] + counts[1] + counts[2] + counts[3];
}

TEST(SharedMemory, StaticPerBlock) {
  const int grid = 200, block = 64;
  DeviceBuffer<int> out(grid);
  TEST_LAUNCH(staticSharedKernel, grid, block)(out.ptr);
  std::vector<int> h = out.get();
  for (int b = 0; b < grid; ++b) ASSERT_EQ(b * 1000 + block, h[b]);
}

// The last-block pattern: every block publishes a partial sum, fences,
// takes a ticket; the block that draws the last ticket adds the partials
// and resets the counter for the next launch.
__device__ unsigned int lastBlockTicket = 0;

__global__ void lastBlockSumKernel(const double* x, double* partial, double* total, int n) {
  __shared__ double s[64];
  __shared__ bool isLast;
  unsigned t = threadIdx.x;
  double v = 0;
  for (int i = blockIdx.x * 64 + t; i < n; i += 64 * gridDim.x) v += x[i];
  s[t] = v;
  __syncthreads();
  for (unsigned w = 32; w > 0; w /= 2) {
    if (t < w) s[t] += s[t + w];
    __syncthreads();
  }
  if (t == 0) {
    partial[blockIdx.x] = s[0];
    __threadfence();
    unsigned ticket = atomicInc(&lastBlockTicket, gridDim.x);
    isLast = ticket == gridDim.x - 1;
  }
  __syncthreads();
  if (isLast) {
    double a = 0;
    for (unsigned b = t; b < gridDim.x; b += 64) a += partial[b];
    s[t] = a;
    __syncthreads();
    for (unsigned w = 32; w > 0; w /= 2) {
      if (t < w) s[t] += s[t + w];
      __syncthreads();
    }
    if (t == 0) {
      *total = s[0];
      lastBlockTicket = 0;
    }
  }
}

TEST(Reductions, LastBlockFinishesWhateverTheGrid) {
  const int n = 200000;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = (i % 1000) * 0.25;  // sums are exact in double
  const double expect = std::accumulate(x.begin(), x.end(), 0.0);
  DeviceBuffer<double> dx(n, x.data()), partial(4096), total(1);
  for (int grid : {1, 2, 7, 64, 500, 4096}) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      ASSERT_EQ(cudaSuccess, cudaMemset(total.ptr, 0, sizeof(double)));
      TEST_LAUNCH(lastBlockSumKernel, grid, 64)(dx.ptr, partial.ptr, total.ptr, n);
      ASSERT_EQ(expect, total.get()[0]) << "grid " << grid;
      unsigned ticket = 1;
      ASSERT_EQ(cudaSuccess, cudaMemcpyFromSymbol(&ticket, lastBlockTicket, sizeof ticket));
      ASSERT_EQ(0u, ticket);
    }
  }
}

__global__ void noopKernel(int*) {}

TEST(Launch, ConfigurationErrorsRunNothing) {
  struct Case {
    dim3 grid, block;
    size_t shared;
    bool valid;
  };
  const Case cases[] = {
      {dim3(1), dim3(1024), 0, true},
      {dim3(1), dim3(1025), 0, false},
      {dim3(0), dim3(32), 0, false},
      {dim3(1), dim3(0), 0, false},
      {dim3(1, 0, 1), dim3(32), 0, false},
      {dim3(1), dim3(32, 1, 0), 0, false},
      {dim3(1), dim3(32, 32, 2), 0, false},
      {dim3(1), dim3(1, 1, 64), 0, true},
      {dim3(1), dim3(1, 1, 65), 0, false},
      {dim3(1, 65536), dim3(1), 0, false},
      {dim3(1, 1, 65536), dim3(1), 0, false},
      {dim3(1), dim3(32), 48 * 1024, true},
      {dim3(1), dim3(32), 48 * 1024 + 1, false},
  };
  ASSERT_EQ(cudaSuccess, cudaGetLastError());
  for (const Case& c : cases) {
    TEST_LAUNCH(noopKernel, c.grid, c.block, c.shared)(nullptr);
    EXPECT_EQ(c.valid ? cudaSuccess : cudaErrorInvalidConfiguration, cudaPeekAtLastError())
        << c.grid.x << "," << c.grid.y << "," << c.grid.z << " / " << c.block.x << "," << c.block.y << "," << c.block.z
        << " / " << c.shared;
    EXPECT_EQ(c.valid ? cudaSuccess : cudaErrorInvalidConfiguration, cudaGetLastError());
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
  }
  // The failed launch wrote nothing.
  DeviceBuffer<unsigned> out(4);
  TEST_LAUNCH(coordinatesKernel, 1, 2000)(out.ptr);
  EXPECT_EQ(cudaErrorInvalidConfiguration, cudaGetLastError());
  for (unsigned v : out.get()) EXPECT_EQ(0u, v);
}

#ifndef VEX_BACKEND_CUDA

// Thread 0 returns early; thread 1 then waits at a barrier thread 0 never saw.
__global__ void nonUniformBarrierKernel(int* out) {
  if (threadIdx.x == 0) return;
  __syncthreads();
  out[threadIdx.x] = 1;
}

TEST(BarriersDeathTest, NonUniformBarrierFailsNamingTheKernel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        int* out = nullptr;
        cudaMalloc(&out, 64 * sizeof(int));
        TEST_LAUNCH(nonUniformBarrierKernel, 1, 64)(out);
      },
      "nonUniformBarrierKernel.*non-uniform barrier");
}

// A child of fork() (a death test in the fast style) has none of the
// parent's workers, yet launches there run every block.
TEST(LaunchDeathTest, ForkedChildStillRunsGrids) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const unsigned saved = cudahost::workerCount();
  cudahost::setWorkerCount(4);
  DeviceBuffer<unsigned> parent(64 * 32);
  TEST_LAUNCH(coordinatesKernel, 64, 32)(parent.ptr);  // the parent's workers are running
  EXPECT_EXIT(
      {
        unsigned* out = nullptr;
        cudaMalloc(&out, 64 * 32 * sizeof(unsigned));
        cudaMemset(out, 0, 64 * 32 * sizeof(unsigned));
        TEST_LAUNCH(coordinatesKernel, 64, 32)(out);
        std::vector<unsigned> h(64 * 32);
        cudaMemcpy(h.data(), out, h.size() * sizeof(unsigned), cudaMemcpyDeviceToHost);
        for (unsigned b = 0; b < 64; ++b)
          for (unsigned t = 0; t < 32; ++t)
            if (h[b * 32 + t] != b * 10000u + t) std::_Exit(1);
        // Without exit handlers: a leak checker would count the absent
        // workers' thread-local buffers as leaks of the child.
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cudahost::setWorkerCount(saved);
}

// When the address space runs out, a launch reports cudaErrorMemoryAllocation
// instead of ending the process, whether it runs short of worker threads
// (it then runs on fewer) or of fiber stacks (it fails); once memory is
// there again, launches on the same workers give right answers. In a child,
// on a fresh thread: fiber stacks are pooled per thread, and the parent's
// main thread already has its own.
TEST(LaunchDeathTest, OutOfAddressSpaceFailsTheLaunchNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit leaves";
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        cudahost::setWorkerCount(4);
        int status = 0;
        std::thread([&status] {
          const int n = 4097;
          std::vector<double> x(n, 1.0);
          double* dx = nullptr;
          double* partial = nullptr;
          cudaMalloc(&dx, n * sizeof(double));
          cudaMalloc(&partial, 3 * sizeof(double));
          cudaMemcpy(dx, x.data(), n * sizeof(double), cudaMemcpyHostToDevice);
          addrtest::leaveRoom(size_t(16) << 20);
          // 1024 fiber stacks take over 128 MiB; a worker thread's stack 8 MiB.
          unsigned* out = nullptr;
          cudaMalloc(&out, 64 * 32 * sizeof(unsigned));
          TEST_LAUNCH(coordinatesKernel, 64, 32)(out);
          std::vector<unsigned> h(64 * 32);
          cudaMemcpy(h.data(), out, h.size() * sizeof(unsigned), cudaMemcpyDeviceToHost);
          for (unsigned b = 0; b < 64; ++b)
            for (unsigned t = 0; t < 32; ++t)
              if (h[b * 32 + t] != b * 10000u + t) status = 10;
          if (cudaGetLastError() != cudaSuccess) status = 11;
          auto k = blockSumKernel<1024>;
          TEST_LAUNCH(k, 3, 1024)(dx, partial, n);
          if (cudaPeekAtLastError() != cudaErrorMemoryAllocation) status = 12;
          if (cudaGetLastError() != cudaErrorMemoryAllocation || cudaGetLastError() != cudaSuccess) status = 13;
          addrtest::limitAddressSpace(RLIM_INFINITY);
          TEST_LAUNCH(k, 3, 1024)(dx, partial, n);
          if (cudaGetLastError() != cudaSuccess) status = 14;
          double p[3];
          cudaMemcpy(p, partial, sizeof p, cudaMemcpyDeviceToHost);
          if (p[0] != 2048 || p[1] != 1025 || p[2] != 1024) status = 15;
        }).join();
        std::_Exit(status);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// The same answers whatever the number of workers.
TEST(Reductions, WorkerCounts) {
  const unsigned saved = cudahost::workerCount();
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    cudahost::setWorkerCount(workers);
    EXPECT_EQ(workers, cudahost::workerCount());
    checkBlockSum<128>(50000, 37);
    const int n = 30000;
    std::vector<double> x(n, 0.5);
    DeviceBuffer<double> dx(n, x.data()), partial(300), total(1);
    TEST_LAUNCH(lastBlockSumKernel, 300, 64)(dx.ptr, partial.ptr, total.ptr, n);
    ASSERT_EQ(n * 0.5, total.get()[0]) << workers;
  }
  cudahost::setWorkerCount(saved);
}

#endif

}  // namespace
