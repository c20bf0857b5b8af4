// Kernel launches: configuration checks and a persistent pool of worker
// threads that run the blocks of a grid. The launching thread works too, so
// a grid of one block wakes nobody.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "block_runner.h"
#include "cudahost/control.h"
#include "cudahost/launch.h"
#include "launch_limits.h"
#include "runtime_internal.h"

namespace cudahost {
namespace detail {

namespace {

// How long to busy-wait before sleeping: back-to-back launches find the
// workers awake, idle workers soon stop taking CPU from the host thread.
constexpr std::chrono::microseconds kSpinTime(50);
constexpr uint64_t kChunksPerWorker = 16;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Busy-waits until ready() holds or the spin time has passed.
template <class Ready>
bool spinUntil(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) return false;
  }
}

unsigned defaultWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The per-worker dynamic shared memory buffer, sized for the largest launch.
void ensureDynamicShared() {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  if (!buffer) {
    buffer.reset(new unsigned char[limits::kSharedBytesPerBlock + 64]);
    auto p = reinterpret_cast<std::uintptr_t>(buffer.get());
    dynamicSharedBase = reinterpret_cast<unsigned char*>((p + 63) & ~std::uintptr_t(63));
  }
}

class WorkerPool {
public:
  static WorkerPool& instance() {
    static WorkerPool* pool = new WorkerPool;
    return *pool;
  }

  WorkerPool() {
    // A child of fork() has none of the parent's workers: forget them there
    // (their objects are leaked, never joined) and start new ones on demand.
    pthread_atfork(nullptr, nullptr, [] {
      for (auto& h : instance().helpers_) h.release();
      instance().helpers_.clear();
    });
  }

  // Joins the workers; they are started again by the next launch. Called when
  // the library is unloaded or the process exits, so that no worker runs
  // code that is about to go away.
  void shutdown() {
    std::lock_guard<std::mutex> lock(launchMutex_);
    stopHelpers();
  }

  unsigned size() {
    std::lock_guard<std::mutex> lock(launchMutex_);
    return workers_;
  }

  void resize(unsigned n) {
    std::lock_guard<std::mutex> lock(launchMutex_);
    stopHelpers();
    workers_ = n == 0 ? defaultWorkers() : n;
  }

  void run(const LaunchSpec& spec) {
    std::lock_guard<std::mutex> lock(launchMutex_);
    const uint64_t blocks = uint64_t(spec.grid.x) * spec.grid.y * spec.grid.z;
    spec_ = &spec;
    blocks_ = blocks;
    next_.store(0, std::memory_order_relaxed);
    const unsigned helpers = static_cast<unsigned>(blocks < workers_ ? blocks - 1 : workers_ - 1);
    // Blocks are taken in chunks so that the shared counter is not fought
    // over for every block; several chunks per worker keep the load even.
    chunk_ = std::max<uint64_t>(1, blocks / (uint64_t(helpers + 1) * kChunksPerWorker));
    startHelpers(helpers);
    pending_.store(helpers, std::memory_order_relaxed);
    for (unsigned i = 0; i < helpers; ++i) helpers_[i]->wake();
    work();
    waitHelpers();
  }

private:
  struct Helper {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<uint64_t> ticket{0};
    bool stop = false;

    void wake() {
      ticket.fetch_add(1, std::memory_order_release);
      std::lock_guard<std::mutex> lock(mutex);
      cv.notify_one();
    }
  };

  void startHelpers(unsigned count) {
    while (helpers_.size() < count) {
      helpers_.emplace_back(new Helper);
      Helper* h = helpers_.back().get();
      h->thread = std::thread([this, h] { helperLoop(*h); });
    }
  }

  void stopHelpers() {
    for (auto& h : helpers_) {
      {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->stop = true;
      }
      h->cv.notify_one();
      h->thread.join();
    }
    helpers_.clear();
  }

  void helperLoop(Helper& h) {
    uint64_t seen = 0;
    for (;;) {
      if (!spinUntil([&] { return h.ticket.load(std::memory_order_acquire) != seen; })) {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.cv.wait(lock, [&] { return h.stop || h.ticket.load(std::memory_order_acquire) != seen; });
        if (h.stop) return;
      }
      seen = h.ticket.load(std::memory_order_acquire);
      work();
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(doneMutex_);
        doneCv_.notify_one();
      }
    }
  }

  void waitHelpers() {
    if (spinUntil([&] { return pending_.load(std::memory_order_acquire) == 0; })) return;
    std::unique_lock<std::mutex> lock(doneMutex_);
    doneCv_.wait(lock, [&] { return pending_.load(std::memory_order_acquire) == 0; });
  }

  // Takes blocks from the shared counter until the grid is done.
  void work() {
    const LaunchSpec& spec = *spec_;
    ensureDynamicShared();
    BlockRunner& runner = BlockRunner::current();
    blockDim = uint3{spec.block.x, spec.block.y, spec.block.z};
    gridDim = uint3{spec.grid.x, spec.grid.y, spec.grid.z};
    const uint64_t gx = spec.grid.x, gxy = gx * spec.grid.y;
    const uint64_t blocks = blocks_, chunk = chunk_;
    for (;;) {
      const uint64_t first = next_.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= blocks) break;
      const uint64_t last = std::min(blocks, first + chunk);
      for (uint64_t b = first; b < last; ++b) {
        blockIdx = uint3{static_cast<unsigned>(b % gx), static_cast<unsigned>((b % gxy) / gx),
                         static_cast<unsigned>(b / gxy)};
        runner.run(spec);
      }
    }
  }

  std::mutex launchMutex_;
  unsigned workers_ = defaultWorkers();
  std::vector<std::unique_ptr<Helper>> helpers_;
  const LaunchSpec* spec_ = nullptr;
  uint64_t blocks_ = 0;
  uint64_t chunk_ = 1;
  alignas(64) std::atomic<uint64_t> next_{0};
  alignas(64) std::atomic<unsigned> pending_{0};
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
};

struct PoolShutdown {
  ~PoolShutdown() { WorkerPool::instance().shutdown(); }
} poolShutdown;

bool validConfiguration(const LaunchSpec& s) {
  const dim3 g = s.grid, b = s.block;
  if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0) return false;
  if (b.x > unsigned(limits::kBlockDimX) || b.y > unsigned(limits::kBlockDimY) || b.z > unsigned(limits::kBlockDimZ))
    return false;
  if (uint64_t(b.x) * b.y * b.z > uint64_t(limits::kThreadsPerBlock)) return false;
  if (g.x > unsigned(limits::kGridDimX) || g.y > unsigned(limits::kGridDimY) || g.z > unsigned(limits::kGridDimZ))
    return false;
  return s.sharedBytes <= limits::kSharedBytesPerBlock;
}

}  // namespace

void launch(const LaunchSpec& spec) {
  ApiScope scope;  // device memory stays accessible while the grid runs
  if (!validConfiguration(spec)) {
    record(cudaErrorInvalidConfiguration);
    return;
  }
  WorkerPool::instance().run(spec);
}

}  // namespace detail

void setWorkerCount(unsigned n) { detail::WorkerPool::instance().resize(n); }
unsigned workerCount() { return detail::WorkerPool::instance().size(); }

}  // namespace cudahost
