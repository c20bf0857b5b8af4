// Device and page-locked memory, copies, fills, symbols and the memory
// figures of the driver.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include <cuda.h>

#include "launch_compat.h"
#ifndef VEX_BACKEND_CUDA
#include <unistd.h>

#include <cstdlib>

#include <cudahost/control.h>

#include "address_space.h"
#endif

namespace {

TEST(Memory, AllocationsAreAlignedAndDistinct) {
  std::vector<void*> ptrs;
  for (size_t size : {1, 3, 255, 256, 257, 4096, 100000}) {
    void* p = nullptr;
    ASSERT_EQ(cudaSuccess, cudaMalloc(&p, size));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(p) % 256) << size;
    ASSERT_EQ(cudaSuccess, cudaMemset(p, 0xab, size));
    ptrs.push_back(p);
  }
  for (void* p : ptrs) EXPECT_EQ(cudaSuccess, cudaFree(p));
  EXPECT_EQ(cudaSuccess, cudaFree(nullptr));
}

TEST(Memory, AllocationErrors) {
  EXPECT_EQ(cudaErrorInvalidValue, cudaMalloc(static_cast<void**>(nullptr), 16));
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetLastError());
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaSuccess, cudaMalloc(&p, 0));
  EXPECT_EQ(nullptr, p);
  int local = 0;
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(&local));  // not from cudaMalloc
  EXPECT_EQ(cudaErrorInvalidValue, cudaFreeHost(&local));
  EXPECT_EQ(cudaErrorInvalidValue, cudaHostAlloc(&p, 16, 0x80));
  cudaGetLastError();
}

TEST(Memory, HostAllocations) {
  double* h = nullptr;
  ASSERT_EQ(cudaSuccess, cudaHostAlloc(&h, 100 * sizeof(double), cudaHostAllocDefault));
  for (int i = 0; i < 100; ++i) h[i] = i;  // ordinary host memory
  EXPECT_EQ(99.0, h[99]);
  EXPECT_EQ(cudaSuccess, cudaFreeHost(h));
  float* f = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMallocHost(&f, 8));
  EXPECT_EQ(cudaSuccess, cudaFreeHost(f));
}

TEST(Memory, CopiesInEveryDirection) {
  const size_t n = 1001;
  std::vector<int> src(n), back(n, 0), host(n, 0);
  std::iota(src.begin(), src.end(), -500);
  int *a = nullptr, *b = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&a, n * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&b, n * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(a, src.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(b, a, n * sizeof(int), cudaMemcpyDeviceToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), b, n * sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(src, back);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(host.data(), back.data(), n * sizeof(int), cudaMemcpyHostToHost));
  EXPECT_EQ(src, host);
  // The default kind infers the direction from the pointers.
  std::vector<int> viaDefault(n, 0);
  ASSERT_EQ(cudaSuccess, cudaMemset(b, 0, n * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(b + 1, src.data(), 10 * sizeof(int), cudaMemcpyDefault));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(viaDefault.data(), b, 11 * sizeof(int), cudaMemcpyDefault));
  EXPECT_EQ(0, viaDefault[0]);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(src[i], viaDefault[i + 1]);
  cudaFree(a);
  cudaFree(b);
}

TEST(Memory, CopyAndFillErrors) {
  int x = 0, y = 0;
  EXPECT_EQ(cudaErrorInvalidMemcpyDirection, cudaMemcpy(&x, &y, sizeof x, static_cast<cudaMemcpyKind>(7)));
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpy(nullptr, &y, sizeof x, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemset(nullptr, 0, 4));
  EXPECT_EQ(cudaErrorInvalidPitchValue, cudaMemcpy2D(&x, 2, &y, 4, 4, 1, cudaMemcpyHostToHost));
  EXPECT_EQ(cudaSuccess, cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyHostToDevice));
  cudaGetLastError();
}

TEST(Memory, FillSetsBytes) {
  unsigned* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 16 * sizeof(unsigned)));
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, 16 * sizeof(unsigned)));
  ASSERT_EQ(cudaSuccess, cudaMemset(d + 2, 0x1ff, 3 * sizeof(unsigned)));  // the low byte of the value
  unsigned h[16];
  ASSERT_EQ(cudaSuccess, cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i >= 2 && i < 5 ? 0xffffffffu : 0u, h[i]) << i;
  cudaFree(d);
}

TEST(Memory, PitchedCopies) {
  // A 3 x 4 block of bytes between pitches 5 and 7, then back.
  std::vector<unsigned char> src(3 * 5), back(3 * 5, 0);
  std::iota(src.begin(), src.end(), 1);
  unsigned char* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 3 * 7));
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, 3 * 7));
  ASSERT_EQ(cudaSuccess, cudaMemcpy2D(d, 7, src.data(), 5, 4, 3, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy2D(back.data(), 5, d, 7, 4, 3, cudaMemcpyDeviceToHost));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(c < 4 ? src[r * 5 + c] : 0, back[r * 5 + c]) << r << "," << c;
  cudaFree(d);
}

#ifndef VEX_BACKEND_CUDA
// Copies of a few MB are split over the workers: every byte lands in its
// place, the padding between pitched rows is left alone, and a copy within
// one buffer onto itself, shifted, still moves as memmove does.
TEST(Memory, LargeCopiesSplitOverWorkers) {
  cudahost::setWorkerCount(4);
  const size_t n = size_t(3) << 20, rows = 700, width = 4000, pitch = 4099;
  std::vector<unsigned char> src(n), back(n, 0);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<unsigned char>(i * 7 + i / 251);
  unsigned char* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, n + 4096));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d, src.data(), n, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), d, n, cudaMemcpyDeviceToHost));
  EXPECT_TRUE(back == src);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d + 4096, d, n, cudaMemcpyDeviceToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), d + 4096, n, cudaMemcpyDeviceToHost));
  EXPECT_TRUE(back == src);
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0xAA, n));
  ASSERT_EQ(cudaSuccess, cudaMemcpy2D(d, pitch, src.data(), width, width, rows, cudaMemcpyHostToDevice));
  std::vector<unsigned char> onDevice(pitch * rows);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(onDevice.data(), d, onDevice.size(), cudaMemcpyDeviceToHost));
  size_t wrong = 0;
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < pitch; ++c) wrong += onDevice[r * pitch + c] != (c < width ? src[r * width + c] : 0xAA);
  EXPECT_EQ(wrong, 0u);
  cudaFree(d);
  cudahost::setWorkerCount(0);
}
#endif

__constant__ double symbolScale;
__constant__ unsigned symbolWords[3];
__device__ int symbolResult[3];

__global__ void symbolKernel() {
  for (int i = 0; i < 3; ++i) symbolResult[i] = int(symbolScale * symbolWords[i]);
}

TEST(Symbols, CopiesToAndFromVariables) {
  const double scale = 2.5;
  const unsigned words[3] = {2, 4, 6};
  ASSERT_EQ(cudaSuccess, cudaMemcpyToSymbol(symbolScale, &scale, sizeof scale));
  ASSERT_EQ(cudaSuccess, cudaMemcpyToSymbol(symbolWords, words, sizeof words));
  const unsigned last = 10;
  // With an offset: only the last word changes.
  ASSERT_EQ(cudaSuccess, cudaMemcpyToSymbol(symbolWords, &last, sizeof last, 2 * sizeof(unsigned)));
  TEST_LAUNCH(symbolKernel, 1, 1)();
  int result[3] = {};
  ASSERT_EQ(cudaSuccess, cudaMemcpyFromSymbol(result, symbolResult, sizeof result));
  EXPECT_EQ(5, result[0]);
  EXPECT_EQ(10, result[1]);
  EXPECT_EQ(25, result[2]);
  int second = 0;
  ASSERT_EQ(cudaSuccess, cudaMemcpyFromSymbol(&second, symbolResult, sizeof second, sizeof(int)));
  EXPECT_EQ(10, second);
  // Device to device through the default kind.
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, sizeof result));
  ASSERT_EQ(cudaSuccess, cudaMemcpyFromSymbol(d, symbolResult, sizeof result, 0, cudaMemcpyDeviceToDevice));
  int copied[3] = {};
  ASSERT_EQ(cudaSuccess, cudaMemcpy(copied, d, sizeof copied, cudaMemcpyDeviceToHost));
  EXPECT_EQ(25, copied[2]);
  cudaFree(d);
}

TEST(Symbols, Errors) {
  const unsigned words[4] = {};
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpyToSymbol(symbolWords, words, sizeof words));  // past the end
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpyToSymbol(symbolWords, words, 8, 8));
  EXPECT_EQ(cudaErrorInvalidMemcpyDirection, cudaMemcpyToSymbol(symbolWords, words, 4, 0, cudaMemcpyDeviceToHost));
  EXPECT_EQ(cudaErrorInvalidMemcpyDirection,
            cudaMemcpyFromSymbol(const_cast<unsigned*>(words), symbolWords, 4, 0, cudaMemcpyHostToDevice));
  cudaGetLastError();
}

#ifndef VEX_BACKEND_CUDA

TEST(Memory, DriverFiguresFollowAllocations) {
  size_t free0 = 0, total = 0;
  cudahost::setDeviceMemoryTotal(size_t(1) << 30);
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free0, &total));
  EXPECT_EQ(size_t(1) << 30, total);
  void* p = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&p, 12345));
  size_t free1 = 0;
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free1, &total));
  EXPECT_EQ(free0 - 12345, free1);
  // More than is free fails as out of memory and allocates nothing.
  void* big = nullptr;
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&big, free1 + 1));
  EXPECT_EQ(nullptr, big);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGetLastError());
  ASSERT_EQ(cudaSuccess, cudaFree(p));
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free1, &total));
  EXPECT_EQ(free0, free1);
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemGetInfo(nullptr, &total));
  cudahost::setDeviceMemoryTotal(size_t(16) << 30);
}

// Threads allocate side by side, and a block may be freed by a thread other
// than the one that made it: every block is distinct and freed once, and
// the figures come back exactly. Thousands of blocks live at once.
TEST(Memory, BlocksOfManyThreadsAreFreedFromAnyThread) {
  constexpr unsigned threads = 4, blocks = 3000;
  size_t free0 = 0, total = 0;
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free0, &total));
  std::vector<std::vector<void*>> made(threads, std::vector<void*>(2 * blocks));
  auto allocate = [&](unsigned t) {
    for (unsigned i = 0; i < blocks; ++i) {
      const size_t size = i % 97 == 0 ? 70000 + i : 1 + (i * 37 + t) % 5000;
      if (cudaMalloc(&made[t][2 * i], size) != cudaSuccess) made[t][2 * i] = nullptr;
      if (cudaHostAlloc(&made[t][2 * i + 1], size, 0) != cudaSuccess) made[t][2 * i + 1] = nullptr;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(allocate, t);
  for (std::thread& th : pool) th.join();
  pool.clear();
  std::set<void*> distinct;
  for (const auto& list : made) {
    for (void* p : list) {
      ASSERT_NE(nullptr, p);
      distinct.insert(p);
    }
  }
  EXPECT_EQ(2u * threads * blocks, distinct.size());
  std::vector<unsigned> failures(threads, 0);
  auto release = [&](unsigned t) {
    const std::vector<void*>& list = made[(t + 1) % threads];
    for (size_t i = 0; i < list.size(); i += 2) {
      failures[t] += cudaFree(list[i]) != cudaSuccess;
      failures[t] += cudaFreeHost(list[i + 1]) != cudaSuccess;
    }
  };
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(release, t);
  for (std::thread& th : pool) th.join();
  for (unsigned t = 0; t < threads; ++t) EXPECT_EQ(0u, failures[t]) << t;
  size_t free1 = 0;
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free1, &total));
  EXPECT_EQ(free0, free1);
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(made[0][0]));
  EXPECT_EQ(cudaErrorInvalidValue, cudaFreeHost(made[0][1]));
  cudaGetLastError();
}

// Freed large blocks are reused for requests that fit them, while the
// figures still count exactly what the caller asked for.
TEST(Memory, LargeBlocksAreReusedWithExactFigures) {
  if (cudahost::guardMode()) GTEST_SKIP() << "the guard region has its own placement";
  const size_t big = size_t(3) << 20;
  void* first = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&first, big));
  ASSERT_EQ(cudaSuccess, cudaFree(first));
  size_t free0 = 0, total = 0;
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free0, &total));

  void* again = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&again, big - 4096));
  EXPECT_EQ(first, again);
  size_t free1 = 0;
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free1, &total));
  EXPECT_EQ(free0 - (big - 4096), free1);
  // Each live block belongs to one allocation only.
  void* other = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&other, big));
  EXPECT_NE(again, other);
  ASSERT_EQ(cudaSuccess, cudaFree(again));
  ASSERT_EQ(cudaSuccess, cudaFree(other));
  // A block much larger than the request is not handed out for it.
  void* small = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&small, big / 4));
  EXPECT_NE(first, small);
  EXPECT_NE(other, small);
  ASSERT_EQ(cudaSuccess, cudaFree(small));
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free1, &total));
  EXPECT_EQ(free0, free1);
}

// Freed small blocks serve the next request of their size class, device and
// page-locked alike, and the figures still count what the caller asked for;
// a block is freed only by the call that matches its allocation.
TEST(Memory, SmallBlocksAreReusedWithExactFigures) {
  if (cudahost::guardMode()) GTEST_SKIP() << "the guard region has its own placement";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the address sanitizer every block is its own allocation";
#endif
  size_t free0 = 0, total = 0;
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free0, &total));
  void* first = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&first, 1000));
  ASSERT_EQ(cudaSuccess, cudaFree(first));
  void* again = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&again, 700));
  EXPECT_EQ(first, again);
  size_t free1 = 0;
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free1, &total));
  EXPECT_EQ(free0 - 700, free1);
  void* host = nullptr;
  ASSERT_EQ(cudaSuccess, cudaHostAlloc(&host, 1000, 0));
  EXPECT_NE(again, host);
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(host) % 256);
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(host));
  EXPECT_EQ(cudaErrorInvalidValue, cudaFreeHost(again));
  cudaGetLastError();
  ASSERT_EQ(cudaSuccess, cudaFreeHost(host));
  void* hostAgain = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMallocHost(&hostAgain, 600));
  EXPECT_EQ(host, hostAgain);
  ASSERT_EQ(cudaSuccess, cudaFreeHost(hostAgain));
  ASSERT_EQ(cudaSuccess, cudaFree(again));
  ASSERT_EQ(CUDA_SUCCESS, cuMemGetInfo(&free1, &total));
  EXPECT_EQ(free0, free1);
}

// Blocks kept for reuse go back to the system when an allocation finds no
// room, and under a limit on the address space little is kept: what one
// call freed stands in the way neither of the next call nor of the host.
TEST(MemoryDeathTest, KeptBlocksMakeRoomWhenMemoryRunsShort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit leaves";
#endif
  if (cudahost::guardMode()) GTEST_SKIP() << "the guard region reserves more address space than any limit leaves";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        alarm(20);
        const size_t mib = size_t(1) << 20;
        void* kept = nullptr;
        if (cudaMalloc(&kept, 256 * mib) != cudaSuccess || cudaFree(kept) != cudaSuccess) std::_Exit(5);
        addrtest::leaveRoom(64 * mib);
        // Too small a request for the kept block, too large for the room.
        void* p = nullptr;
        if (cudaMalloc(&p, 100 * mib) != cudaSuccess) std::_Exit(10);
        if (cudaFree(p) != cudaSuccess) std::_Exit(11);
        void* host = std::malloc(100 * mib);
        if (host == nullptr) std::_Exit(12);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
}

__global__ void incrementKernel(int* x, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) x[i] += 1;
}

// With the guard on, device memory works through the API and in kernels...
TEST(GuardMode, ApiAndKernelsReachDeviceMemory) {
  const bool saved = cudahost::guardMode();
  cudahost::setGuardMode(true);
  const int n = 3000;
  std::vector<int> h(n, 41);
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, n * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d, h.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  TEST_LAUNCH(incrementKernel, (n + 255) / 256, 256)(d, n);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int v : h) ASSERT_EQ(42, v);
  // Freed space is reused; allocations stay apart.
  int* e = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&e, 100));
  ASSERT_EQ(cudaSuccess, cudaFree(d));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 64));
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, 64));
  ASSERT_EQ(cudaSuccess, cudaFree(d));
  ASSERT_EQ(cudaSuccess, cudaFree(e));
  cudahost::setGuardMode(saved);
}

// Allocations in the guarded region never overlap, whatever the order of
// frees: every live block keeps the bytes written into it.
TEST(GuardMode, AllocationsStayApartUnderChurn) {
  const bool saved = cudahost::guardMode();
  cudahost::setGuardMode(true);
  struct Block {
    unsigned char* ptr;
    size_t size;
    unsigned char tag;
  };
  std::vector<Block> live;
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  auto verify = [&](const Block& b) {
    std::vector<unsigned char> h(b.size);
    ASSERT_EQ(cudaSuccess, cudaMemcpy(h.data(), b.ptr, b.size, cudaMemcpyDeviceToHost));
    for (size_t i = 0; i < b.size; ++i) ASSERT_EQ(b.tag, h[i]) << "block of " << b.size << " at byte " << i;
  };
  for (int op = 0; op < 300; ++op) {
    if (live.empty() || next() % 3 != 0) {
      // Sizes from a few bytes to a few huge pages.
      size_t size = 1 + next() % (next() % 4 == 0 ? 5u << 20 : 5000u);
      Block b{nullptr, size, static_cast<unsigned char>(op)};
      ASSERT_EQ(cudaSuccess, cudaMalloc(&b.ptr, size));
      ASSERT_EQ(cudaSuccess, cudaMemset(b.ptr, b.tag, size));
      live.push_back(b);
    } else {
      size_t k = next() % live.size();
      verify(live[k]);
      ASSERT_EQ(cudaSuccess, cudaFree(live[k].ptr));
      live.erase(live.begin() + long(k));
    }
  }
  for (const Block& b : live) {
    verify(b);
    ASSERT_EQ(cudaSuccess, cudaFree(b.ptr));
  }
  cudahost::setGuardMode(saved);
}

// ...but a host read of a device pointer faults, as it would with a GPU.
TEST(GuardModeDeathTest, HostReadOfDeviceMemoryFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cudahost::setGuardMode(true);
        int* d = nullptr;
        cudaMalloc(&d, sizeof(int));
        cudaMemset(d, 0, sizeof(int));
        volatile int v = *d;
        (void)v;
      },
      testing::KilledBySignal(SIGSEGV), "");
  // Without the guard the same read is ordinary host memory.
  const bool saved = cudahost::guardMode();
  cudahost::setGuardMode(false);
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, sizeof(int)));
  EXPECT_EQ(0, *d);
  cudaFree(d);
  cudahost::setGuardMode(saved);
}

#endif

}  // namespace
