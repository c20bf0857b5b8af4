// Host loops on the kernel worker pool: every index once, the pool's width
// honoured, loops inside kernels and inside loops run on their own thread,
// a launch from inside a loop is refused rather than deadlocking, exceptions
// reach the caller, several host threads take turns, idle workers sleep,
// host tasks run their launches on their own threads, and workers take no
// signal sent to the process.
// The loop is internal to the host platform: nothing to test on a GPU.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "launch_compat.h"

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#include <cudahost/tasks.h>

#include "../src/runtime/parallel_for.h"

namespace {

using cudahost::detail::parallelFor;

class ParallelFor : public ::testing::Test {
protected:
  void TearDown() override { cudahost::setWorkerCount(0); }
};

TEST_F(ParallelFor, EveryIndexOnceInWholeGrains) {
  struct Case {
    int64_t count, grain;
    unsigned workers;
  };
  for (const Case& c : {Case{0, 1, 3}, Case{1, 1, 3}, Case{7, 3, 3}, Case{1000, 7, 3}, Case{1000, 1000, 3},
                        Case{1001, 1000, 3}, Case{1000, 7, 1}, Case{64, 1, 8}, Case{5, 0, 3}}) {
    SCOPED_TRACE(testing::Message() << c.count << " by " << c.grain << " on " << c.workers);
    cudahost::setWorkerCount(c.workers);
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.count));
    std::atomic<bool> misplaced{false};
    const int64_t grain = c.grain < 1 ? 1 : c.grain;
    parallelFor(c.count, c.grain, [&](int64_t first, int64_t last) {
      // Pieces start on whole grains and are a grain long but for the last.
      if (first % grain != 0 || first >= last || (last - first != grain && last != c.count)) {
        misplaced = true;
      }
      for (int64_t i = first; i < last; ++i) ++hits[static_cast<size_t>(i)];
    });
    EXPECT_FALSE(misplaced);
    for (int64_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)], 1) << i;
  }
}

// No more threads than the pool's width take part; one means the caller.
TEST_F(ParallelFor, HonoursTheWorkerCount) {
  for (unsigned workers : {1u, 2u}) {
    cudahost::setWorkerCount(workers);
    EXPECT_EQ(cudahost::detail::parallelWidth(), workers);
    std::mutex m;
    std::set<std::thread::id> seen;
    parallelFor(4000, 1, [&](int64_t, int64_t) {
      std::lock_guard<std::mutex> lock(m);
      seen.insert(std::this_thread::get_id());
    });
    EXPECT_LE(seen.size(), workers);
    if (workers == 1) {
      EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// Each block runs a loop of its own; it stays on the block's thread.
__global__ void loopInKernel(int* out, int* foreign) {
  const std::thread::id self = std::this_thread::get_id();
  const int base = blockIdx.x * 50;
  parallelFor(50, 1, [&](int64_t first, int64_t last) {
    if (std::this_thread::get_id() != self) *foreign = 1;
    for (int64_t i = first; i < last; ++i) out[base + i] += int(i) + 1;
  });
}

TEST_F(ParallelFor, InsideAKernelRunsOnTheBlocksThread) {
  cudahost::setWorkerCount(3);
  int *out = nullptr, *foreign = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 8 * 50 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&foreign, sizeof(int)), cudaSuccess);
  cudaMemset(out, 0, 8 * 50 * sizeof(int));
  cudaMemset(foreign, 0, sizeof(int));
  TEST_LAUNCH(loopInKernel, 8, 1)(out, foreign);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> host(8 * 50);
  int hostForeign = 1;
  cudaMemcpy(host.data(), out, host.size() * sizeof(int), cudaMemcpyDeviceToHost);
  cudaMemcpy(&hostForeign, foreign, sizeof(int), cudaMemcpyDeviceToHost);
  for (size_t i = 0; i < host.size(); ++i) ASSERT_EQ(host[i], int(i % 50) + 1) << i;
  EXPECT_EQ(hostForeign, 0);
  cudaFree(out);
  cudaFree(foreign);
}

TEST_F(ParallelFor, NestedLoopsRunInline) {
  cudahost::setWorkerCount(3);
  std::vector<std::atomic<int>> hits(8 * 100);
  parallelFor(8, 1, [&](int64_t first, int64_t last) {
    for (int64_t o = first; o < last; ++o) {
      parallelFor(100, 10, [&](int64_t a, int64_t b) {
        for (int64_t i = a; i < b; ++i) ++hits[static_cast<size_t>(o * 100 + i)];
      });
    }
  });
  for (auto& h : hits) ASSERT_EQ(h, 1);
}

__global__ void markKernel(int* flag) { *flag = 1; }

// A launch from inside a loop would wait for the pool that runs it.
TEST_F(ParallelFor, LaunchFromInsideALoopIsRefused) {
  cudahost::setWorkerCount(3);
  int* flag = nullptr;
  ASSERT_EQ(cudaMalloc(&flag, sizeof(int)), cudaSuccess);
  cudaMemset(flag, 0, sizeof(int));
  std::atomic<int> refused{0};
  parallelFor(6, 1, [&](int64_t, int64_t) {
    TEST_LAUNCH(markKernel, 1, 1)(flag);
    if (cudaGetLastError() == cudaErrorNotSupported) ++refused;
  });
  EXPECT_EQ(refused, 6);
  int host = -1;
  cudaMemcpy(&host, flag, sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(host, 0);
  TEST_LAUNCH(markKernel, 1, 1)(flag);  // outside, it runs
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaMemcpy(&host, flag, sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(host, 1);
  cudaFree(flag);
}

// Host tasks: each task's launches run whole on the task's thread, barriers
// and the last-block pattern included; a launch from inside one of those
// kernels is still refused; an exception reaches the caller.
__global__ void taskKernel(int* sums, unsigned* ticket, int* total, int* foreign, std::thread::id owner) {
  __shared__ int partial[32];
  if (std::this_thread::get_id() != owner) *foreign = 1;
  partial[threadIdx.x] = int(blockIdx.x * blockDim.x + threadIdx.x);
  __syncthreads();
  if (threadIdx.x != 0) return;
  int sum = 0;
  for (int t = 0; t < 32; ++t) sum += partial[t];
  sums[blockIdx.x] = sum;
  __threadfence();
  if (atomicInc(ticket, gridDim.x) == gridDim.x - 1) {
    int all = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) all += sums[b];
    *total = all;
  }
  TEST_LAUNCH(markKernel, 1, 1)(foreign + 1);
  if (cudaGetLastError() != cudaErrorNotSupported) *foreign = 2;
}

TEST_F(ParallelFor, TasksRunTheirLaunchesOnTheirOwnThread) {
  cudahost::setWorkerCount(3);
  const int tasks = 12, blocks = 5;
  int *sums = nullptr, *totals = nullptr, *foreign = nullptr;
  unsigned* tickets = nullptr;
  ASSERT_EQ(cudaMalloc(&sums, tasks * blocks * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&totals, tasks * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&foreign, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&tickets, tasks * sizeof(unsigned)), cudaSuccess);
  cudaMemset(foreign, 0, 2 * sizeof(int));
  cudaMemset(tickets, 0, tasks * sizeof(unsigned));
  cudahost::forEachTask(tasks, [&](uint64_t i) {
    TEST_LAUNCH(taskKernel, blocks, 32)
    (sums + i * blocks, tickets + i, totals + i, foreign, std::this_thread::get_id());
    if (cudaGetLastError() != cudaSuccess) throw std::runtime_error("launch failed");
  });
  std::vector<int> host(tasks), hostForeign(2);
  cudaMemcpy(host.data(), totals, tasks * sizeof(int), cudaMemcpyDeviceToHost);
  cudaMemcpy(hostForeign.data(), foreign, 2 * sizeof(int), cudaMemcpyDeviceToHost);
  const int n = blocks * 32;
  for (int i = 0; i < tasks; ++i) EXPECT_EQ(host[i], n * (n - 1) / 2) << i;
  EXPECT_EQ(hostForeign[0], 0);  // every block on its task's thread, nested launches refused
  EXPECT_EQ(hostForeign[1], 0);
  EXPECT_THROW(cudahost::forEachTask(tasks,
                                     [](uint64_t i) {
                                       if (i == 7) throw std::runtime_error("task");
                                     }),
               std::runtime_error);
  cudaFree(sums);
  cudaFree(totals);
  cudaFree(foreign);
  cudaFree(tickets);
}

// Tasks start side by side at once: none runs alone first to tell what the
// job costs (a task that takes every item of its caller's work from a shared
// counter would then be the whole job), here at the first run of the job
// and at every later one. And a width bounds the tasks that run at once.
TEST_F(ParallelFor, TasksStartTogetherAndKeepToTheirWidth) {
  cudahost::setWorkerCount(4);
  for (int run = 0; run < 70; ++run) {
    std::atomic<bool> secondStarted{false};
    std::atomic<bool> waited{true};
    cudahost::forEachTask(2, [&](uint64_t i) {
      if (i == 1) {
        secondStarted = true;
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!secondStarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      waited = secondStarted.load();
    });
    ASSERT_TRUE(waited) << "run " << run << ": the second task waited for the first";
  }
  for (unsigned width : {1u, 2u, 3u}) {
    std::atomic<int> running{0}, most{0};
    cudahost::forEachTask(
        24,
        [&](uint64_t) {
          const int now = ++running;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          --running;
        },
        width);
    EXPECT_LE(most, int(width)) << "width " << width;
  }
}

TEST_F(ParallelFor, AnExceptionReachesTheCallerAndThePoolGoesOn) {
  cudahost::setWorkerCount(3);
  EXPECT_THROW(parallelFor(1000, 10,
                           [&](int64_t first, int64_t last) {
                             if (first <= 500 && 500 < last) throw std::runtime_error("piece");
                           }),
               std::runtime_error);
  std::atomic<int64_t> sum{0};
  parallelFor(1000, 10, [&](int64_t first, int64_t last) { sum += last - first; });
  EXPECT_EQ(sum, 1000);
}

TEST_F(ParallelFor, HostThreadsTakeTurnsWithEachOtherAndWithKernels) {
  cudahost::setWorkerCount(3);
  int* flag = nullptr;
  ASSERT_EQ(cudaMalloc(&flag, sizeof(int)), cudaSuccess);
  std::atomic<int64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 50; ++r) {
        parallelFor(1000, 10, [&](int64_t first, int64_t last) { total += last - first; });
        TEST_LAUNCH(markKernel, 4, 32)(flag);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 3 * 50 * 1000);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(flag);
}

// Threads of this process other than the caller that are running or ready
// to run.
int busyOtherThreads() {
  const std::string self = std::to_string(gettid());
  int busy = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    const std::string id = e->d_name;
    if (id == "." || id == ".." || id == self) continue;
    std::ifstream stat("/proc/self/task/" + id + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') ++busy;
  }
  closedir(dir);
  return busy;
}

// The signals of the process that each other thread blocks, from its
// status (SigBlk, a hexadecimal mask: signal n is bit n - 1).
std::vector<uint64_t> otherThreadsBlocked() {
  const std::string self = std::to_string(gettid());
  std::vector<uint64_t> masks;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return masks;
  while (dirent* e = readdir(dir)) {
    const std::string id = e->d_name;
    if (id == "." || id == ".." || id == self) continue;
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, 7, "SigBlk:") == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
  }
  closedir(dir);
  return masks;
}

// A signal sent to the process finds the caller's thread, never a worker:
// the process's handler may jump out of the call, and on a worker it would
// jump onto the caller's stack.
TEST_F(ParallelFor, WorkersTakeNoSignalOfTheProcess) {
  cudahost::setWorkerCount(4);
  std::atomic<int64_t> sum{0};
  parallelFor(4000, 10, [&](int64_t first, int64_t last) { sum += last - first; });
  const std::vector<uint64_t> masks = otherThreadsBlocked();
  ASSERT_GE(masks.size(), 3u);
  const auto bit = [](int signal) { return uint64_t(1) << (signal - 1); };
  for (uint64_t mask : masks) {
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM}) EXPECT_NE(mask & bit(signal), 0u) << signal;
  }
}

// After a burst of work no worker keeps a core busy: each sleeps once its
// short spin is over. Polled with a generous bound, not timed.
TEST_F(ParallelFor, IdleWorkersSleep) {
  cudahost::setWorkerCount(4);
  std::atomic<int64_t> sum{0};
  for (int r = 0; r < 20; ++r) {
    parallelFor(4000, 10, [&](int64_t first, int64_t last) { sum += last - first; });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int busy = busyOtherThreads();
  while (busy != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    busy = busyOtherThreads();
  }
  EXPECT_EQ(busy, 0);
}

}  // namespace
#endif
