// Atomic functions under concurrent blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "launch_compat.h"

namespace {

struct Counters {
  int addInt;
  unsigned addUnsigned;
  unsigned long long addWide;
  float addFloat;
  double addDouble;
  int sub;
  int maxInt;
  int minInt;
  unsigned maxUnsigned;
  unsigned minUnsigned;
  unsigned orBits;
  unsigned andBits;
  unsigned xorBits;
  unsigned casCount;
  unsigned exchanged;
};

// Every thread of the grid contributes once to every counter.
__global__ void atomicsKernel(Counters* c) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&c->addInt, 1);
  atomicAdd(&c->addUnsigned, 2u);
  atomicAdd(&c->addWide, 1ull << 33);
  atomicAdd(&c->addFloat, 0.5f);
  atomicAdd(&c->addDouble, 0.25);
  atomicSub(&c->sub, 3);
  atomicMax(&c->maxInt, i - 1000);
  atomicMin(&c->minInt, 1000 - i);
  atomicMax(&c->maxUnsigned, unsigned(i) * 7u);
  atomicMin(&c->minUnsigned, unsigned(i) + 5u);
  atomicOr(&c->orBits, 1u << (i % 32));
  atomicAnd(&c->andBits, ~(1u << (i % 16)));
  atomicXor(&c->xorBits, 1u << (i % 8));
  // A counter incremented only through compare-and-swap retries.
  unsigned old = c->casCount, seen;
  while ((seen = atomicCAS(&c->casCount, old, old + 1)) != old) old = seen;
  atomicExch(&c->exchanged, unsigned(i) + 1u);
}

TEST(Atomics, ConcurrentBlocks) {
  const int grid = 97, block = 128, n = grid * block;  // n is a multiple of 32
  Counters init = {};
  init.maxInt = -2000000;
  init.minInt = 2000000;
  init.minUnsigned = 0xffffffffu;
  init.andBits = 0xffffffffu;
  Counters* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, sizeof(Counters)));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d, &init, sizeof init, cudaMemcpyHostToDevice));
  TEST_LAUNCH(atomicsKernel, grid, block)(d);
  Counters c;
  ASSERT_EQ(cudaSuccess, cudaMemcpy(&c, d, sizeof c, cudaMemcpyDeviceToHost));
  EXPECT_EQ(n, c.addInt);
  EXPECT_EQ(2u * n, c.addUnsigned);
  EXPECT_EQ((unsigned long long)n << 33, c.addWide);
  EXPECT_EQ(0.5f * n, c.addFloat);  // exact: small multiples of 0.5
  EXPECT_EQ(0.25 * n, c.addDouble);
  EXPECT_EQ(-3 * n, c.sub);
  EXPECT_EQ(n - 1 - 1000, c.maxInt);
  EXPECT_EQ(1000 - (n - 1), c.minInt);
  EXPECT_EQ(unsigned(n - 1) * 7u, c.maxUnsigned);
  EXPECT_EQ(5u, c.minUnsigned);
  EXPECT_EQ(0xffffffffu, c.orBits);
  EXPECT_EQ(0xffff0000u, c.andBits);
  EXPECT_EQ(0u, c.xorBits);  // every bit flipped an even number of times
  EXPECT_EQ(unsigned(n), c.casCount);
  EXPECT_GE(c.exchanged, 1u);
  EXPECT_LE(c.exchanged, unsigned(n));
  cudaFree(d);
}

// atomicInc wraps to 0 once the old value reaches the limit; atomicDec wraps
// to the limit from 0 or from above it. Old values are returned.
__global__ void incDecKernel(unsigned* counters, unsigned* olds, unsigned limit) {
  olds[threadIdx.x] = atomicInc(&counters[0], limit);
  atomicDec(&counters[1], limit);
}

TEST(Atomics, IncrementAndDecrementWrap) {
  struct Case {
    unsigned start, limit, calls;
  };
  const Case cases[] = {{0, 4, 12}, {3, 4, 1}, {4, 4, 1}, {9, 4, 3}, {0, 0, 5}, {0xfffffffeu, 0xffffffffu, 3}};
  for (const Case& k : cases) {
    unsigned init[2] = {k.start, k.start};
    unsigned* d = nullptr;
    unsigned* olds = nullptr;
    ASSERT_EQ(cudaSuccess, cudaMalloc(&d, sizeof init));
    ASSERT_EQ(cudaSuccess, cudaMalloc(&olds, k.calls * sizeof(unsigned)));
    cudaMemcpy(d, init, sizeof init, cudaMemcpyHostToDevice);
    TEST_LAUNCH(incDecKernel, 1, k.calls)(d, olds, k.limit);
    unsigned got[2];
    std::vector<unsigned> gotOlds(k.calls);
    cudaMemcpy(got, d, sizeof got, cudaMemcpyDeviceToHost);
    cudaMemcpy(gotOlds.data(), olds, k.calls * sizeof(unsigned), cudaMemcpyDeviceToHost);
    unsigned inc = k.start, dec = k.start;
    std::vector<unsigned> expectOlds;
    for (unsigned i = 0; i < k.calls; ++i) {
      expectOlds.push_back(inc);
      inc = inc >= k.limit ? 0 : inc + 1;
      dec = (dec == 0 || dec > k.limit) ? k.limit : dec - 1;
    }
    EXPECT_EQ(inc, got[0]) << k.start << " " << k.limit;
    EXPECT_EQ(dec, got[1]) << k.start << " " << k.limit;
    // Threads of a block may run in any order; the set of old values is fixed.
    std::sort(gotOlds.begin(), gotOlds.end());
    std::sort(expectOlds.begin(), expectOlds.end());
    EXPECT_EQ(expectOlds, gotOlds);
    cudaFree(d);
    cudaFree(olds);
  }
}

// Tickets from atomicInc across many blocks are a permutation of 0..grid-1.
__global__ void ticketKernel(unsigned* counter, unsigned* tickets) {
  if (threadIdx.x == 0) tickets[blockIdx.x] = atomicInc(counter, gridDim.x - 1);
}

TEST(Atomics, TicketsAcrossBlocks) {
  const unsigned grid = 5000;
  unsigned *counter = nullptr, *tickets = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&counter, sizeof(unsigned)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&tickets, grid * sizeof(unsigned)));
  cudaMemset(counter, 0, sizeof(unsigned));
  TEST_LAUNCH(ticketKernel, grid, 32)(counter, tickets);
  std::vector<unsigned> h(grid);
  cudaMemcpy(h.data(), tickets, grid * sizeof(unsigned), cudaMemcpyDeviceToHost);
  std::sort(h.begin(), h.end());
  for (unsigned i = 0; i < grid; ++i) ASSERT_EQ(i, h[i]);
  unsigned after = 1;
  cudaMemcpy(&after, counter, sizeof after, cudaMemcpyDeviceToHost);
  EXPECT_EQ(0u, after);  // the last ticket wrapped the counter
  cudaFree(counter);
  cudaFree(tickets);
}

}  // namespace
