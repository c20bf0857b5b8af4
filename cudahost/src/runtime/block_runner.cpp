#include "block_runner.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "runtime_internal.h"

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

constexpr size_t kStaggerBytes = 192;  // three cache lines
constexpr size_t kStaggerSlots = 21;   // staggers stay below a page

// Stacks are allocated in chunks, per worker, and kept for its lifetime.
constexpr size_t kStacksPerChunk = 32;
}  // namespace

BlockRunner::~BlockRunner() {
  const size_t slot = kStackBytes + pageSize();
  for (size_t i = 0; i < stacks_.size(); i += kStacksPerChunk) munmap(stacks_[i] - pageSize(), slot * kStacksPerChunk);
}

BlockRunner& BlockRunner::current() {
  thread_local BlockRunner runner;
  return runner;
}

// Throws std::bad_alloc when the address space is exhausted; the stacks
// already held stay usable.
void BlockRunner::ensureStacks(size_t count) {
  const size_t page = pageSize();
  const size_t slot = kStackBytes + page;
  while (stacks_.size() < count) {
    stacks_.reserve(stacks_.size() + kStacksPerChunk);
    const auto map = [&] {
      return mmap(nullptr, slot * kStacksPerChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                  -1, 0);
    };
    void* p = map();
    if (p == MAP_FAILED) {
      releaseCachedMemory();
      p = map();
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto base = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < kStacksPerChunk; ++i) {
      // Each guard page splits the mapping, which fails once the process
      // has as many mappings as the system allows.
      if (mprotect(base + i * slot, page, PROT_NONE) != 0) {
        munmap(p, slot * kStacksPerChunk);
        throw std::bad_alloc();
      }
    }
    for (size_t i = 0; i < kStacksPerChunk; ++i) stacks_.push_back(base + i * slot + page);
  }
}

// A thread that stops (at a barrier, or at its end) hands the worker straight
// to the next thread of the current pass, or back to the scheduler after the
// last one: one switch per thread instead of two. The receiver of a switch
// stores the sender's context (data names the sending fiber, null for the
// scheduler).
void BlockRunner::received(ctx::transfer_t t) {
  if (t.data)
    static_cast<Fiber*>(t.data)->context = t.fctx;
  else
    scheduler_ = t.fctx;
}

void BlockRunner::handOff(Fiber& from) {
  for (unsigned t = static_cast<unsigned>(&from - fibers_.data()) + 1; t < passEnd_; ++t) {
    Fiber& next = fibers_[t];
    if (next.state == State::Runnable) {
      threadIdx = next.index;
      running_ = &next;
      received(ctx::jump_fcontext(next.context, &from));
      return;
    }
  }
  running_ = nullptr;
  received(ctx::jump_fcontext(scheduler_, &from));
}

void BlockRunner::fiberMain(ctx::transfer_t t) {
  BlockRunner& self = current();
  self.received(t);
  self.spec_->runThread(self.spec_->context);
  Fiber& f = *self.running_;
  f.state = State::Exited;
  self.handOff(f);
  std::abort();  // an exited fiber is never resumed
}

// Stack tops are staggered by a few cache lines per slot: tops at the same
// offset within a page would share cache sets, and every barrier touches the
// saved context at the top of each thread's stack.
void BlockRunner::start(Fiber& f, size_t slot, uint3 index) {
  const size_t stagger = (slot % kStaggerSlots) * kStaggerBytes;
  f.context = ctx::make_fcontext(stacks_[slot] + kStackBytes - stagger, kStackBytes - stagger, &BlockRunner::fiberMain);
  f.index = index;
  f.state = State::Runnable;
}

// Thread 0 runs as a plain call on the worker's own stack. If it reaches a
// barrier, its context is saved there and a scheduler fiber takes over; when
// thread 0 later ends, control returns to the scheduler, which comes back
// here once every thread of the block has ended.
void BlockRunner::run(const LaunchSpec& spec) {
  spec_ = &spec;
  threads_ = spec.block.x * spec.block.y * spec.block.z;
  votes_ = arrivals_ = lastVotes_ = lastArrivals_ = 0;
  schedulerStarted_ = false;
  if (fibers_.size() < threads_) fibers_.resize(threads_);
  Fiber& first = fibers_[0];
  first.index = uint3{0, 0, 0};
  first.state = State::Runnable;
  threadIdx = first.index;
  running_ = &first;
  spec.runThread(spec.context);
  if (!schedulerStarted_) {
    running_ = nullptr;
    spec.runRest(spec.context);
    return;
  }
  first.state = State::Exited;
  handOff(first);  // comes back when the block is done
}

void BlockRunner::schedulerMain(ctx::transfer_t t) {
  BlockRunner& self = current();
  self.received(t);  // thread 0, waiting at its first barrier
  self.running_ = nullptr;
  const LaunchSpec& spec = *self.spec_;
  for (unsigned i = 1; i < self.threads_; ++i)
    self.start(self.fibers_[i], i,
               uint3{i % spec.block.x, (i / spec.block.x) % spec.block.y, i / (spec.block.x * spec.block.y)});
  self.schedule(self.threads_);
  // Thread 0 ended in run(), whose context was stored when it handed off.
  ctx::jump_fcontext(self.fibers_[0].context, nullptr);
  std::abort();  // the scheduler of a finished block is never resumed
}

// Runs the runnable threads of [lo, passEnd_) in index order, each until it
// stops; they hand off to one another.
void BlockRunner::runPass(unsigned lo) {
  for (unsigned t = lo; t < passEnd_; ++t) {
    Fiber& f = fibers_[t];
    if (f.state == State::Runnable) {
      threadIdx = f.index;
      running_ = &f;
      received(ctx::jump_fcontext(f.context, nullptr));
      return;
    }
  }
}

// Rounds: within a round each warp runs until all its live threads wait at
// the block barrier (a warp barrier releases the warp); when every warp is
// there, the block barrier opens. In the first round thread 0 is already
// waiting and the other threads have not started.
void BlockRunner::schedule(unsigned threads) {
  for (;;) {
    bool live = false;
    for (unsigned lo = 0; lo < threads; lo += kWarp) {
      passEnd_ = lo + kWarp < threads ? lo + kWarp : threads;
      for (;;) {
        runPass(lo);
        unsigned atWarp = 0, atBlock = 0;
        for (unsigned t = lo; t < passEnd_; ++t) {
          atWarp += fibers_[t].state == State::AtWarpBarrier;
          atBlock += fibers_[t].state == State::AtBlockBarrier;
        }
        if (atWarp == 0) {
          live = live || atBlock != 0;
          break;
        }
        if (atBlock != 0) fail("threads of one warp wait at different barriers (__syncwarp and __syncthreads)");
        for (unsigned t = lo; t < passEnd_; ++t)
          if (fibers_[t].state == State::AtWarpBarrier) fibers_[t].state = State::Runnable;
      }
    }
    if (!live) return;
    for (unsigned t = 0; t < threads; ++t)
      if (fibers_[t].state == State::AtBlockBarrier) fibers_[t].state = State::Runnable;
    lastVotes_ = votes_;
    lastArrivals_ = arrivals_;
    votes_ = arrivals_ = 0;
  }
}

int BlockRunner::barrier(BarrierKind kind, BarrierVote vote, int predicate) {
  Fiber* f = running_;
  if (!f) fail("reached a barrier that thread 0 of its block did not reach (non-uniform barrier)");
  // Thread 0 still runs on the worker's own stack here, so a failure unwinds
  // out of the launch before any other thread of the block has started.
  if (!schedulerStarted_) ensureStacks(threads_);
  if (kind == BarrierKind::Block) {
    ++arrivals_;
    votes_ += predicate != 0;
    f->state = State::AtBlockBarrier;
  } else {
    f->state = State::AtWarpBarrier;
  }
  if (!schedulerStarted_) {
    // Thread 0's first barrier: the other threads start as fibers, with the
    // scheduler on a fiber of its own (stack slot 0, which thread 0 does not use).
    schedulerStarted_ = true;
    running_ = nullptr;
    received(
        ctx::jump_fcontext(ctx::make_fcontext(stacks_[0] + kStackBytes, kStackBytes, &BlockRunner::schedulerMain), f));
  } else {
    handOff(*f);
  }
  switch (vote) {
    case BarrierVote::And:
      return lastVotes_ == lastArrivals_;
    case BarrierVote::Or:
      return lastVotes_ != 0;
    default:
      return lastVotes_;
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
