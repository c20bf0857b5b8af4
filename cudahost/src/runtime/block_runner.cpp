#include "block_runner.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace cudahost {
namespace detail {

namespace ctx = boost::context::detail;

namespace {
// Room for the local arrays of a kernel thread; a guard page below each
// stack turns an overflow into a fault.
constexpr size_t kStackBytes = 128 * 1024;
constexpr unsigned kWarp = 32;

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Stacks are allocated in chunks, per worker, and kept for its lifetime.
constexpr size_t kStacksPerChunk = 32;
}  // namespace

BlockRunner::~BlockRunner() {
  const size_t slot = kStackBytes + pageSize();
  for (size_t i = 0; i < stacks_.size(); i += kStacksPerChunk)
    munmap(stacks_[i] - pageSize(), slot * kStacksPerChunk);
}

BlockRunner& BlockRunner::current() {
  thread_local BlockRunner runner;
  return runner;
}

void BlockRunner::ensureStacks(size_t count) {
  const size_t page = pageSize();
  const size_t slot = kStackBytes + page;
  while (stacks_.size() < count) {
    void* p = mmap(nullptr, slot * kStacksPerChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "cudahost: cannot allocate fiber stacks\n");
      std::abort();
    }
    auto base = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < kStacksPerChunk; ++i) {
      mprotect(base + i * slot, page, PROT_NONE);
      stacks_.push_back(base + i * slot + page);
    }
  }
  if (fibers_.size() < count) fibers_.resize(count);
}

void BlockRunner::fiberMain(ctx::transfer_t t) {
  auto* self = static_cast<BlockRunner*>(t.data);
  self->scheduler_ = t.fctx;
  self->spec_->runThread(self->spec_->context);
  self->running_->state = State::Exited;
  ctx::jump_fcontext(self->scheduler_, nullptr);
  std::abort();  // an exited fiber is never resumed
}

void BlockRunner::start(Fiber& f, size_t slot, uint3 index) {
  f.context = ctx::make_fcontext(stacks_[slot] + kStackBytes, kStackBytes, &BlockRunner::fiberMain);
  f.index = index;
  f.state = State::Runnable;
}

void BlockRunner::resume(Fiber& f) {
  threadIdx = f.index;
  running_ = &f;
  ctx::transfer_t t = ctx::jump_fcontext(f.context, this);
  f.context = t.fctx;
  running_ = nullptr;
}

void BlockRunner::run(const LaunchSpec& spec) {
  spec_ = &spec;
  votes_ = arrivals_ = lastVotes_ = lastArrivals_ = 0;
  ensureStacks(1);
  Fiber& first = fibers_[0];
  start(first, 0, uint3{0, 0, 0});
  resume(first);
  const unsigned threads = spec.block.x * spec.block.y * spec.block.z;
  if (first.state == State::Exited) {
    spec.runRest(spec.context);
    return;
  }
  ensureStacks(threads);
  for (unsigned t = 1; t < threads; ++t)
    start(fibers_[t], t, uint3{t % spec.block.x, (t / spec.block.x) % spec.block.y, t / (spec.block.x * spec.block.y)});
  schedule(threads);
}

// Rounds: within a round each warp runs until all its live threads wait at
// the block barrier (a warp barrier releases the warp); when every warp is
// there, the block barrier opens. In the first round thread 0 is already
// waiting and the other threads have not started.
void BlockRunner::schedule(unsigned threads) {
  for (bool firstRound = true;; firstRound = false) {
    bool live = false;
    for (unsigned lo = 0; lo < threads; lo += kWarp) {
      const unsigned hi = lo + kWarp < threads ? lo + kWarp : threads;
      unsigned atWarp = 0, atBlock = 0;
      for (unsigned t = lo; t < hi; ++t) {
        Fiber& f = fibers_[t];
        if (f.state == State::Runnable || (f.state == State::AtBlockBarrier && !firstRound)) resume(f);
        atWarp += f.state == State::AtWarpBarrier;
        atBlock += f.state == State::AtBlockBarrier;
      }
      while (atWarp != 0) {
        if (atBlock != 0) fail("threads of one warp wait at different barriers (__syncwarp and __syncthreads)");
        atWarp = 0;
        for (unsigned t = lo; t < hi; ++t) {
          Fiber& f = fibers_[t];
          if (f.state == State::AtWarpBarrier) resume(f);
          atWarp += f.state == State::AtWarpBarrier;
          atBlock += f.state == State::AtBlockBarrier;
        }
      }
      live = live || atBlock != 0;
    }
    if (!live) return;
    lastVotes_ = votes_;
    lastArrivals_ = arrivals_;
    votes_ = arrivals_ = 0;
  }
}

int BlockRunner::barrier(BarrierKind kind, BarrierVote vote, int predicate) {
  Fiber* f = running_;
  if (!f)
    fail("reached a barrier that thread 0 of its block did not reach (non-uniform barrier)");
  if (kind == BarrierKind::Block) {
    ++arrivals_;
    votes_ += predicate != 0;
    f->state = State::AtBlockBarrier;
  } else {
    f->state = State::AtWarpBarrier;
  }
  ctx::transfer_t t = ctx::jump_fcontext(scheduler_, nullptr);
  scheduler_ = t.fctx;
  switch (vote) {
    case BarrierVote::And: return lastVotes_ == lastArrivals_;
    case BarrierVote::Or: return lastVotes_ != 0;
    default: return lastVotes_;
  }
}

void BlockRunner::fail(const char* what) const {
  std::fprintf(stderr, "cudahost: kernel %s: thread (%u,%u,%u) of block (%u,%u,%u) %s\n",
               spec_ ? spec_->name : "(none)", threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y,
               blockIdx.z, what);
  std::fflush(stderr);
  std::abort();
}

int barrier(BarrierKind kind, BarrierVote vote, int predicate) {
  return BlockRunner::current().barrier(kind, vote, predicate);
}

}  // namespace detail
}  // namespace cudahost
