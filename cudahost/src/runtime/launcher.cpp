// Kernel launches: configuration checks and a persistent pool of worker
// threads that run the blocks of a grid, and the host loops of the linear
// algebra on the same threads. The launching thread works too, so a grid of
// one block wakes nobody.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "block_runner.h"
#include "cpu_budget.h"
#include "cudahost/control.h"
#include "cudahost/launch.h"
#include "cudahost/tasks.h"
#include "launch_limits.h"
#include "parallel_for.h"
#include "runtime_internal.h"

namespace cudahost {
namespace detail {

namespace {

// How long to busy-wait before sleeping: back-to-back launches find the
// workers awake, idle workers soon stop taking CPU from the host thread.
// Over a training step of a small convolutional net, half the gaps between
// jobs were under 4 us and a quarter over 16 us; waiting 15 us instead of
// 50 us took less CPU time for the same elapsed time.
constexpr std::chrono::microseconds kSpinTime(15);
constexpr uint64_t kChunksPerWorker = 16;
// A job that the launching thread would finish alone within this time runs
// on it alone: waking helpers, and waiting for one that the system has not
// yet given a core, costs more than such a job (the grids of a small
// problem's solver steps take a microsecond or two).
constexpr std::chrono::microseconds kSoloTime(4);
// A job found too long to run alone wakes the helpers at once when it comes
// again (same launch site, same size), instead of running its first chunk
// alone to find out: in a grid of a few large blocks the others waited for
// that whole block. Every kReprobe-th run of such a job measures again.
constexpr unsigned kReprobe = 64;
constexpr unsigned kKnownJobs = 256;
// What a helper thread takes of the address space: its stack and the memory
// pool that the C library gives each thread that allocates.
constexpr size_t kHelperBytes = size_t(72) << 20;
// How long a woken helper may take to take up its job before the launching
// thread moves it off the launching thread's CPU (see nudgeLate).
constexpr std::chrono::microseconds kJoinTime(30);
// The most launches that run without moving helpers after moves that did
// not pay (see judgeNudge).
constexpr unsigned kMaxNudgePause = 1024;
// How long a refused helper start holds off the next one.
constexpr std::chrono::milliseconds kStartPause(100);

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

// As many workers as the process may keep busy: more would only take turns
// on the same cores and wait for each other at every launch.
unsigned defaultWorkers() { return cpuBudget(); }

// The per-worker dynamic shared memory buffer, sized for the largest launch.
void ensureDynamicShared() {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  if (!buffer) {
    buffer.reset(new unsigned char[limits::kSharedBytesPerBlock + 64]);
    auto p = reinterpret_cast<std::uintptr_t>(buffer.get());
    dynamicSharedBase = reinterpret_cast<unsigned char*>((p + 63) & ~std::uintptr_t(63));
  }
}

// The floating-point control modes of the calling thread (on x86 the
// control bits of MXCSR: rounding, flush-to-zero, denormals-are-zero,
// exception masks), and setting them, the sticky exception flags left as
// they are.
#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned kStatusFlags = 0x3fu;
unsigned threadFloatModes() { return _mm_getcsr() & ~kStatusFlags; }
void setThreadFloatModes(unsigned modes) {
  const unsigned csr = _mm_getcsr();
  if ((csr & ~kStatusFlags) != modes) _mm_setcsr(modes | (csr & kStatusFlags));
}
#else
unsigned threadFloatModes() { return 0; }
void setThreadFloatModes(unsigned) {}
#endif

// A job: `count` items taken `chunk` at a time by every thread that takes
// part; run() computes the items [first, last).
struct Job {
  void (*run)(const void* context, uint64_t first, uint64_t last);
  const void* context;
  uint64_t count;
  uint64_t chunk;  // 0: several chunks per thread, for an even load
  uintptr_t site;  // the launch site (its kernel or loop body), as a number
  // Whether the first chunk may be run alone to tell what the job costs.
  // Not for tasks: a task may take every item of its caller's work from a
  // shared counter, so that the first one run alone was the whole job.
  bool probe = true;
  unsigned width = 0;  // the most threads that take part (0: every worker)
  // The launching thread's floating-point modes, under which every thread
  // runs its pieces: a caller that flushes subnormals has them flushed in
  // its kernels, and the next caller's kernels compute as it does.
  unsigned floatModes = 0;
};

// Whether this thread is running a piece of a job. A job started from there
// would wait for the pool it is part of.
thread_local bool insidePool = false;

class InsidePool {
public:
  InsidePool() { insidePool = true; }
  ~InsidePool() { insidePool = false; }
};

// Whether this thread is running a host task (runTasks): its launches run
// the whole grid on this thread. And whether it is running blocks of a grid,
// from which no launch may start.
thread_local bool insideTask = false;
thread_local bool insideGrid = false;

// Sets a thread-local flag for a scope, restoring what it was.
class FlagScope {
public:
  explicit FlagScope(bool& flag) : flag_(flag), saved_(flag) { flag = true; }
  ~FlagScope() { flag_ = saved_; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

private:
  bool& flag_;
  bool saved_;
};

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

  // Joins the workers; they are started again by the next job. Called when
  // the library is unloaded or the process exits, so that no worker runs
  // code that is about to go away.
  void shutdown() {
    std::lock_guard<std::mutex> lock(launchMutex_);
    stopHelpers();
  }

  // Read without the lock, so that code running inside a job may ask.
  unsigned size() const { return workers_.load(std::memory_order_relaxed); }

  void resize(unsigned n) {
    std::lock_guard<std::mutex> lock(launchMutex_);
    stopHelpers();
    workers_.store(n == 0 ? defaultWorkers() : n, std::memory_order_relaxed);
  }

  // Returns when every item has run, not when every woken helper has
  // checked in: on a busy machine a helper may get a core only much later,
  // and then finds the job finished (it keeps the job's state alive, never
  // its context).
  void run(const Job& job) {
    std::lock_guard<std::mutex> lock(launchMutex_);
    const uint64_t pieces = job.chunk == 0 ? job.count : (job.count + job.chunk - 1) / job.chunk;
    const unsigned threads = job.width == 0 ? size() : std::min(job.width, size());
    unsigned helpers = static_cast<unsigned>(std::min<uint64_t>(pieces, threads) - 1);
    // Items are taken in chunks so that the shared counter is not fought
    // over for every item; several chunks per thread keep the load even.
    Job chunked = job;
    chunked.floatModes = threadFloatModes();
    if (chunked.chunk == 0) {
      chunked.chunk = std::max<uint64_t>(1, job.count / (uint64_t(helpers + 1) * kChunksPerWorker));
    }
    JobState local(chunked);
    InsidePool inside;
    if (helpers == 0) {
      work(local);
      return;
    }
    KnownJob& known = knownJobs_[(job.site ^ (job.site >> 12) ^ job.count * 0x9e3779b97f4a7c15u) % kKnownJobs];
    const bool same = known.site == job.site && known.count == job.count;
    if (job.probe && (!same || ++known.runs % kReprobe == 0)) {
      // The first chunk tells what the job costs: one that this thread ends
      // alone within kSoloTime wakes nobody.
      const auto start = std::chrono::steady_clock::now();
      if (!workChunk(local)) return;
      const auto first = std::chrono::steady_clock::now() - start;
      const uint64_t chunks = (job.count + chunked.chunk - 1) / chunked.chunk;
      if (first * static_cast<int64_t>(chunks - 1) < kSoloTime) {
        if (same) known = KnownJob{};
        work(local);
        return;
      }
      if (!same) known = KnownJob{job.site, job.count, 0};
    }
    // Only a job that helpers join needs state that may outlive this call:
    // it goes on from where this thread left it.
    auto shared = std::make_shared<JobState>(chunked);
    shared->next.store(local.next.load(std::memory_order_relaxed), std::memory_order_relaxed);
    shared->done.store(local.done.load(std::memory_order_relaxed), std::memory_order_relaxed);
    helpers = startHelpers(helpers);
    {
      std::lock_guard<std::mutex> current(currentMutex_);
      current_ = shared;
    }
    for (unsigned i = 0; i < helpers; ++i) helpers_[i]->wake();
    lead(*shared, helpers);
    waitDone(*shared);
    std::lock_guard<std::mutex> current(currentMutex_);
    current_.reset();
  }

private:
  struct JobState {
    explicit JobState(const Job& job) : job(job) {}
    Job job;
    alignas(64) std::atomic<uint64_t> next{0};
    alignas(64) std::atomic<uint64_t> done{0};  // items that have run
  };

  struct Helper {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<uint64_t> ticket{0};
    std::atomic<bool> sleeping{false};  // set under the mutex before waiting on cv
    bool stop = false;
    std::atomic<uint64_t> taken{0};  // the last ticket the helper took up
    std::atomic<bool> moved{false};  // its CPUs narrowed by nudgeLate
    cpu_set_t home;                  // the CPUs it may run on

    // A spinning helper sees the new ticket by itself: only a sleeping one
    // costs a lock and a system call. Either the helper's predicate check
    // sees the ticket, or this sees sleeping (both sequentially consistent);
    // the lock then orders the notification after the helper's wait began.
    void wake() {
      ticket.fetch_add(1, std::memory_order_seq_cst);
      if (!sleeping.load(std::memory_order_seq_cst)) return;
      { std::lock_guard<std::mutex> lock(mutex); }
      cv.notify_one();
    }
  };

  // Returns how many helpers there are, at most count. When the system
  // refuses another thread, or under a limit on the address space the
  // helpers would take more than an eighth of it or leave less room than
  // one more takes (so that the pool leaves room for the memory of the calls
  // it serves), the job runs on fewer (a legal schedule), and no helper is
  // started for a while.
  unsigned startHelpers(unsigned count) {
    if (helpers_.size() < count && std::chrono::steady_clock::now() >= nextStart_) {
      const size_t share = addressSpaceLimit() / 8;
      // A helper's memory pool is mapped at its first allocation, which
      // may come after the next helper starts.
      for (size_t started = 0; helpers_.size() < count; ++started) {
        const bool room =
            (helpers_.size() + 1) * kHelperBytes <= share && addressSpaceHas((started + 2) * kHelperBytes);
        if (!room || !startHelper()) {
          nextStart_ = std::chrono::steady_clock::now() + kStartPause;
          break;
        }
      }
    }
    return std::min<unsigned>(count, static_cast<unsigned>(helpers_.size()));
  }

  // A helper takes no signal sent to the process: the caller's thread does,
  // as in a process without helpers. The process's handler may not return
  // (a long jump out of the call), and run on a helper it would jump onto
  // the caller's stack. Faults of the helper's own (SIGSEGV, SIGBUS, SIGFPE,
  // SIGILL, SIGTRAP, SIGSYS) still reach it.
  bool startHelper() {
    sigset_t taken, previous;
    sigfillset(&taken);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&taken, fault);
    pthread_sigmask(SIG_BLOCK, &taken, &previous);  // the new thread inherits the mask
    bool started = false;
    try {
      helpers_.reserve(helpers_.size() + 1);
      auto h = std::make_unique<Helper>();
      if (sched_getaffinity(0, sizeof h->home, &h->home) != 0) CPU_ZERO(&h->home);
      Helper* raw = h.get();
      h->thread = std::thread([this, raw] { helperLoop(*raw); });
      helpers_.push_back(std::move(h));
      started = true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
  }

  // Every helper is told before any is waited for: they wake and end at
  // once, where one at a time the process's exit waited for each in turn.
  void stopHelpers() {
    for (auto& h : helpers_) {
      {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->stop = true;
      }
      h->cv.notify_one();
    }
    for (auto& h : helpers_) h->thread.join();
    helpers_.clear();
  }

  // Spins briefly after each job, then sleeps: back-to-back jobs find the
  // helper awake, and an idle process keeps no core busy.
  void helperLoop(Helper& h) {
    insidePool = true;  // a helper only ever runs pieces of jobs
    uint64_t seen = 0;
    for (;;) {
      if (!spinUntil([&] { return h.ticket.load(std::memory_order_acquire) != seen; })) {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.sleeping.store(true, std::memory_order_seq_cst);
        h.cv.wait(lock, [&] { return h.stop || h.ticket.load(std::memory_order_seq_cst) != seen; });
        h.sleeping.store(false, std::memory_order_relaxed);
        if (h.stop) return;
      }
      seen = h.ticket.load(std::memory_order_acquire);
      h.taken.store(seen, std::memory_order_release);
      // Moved off the launching thread's CPU: the helper may go anywhere
      // again, and stays where it now runs until the scheduler moves it.
      if (h.moved.exchange(false, std::memory_order_acq_rel)) {
        pthread_setaffinity_np(pthread_self(), sizeof h.home, &h.home);
      }
      std::shared_ptr<JobState> state;
      {
        std::lock_guard<std::mutex> current(currentMutex_);
        state = current_;
      }
      if (state) {
        setThreadFloatModes(state->job.floatModes);
        work(*state);
      }
    }
  }

  void waitDone(const JobState& state) {
    const uint64_t count = state.job.count;
    if (spinUntil([&] { return state.done.load(std::memory_order_acquire) == count; })) return;
    std::unique_lock<std::mutex> lock(doneMutex_);
    launcherSleeping_.store(true, std::memory_order_seq_cst);
    doneCv_.wait(lock, [&] { return state.done.load(std::memory_order_seq_cst) == count; });
    launcherSleeping_.store(false, std::memory_order_relaxed);
  }

  // The launching thread's share of a job whose helpers were just woken:
  // after kJoinTime it moves those that have not taken up the job (see
  // nudgeLate), unless moving has stopped paying (see judgeNudge).
  void lead(JobState& state, unsigned helpers) {
    if (nudgePause_ > 0) {
      --nudgePause_;
      work(state);
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + kJoinTime;
    std::vector<Helper*> moved;
    bool judged = false;
    while (workChunk(state)) {
      if (judged || std::chrono::steady_clock::now() <= deadline) continue;
      if (moved.empty()) {
        judged = !nudgeLate(helpers, moved);
        deadline = std::chrono::steady_clock::now() + kJoinTime;
      } else {
        judged = true;
        judgeNudge(moved);
      }
    }
    // A job that ended sooner tells nothing either way.
    if (!judged && !moved.empty() && std::chrono::steady_clock::now() > deadline) judgeNudge(moved);
  }

  // A woken helper is meant for another CPU, but the scheduler may queue it
  // behind the thread that woke it, on that thread's busy CPU, while another
  // stays idle: on virtual machines whose idle CPUs do not look idle to it,
  // for milliseconds, so that the job runs on one CPU (the pair solves of 50
  // small classes took as much CPU time as elapsed time on 2 CPUs). Such a
  // helper is moved off this thread's CPU; it takes back its whole set of
  // CPUs when it runs. Returns whether any was moved (into moved).
  bool nudgeLate(unsigned helpers, std::vector<Helper*>& moved) {
    const int here = sched_getcpu();
    if (here < 0) return false;
    for (unsigned i = 0; i < helpers; ++i) {
      Helper& h = *helpers_[i];
      if (h.taken.load(std::memory_order_acquire) == h.ticket.load(std::memory_order_acquire)) continue;
      cpu_set_t elsewhere = h.home;
      CPU_CLR(here, &elsewhere);
      if (CPU_COUNT(&elsewhere) == 0) continue;
      // Narrowed first: a helper that finds moved set after the narrowing
      // always undoes it, if only at its next job.
      if (pthread_setaffinity_np(h.thread.native_handle(), sizeof elsewhere, &elsewhere) == 0) {
        h.moved.store(true, std::memory_order_release);
        moved.push_back(&h);
      }
    }
    return !moved.empty();
  }

  // A moved helper that has not taken up the job within kJoinTime more found
  // no idle CPU either: the machine is busy, where moving only confines the
  // helpers. Moving then pauses for twice as many jobs each time (up to
  // kMaxNudgePause), until it pays again.
  void judgeNudge(const std::vector<Helper*>& moved) {
    const bool paid = std::all_of(moved.begin(), moved.end(), [](const Helper* h) {
      return h->taken.load(std::memory_order_acquire) == h->ticket.load(std::memory_order_acquire);
    });
    nudgeBackoff_ = paid ? 0 : std::min(kMaxNudgePause, std::max(1u, 2 * nudgeBackoff_));
    nudgePause_ = nudgeBackoff_;
  }

  // Takes chunks from the job's counter until none is left.
  void work(JobState& state) {
    while (workChunk(state)) {
    }
  }

  // Runs the next chunk of the job, if any is left; whoever runs the last
  // items wakes the launching thread.
  bool workChunk(JobState& state) {
    const Job& job = state.job;
    const uint64_t first = state.next.fetch_add(job.chunk, std::memory_order_relaxed);
    if (first >= job.count) return false;
    const uint64_t last = std::min(job.count, first + job.chunk);
    job.run(job.context, first, last);
    // The launching thread is woken only when it went to sleep (the same
    // handshake as a helper's).
    if (state.done.fetch_add(last - first, std::memory_order_seq_cst) + (last - first) == job.count &&
        launcherSleeping_.load(std::memory_order_seq_cst)) {
      { std::lock_guard<std::mutex> lock(doneMutex_); }
      doneCv_.notify_all();
    }
    return true;
  }

  std::mutex launchMutex_;
  // Jobs that run without moving late helpers, and the pause after the next
  // move that does not pay (read and written under launchMutex_).
  unsigned nudgePause_ = 0;
  unsigned nudgeBackoff_ = 0;
  std::chrono::steady_clock::time_point nextStart_;  // no helper is started before
  std::atomic<unsigned> workers_{defaultWorkers()};
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::mutex currentMutex_;
  // Jobs too long to run alone, by launch site and size (read and written
  // under launchMutex_).
  struct KnownJob {
    uintptr_t site = 0;
    uint64_t count = 0;
    unsigned runs = 0;
  };
  KnownJob knownJobs_[kKnownJobs];
  std::shared_ptr<JobState> current_;  // the job helpers join when woken
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  std::atomic<bool> launcherSleeping_{false};  // set under doneMutex_ before waiting on doneCv_
};

// A grid as a job. A block that cannot get the memory it needs (fiber
// stacks, shared memory) fails the launch; the blocks not yet begun are
// skipped.
struct GridJob {
  const LaunchSpec& spec;
  std::atomic<bool> outOfMemory{false};
};

// Runs the blocks [first, last) of a grid, numbered x fastest.
void runBlocks(const void* context, uint64_t first, uint64_t last) {
  auto& job = *static_cast<GridJob*>(const_cast<void*>(context));
  if (job.outOfMemory.load(std::memory_order_relaxed)) return;
  const LaunchSpec& spec = job.spec;
  FlagScope grid(insideGrid);
  try {
    ensureDynamicShared();
    BlockRunner& runner = BlockRunner::current();
    blockDim = uint3{spec.block.x, spec.block.y, spec.block.z};
    gridDim = uint3{spec.grid.x, spec.grid.y, spec.grid.z};
    const uint64_t gx = spec.grid.x, gxy = gx * spec.grid.y;
    for (uint64_t b = first; b < last && !job.outOfMemory.load(std::memory_order_relaxed); ++b) {
      blockIdx =
          uint3{static_cast<unsigned>(b % gx), static_cast<unsigned>((b % gxy) / gx), static_cast<unsigned>(b / gxy)};
      runner.run(spec);
    }
  } catch (const std::bad_alloc&) {
    job.outOfMemory.store(true, std::memory_order_relaxed);
  }
}

// A host loop as a job; remembers the first exception so that no worker
// thread lets one escape.
struct RangeJob {
  RangeBody body;
  void* context;
  std::atomic<bool> failed{false};
  std::exception_ptr error;
};

void runRange(const void* context, uint64_t first, uint64_t last) {
  auto& job = *static_cast<RangeJob*>(const_cast<void*>(context));
  if (job.failed.load(std::memory_order_relaxed)) return;
  try {
    job.body(job.context, static_cast<int64_t>(first), static_cast<int64_t>(last));
  } catch (...) {
    if (!job.failed.exchange(true)) job.error = std::current_exception();
  }
}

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
  const uint64_t blocks = uint64_t(spec.grid.x) * spec.grid.y * spec.grid.z;
  // A task's grid runs on the task's own thread, its blocks one after
  // another (a legal schedule): the other workers run other tasks.
  GridJob job{spec};
  if (insideTask && !insideGrid) {
    runBlocks(&job, 0, blocks);
  } else if (insidePool) {
    // From inside a kernel or a host loop the launch would wait for the
    // very workers that run its caller.
    record(cudaErrorNotSupported);
    return;
  } else {
    try {
      WorkerPool::instance().run(Job{runBlocks, &job, blocks, 0, reinterpret_cast<uintptr_t>(spec.runThread)});
    } catch (const std::bad_alloc&) {
      job.outOfMemory = true;
    }
  }
  if (job.outOfMemory) record(cudaErrorMemoryAllocation);
}

namespace {

void runRanges(int64_t count, int64_t grain, RangeBody body, void* context, bool probe, unsigned width) {
  if (count <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  if (insidePool || count <= grain) {
    body(context, 0, count);
    return;
  }
  RangeJob job{body, context, {false}, nullptr};
  WorkerPool::instance().run(Job{runRange, &job, static_cast<uint64_t>(count), static_cast<uint64_t>(grain),
                                 reinterpret_cast<uintptr_t>(body), probe, width});
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace

void parallelForRanges(int64_t count, int64_t grain, RangeBody body, void* context) {
  runRanges(count, grain, body, context, true, 0);
}

unsigned parallelWidth() { return WorkerPool::instance().size(); }

}  // namespace detail

void runTasks(uint64_t count, TaskBody body, void* context, unsigned width) {
  if (count == 1) {
    body(context, 0);
    return;
  }
  struct Tasks {
    TaskBody body;
    void* context;
  } tasks{body, context};
  detail::runRanges(
      static_cast<int64_t>(count), 1,
      [](void* c, int64_t first, int64_t last) {
        const Tasks& t = *static_cast<const Tasks*>(c);
        detail::FlagScope task(detail::insideTask);
        for (int64_t i = first; i < last; ++i) t.body(t.context, static_cast<uint64_t>(i));
      },
      &tasks, false, width);
}

void setWorkerCount(unsigned n) { detail::WorkerPool::instance().resize(n); }
unsigned workerCount() { return detail::WorkerPool::instance().size(); }

}  // namespace cudahost
