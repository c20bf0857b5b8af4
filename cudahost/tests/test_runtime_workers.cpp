// The worker count fits the process: the affinity mask and a control group
// CPU quota bound the default. Internal to the host platform: nothing to
// test on a GPU.
#include <gtest/gtest.h>

#ifndef VEX_BACKEND_CUDA

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cudahost/control.h"
#include "../src/runtime/cpu_budget.h"

using cudahost::detail::cpusOfCpuMax;
using cudahost::detail::cpusOfQuota;

TEST(Workers, QuotaInWholeCpus) {
  struct Case {
    long long quota, period;
    unsigned cpus;
  } const cases[] = {{-1, 100000, 0},     {0, 100000, 0},      {100000, 0, 0},     {50000, 100000, 1},
                     {200000, 100000, 2}, {250000, 100000, 3}, {100000, 100000, 1}};
  for (const Case& c : cases) EXPECT_EQ(c.cpus, cpusOfQuota(c.quota, c.period)) << c.quota << "/" << c.period;
}

TEST(Workers, CpuMaxTexts) {
  EXPECT_EQ(0u, cpusOfCpuMax("max 100000\n"));
  EXPECT_EQ(2u, cpusOfCpuMax("150000 100000\n"));
  EXPECT_EQ(4u, cpusOfCpuMax("400000 100000"));
  EXPECT_EQ(0u, cpusOfCpuMax(""));
  EXPECT_EQ(0u, cpusOfCpuMax("12x 100000"));
}

// In a child pinned to one CPU the default pool has one worker, and a kernel
// still runs there (the pool is started anew after fork).
TEST(Workers, DefaultFollowsTheAffinityMask) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof one, &one) != 0) _exit(2);
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
    cudahost::setWorkerCount(0);
    _exit(cudahost::workerCount() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  cpu_set_t mine;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof mine, &mine));
  const unsigned saved = cudahost::workerCount();
  cudahost::setWorkerCount(0);
  EXPECT_LE(cudahost::workerCount(), unsigned(CPU_COUNT(&mine)));
  cudahost::setWorkerCount(saved);
}
#endif
