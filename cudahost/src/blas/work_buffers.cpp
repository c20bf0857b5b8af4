#include "work_buffers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "openblas.h"
#include "runtime/parallel_for.h"
#include "runtime/runtime_internal.h"

namespace cudahost {
namespace blas {

namespace {

// The size of one of OpenBLAS's buffers on x86-64, and a little slack for
// what OpenBLAS allocates with it.
constexpr size_t kBufferBytes = size_t(128) << 20;
constexpr size_t kSlackBytes = size_t(1) << 20;
// More lanes than any pool has threads; OpenBLAS's table holds more.
constexpr unsigned kMostLanes = 64;
// busy while lanes are being added: no lane can be taken then.
constexpr unsigned kAdding = UINT_MAX;
// After lanes could not be added, how long calls go on with the lanes there
// are before trying again: each try holds every lane and probes the address
// space, which under a limit fails the same way call after call.
constexpr std::chrono::milliseconds kGrowPause(100);

class Lanes {
public:
  static Lanes& instance() {
    static Lanes* lanes = new Lanes;  // outlives every static destructor
    return *lanes;
  }

  unsigned count() const { return count_.load(std::memory_order_acquire); }

  void known(unsigned n) {
    std::lock_guard<std::mutex> lock(growMutex_);
    if (count() < n) count_.store(n, std::memory_order_release);
  }

  // Adds lanes up to `wanted` when no lane is taken. OpenBLAS hands out the
  // first free buffer of its table, so holding as many buffers as there are
  // lanes takes only buffers that exist; each further one may be mapped,
  // and is asked for only right after the room for it was seen.
  unsigned grow(unsigned wanted) {
    std::lock_guard<std::mutex> lock(growMutex_);
    const unsigned have = count();
    wanted = std::min(wanted, kMostLanes);
    if (have >= wanted || (have > 0 && std::chrono::steady_clock::now() < nextGrow_)) return have;
    const OpenBlas& o = openBlas();
    if (o.takeBuffer == nullptr || o.giveBuffer == nullptr) {
      count_.store(UINT_MAX, std::memory_order_release);
      return UINT_MAX;
    }
    unsigned idle = 0;
    if (!busy_.compare_exchange_strong(idle, kAdding, std::memory_order_acq_rel)) return have;
    // Under a limit on the address space, lanes beyond the first take at
    // most a quarter of it.
    const size_t share = detail::addressSpaceLimit() / 4;
    void* held[kMostLanes];
    unsigned n = 0;
    for (; n < wanted; ++n) {
      if (n >= have && n > 0 && (n + 1) * kBufferBytes > share) break;
      if (n >= have && !detail::addressSpaceHas(n == 0 ? kBufferBytes + kSlackBytes : 2 * kBufferBytes)) break;
      held[n] = o.takeBuffer(0);
      if (held[n] == nullptr) break;  // the table is full
    }
    for (unsigned i = 0; i < n; ++i) o.giveBuffer(held[i]);
    if (n < wanted) nextGrow_ = std::chrono::steady_clock::now() + kGrowPause;
    count_.store(std::max(have, n), std::memory_order_release);
    release(kAdding);
    return count();
  }

  void take() {
    for (;;) {
      unsigned b = busy_.load(std::memory_order_seq_cst);
      if (b < count()) {
        if (busy_.compare_exchange_weak(b, b + 1, std::memory_order_seq_cst)) return;
        continue;
      }
      std::unique_lock<std::mutex> lock(waitMutex_);
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      cv_.wait(lock, [&] { return busy_.load(std::memory_order_seq_cst) < count(); });
      waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Either a waiter sees the lane given back, or this sees the waiter (both
  // sequentially consistent); the lock orders the wake-up after its wait.
  void release(unsigned lanes = 1) {
    busy_.fetch_sub(lanes, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> lock(waitMutex_); }
    cv_.notify_all();
  }

private:
  std::mutex growMutex_;
  std::chrono::steady_clock::time_point nextGrow_;  // no lane is added before (under growMutex_)
  std::atomic<unsigned> count_{0};
  std::atomic<unsigned> busy_{0};
  std::mutex waitMutex_;
  std::condition_variable cv_;
  std::atomic<unsigned> waiters_{0};
};

thread_local bool laneHeld = false;

}  // namespace

bool workBuffers() {
  Lanes& lanes = Lanes::instance();
  const unsigned wanted = detail::parallelWidth();
  return (lanes.count() >= wanted ? lanes.count() : lanes.grow(wanted)) > 0;
}

unsigned laneCount() { return Lanes::instance().count(); }

void knownBuffers(unsigned n) { Lanes::instance().known(n); }

WorkLane::WorkLane() : owner_(!laneHeld) {
  if (!owner_) return;
  Lanes::instance().take();
  laneHeld = true;
}

WorkLane::~WorkLane() {
  if (!owner_) return;
  laneHeld = false;
  Lanes::instance().release();
}

}  // namespace blas
}  // namespace cudahost
