// Runs the threads of one block on the calling worker thread.
//
// Thread 0 runs first. If it ends without reaching a barrier, the other
// threads run as plain calls (the fast path of kernels without barriers).
// Otherwise the other threads run as fibers and a scheduler switches between
// all of them at barriers, warp by warp. Fiber stacks are pooled per worker.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>
#include <vector>

#include "cudahost/device_runtime.h"
#include "cudahost/launch.h"

namespace cudahost {
namespace detail {

class BlockRunner {
public:
  BlockRunner() = default;
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  // The runner of the calling thread.
  static BlockRunner& current();

  // Runs the block whose coordinates are already in blockIdx/blockDim.
  void run(const LaunchSpec& spec);
  int barrier(BarrierKind kind, BarrierVote vote, int predicate);

private:
  enum class State : unsigned char { Runnable, AtBlockBarrier, AtWarpBarrier, Exited };
  struct Fiber {
    boost::context::detail::fcontext_t context;
    uint3 index;
    State state;
  };

  static void fiberMain(boost::context::detail::transfer_t t);
  static void schedulerMain(boost::context::detail::transfer_t t);
  void start(Fiber& f, size_t slot, uint3 index);
  void received(boost::context::detail::transfer_t t);
  void handOff(Fiber& from);
  void runPass(unsigned lo);
  void schedule(unsigned threads);
  void ensureStacks(size_t count);
  [[noreturn]] void fail(const char* what) const;

  std::vector<unsigned char*> stacks_;  // lowest usable address of each stack
  std::vector<Fiber> fibers_;
  boost::context::detail::fcontext_t scheduler_ = nullptr;  // where the last thread of a pass goes
  Fiber* running_ = nullptr;                                // null while threads run as plain calls
  const LaunchSpec* spec_ = nullptr;
  unsigned threads_ = 0;                  // of the current block
  unsigned passEnd_ = 0;                  // end of the warp being run
  bool schedulerStarted_ = false;         // whether thread 0 reached a barrier
  int votes_ = 0, arrivals_ = 0;          // at the barrier being gathered
  int lastVotes_ = 0, lastArrivals_ = 0;  // of the barrier just passed
};

}  // namespace detail
}  // namespace cudahost
