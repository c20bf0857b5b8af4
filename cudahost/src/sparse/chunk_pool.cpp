/*
 * Keeps one process-wide set of helper threads that, together with the calling thread, run the
 * numbered chunks of a job. Each participant claims chunk indices from a shared atomic counter.
 * run publishes the job under mutex_ and bumps generation_ to wake the helpers. It then drains
 * chunks itself and waits on done_ until every chunk is counted and no helper still holds a copy
 * of the job. submit_ lets only one job run at a time. forRowRanges cuts a row range into about
 * four chunks per thread and passes them to forEachChunk.
 */
#include "chunk_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace cudahost {
namespace sparse {
namespace {

class ChunkPool {
public:
  static ChunkPool& instance() {
    static ChunkPool pool;
    return pool;
  }

  // Counts the helpers plus the caller; a machine reporting zero or one hardware thread gives
  // width 1.
  int width() const { return static_cast<int>(threads_.size()) + 1; }

  void run(int chunks, const std::function<void(int)>& body) {
    // With one chunk or no helpers, the chunks run in order on the caller without any locking.
    if (chunks <= 1 || threads_.empty()) {
      for (int c = 0; c < chunks; ++c) body(c);
      return;
    }
    // Held for the whole call, so a second caller waits until this job's body is no longer
    // referenced.
    std::lock_guard<std::mutex> oneJob(submit_);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = Job{&body, chunks};
    next_.store(0, std::memory_order_relaxed);
    pending_ = chunks;
    // The new generation is what wakes helpers waiting in serve; pending_ counts chunks not yet
    // accounted for.
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    // The caller claims chunks from the same counter as the helpers, so each index runs once.
    const int finished = drain(job_);
    lock.lock();
    pending_ -= finished;
    // Helpers copy the job under the lock, so once none is busy and every
    // chunk has run, nothing refers to this call's body any more.
    done_.wait(lock, [this] { return pending_ == 0 && busy_ == 0; });
  }

  ~ChunkPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

private:
  struct Job {
    const std::function<void(int)>* body = nullptr;
    int chunks = 0;
  };

  ChunkPool() {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Spawns hw - 1 helpers because the caller is the remaining participant; for example, 8
    // hardware threads give 7 helpers and width 8.
    for (unsigned i = 1; i < hw; ++i) threads_.emplace_back([this] { serve(); });
  }

  int drain(const Job& job) {
    int finished = 0;
    for (int c = next_.fetch_add(1); c < job.chunks; c = next_.fetch_add(1)) {
      (*job.body)(c);
      ++finished;
    }
    return finished;
  }

  void serve() {
    unsigned seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      // A helper that wakes after the chunks are all counted finds pending_ at 0 and goes back to
      // waiting.
      if (pending_ == 0) continue;
      // Copied under the lock, so the helper does not read job_ after run returns and the next job
      // overwrites it.
      const Job job = job_;
      ++busy_;
      lock.unlock();
      const int finished = drain(job);
      lock.lock();
      --busy_;
      pending_ -= finished;
      if (pending_ == 0 && busy_ == 0) done_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex submit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job job_;
  std::atomic<int> next_{0};
  int pending_ = 0;
  int busy_ = 0;
  unsigned generation_ = 0;
  bool stop_ = false;
};

}  // namespace

void forEachChunk(int chunks, const std::function<void(int)>& body) {
  ChunkPool::instance().run(chunks, body);
}

int chunkPoolWidth() { return ChunkPool::instance().width(); }

void forRowRanges(int64_t rows, double work,
                  const std::function<void(int64_t, int64_t)>& body) {
  // Below this many multiply-adds a hand-over to other threads costs more
  // than it saves.
  constexpr double kParallelWork = 1 << 16;
  if (rows <= 0) return;
  // Work below 65536 multiply-adds, or a single row, runs as one range on the caller.
  if (work < kParallelWork || rows < 2) {
    body(0, rows);
    return;
  }
  // A few chunks per thread even out rows of unequal length.
  const int64_t chunks = std::min<int64_t>(rows, 4 * static_cast<int64_t>(chunkPoolWidth()));
  const int64_t per = (rows + chunks - 1) / chunks;
  // Example: 10 rows with width 2 give chunks = min(10, 8) = 8 and per = ceil(10/8) = 2, so count
  // = 5 ranges: [0,2), [2,4), … [8,10).
  const int count = static_cast<int>((rows + per - 1) / per);
  forEachChunk(count, [&](int c) {
    const int64_t first = c * per;
    body(first, std::min(rows, first + per));
  });
}

}  // namespace sparse
}  // namespace cudahost
