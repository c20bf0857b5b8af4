// Built-in variables, barriers and shared memory of kernels on the host.
//
// A block runs on one worker thread; its threads are fibers (or plain calls
// when the block has no barrier), so per-thread coordinates and per-block
// shared memory are thread_local storage of the worker.
#pragma once

#include "../vector_types.h"

// Inline definitions let the compiler see that they need no dynamic
// initialisation, so every access is a plain thread-local load.
inline thread_local uint3 threadIdx;
inline thread_local uint3 blockIdx;
inline thread_local uint3 blockDim;
inline thread_local uint3 gridDim;

// Static shared memory: one block at a time runs on a worker and its fibers
// share the worker's OS thread.
#ifndef __shared__
#define __shared__ static thread_local
#endif

namespace cudahost {
namespace detail {

enum class BarrierKind { Block, Warp };
enum class BarrierVote { Count, And, Or };
// Suspends the calling thread of the block at a barrier until every live
// thread of the block (or warp) has reached it; returns the vote over the
// predicates the threads passed there.
int barrier(BarrierKind kind, BarrierVote vote, int predicate);

inline thread_local unsigned char* dynamicSharedBase = nullptr;

}  // namespace detail
}  // namespace cudahost

constexpr int warpSize = 32;

inline void __syncthreads() {
  using namespace cudahost::detail;
  barrier(BarrierKind::Block, BarrierVote::Count, 0);
}
inline int __syncthreads_count(int predicate) {
  using namespace cudahost::detail;
  return barrier(BarrierKind::Block, BarrierVote::Count, predicate);
}
inline int __syncthreads_and(int predicate) {
  using namespace cudahost::detail;
  return barrier(BarrierKind::Block, BarrierVote::And, predicate);
}
inline int __syncthreads_or(int predicate) {
  using namespace cudahost::detail;
  return barrier(BarrierKind::Block, BarrierVote::Or, predicate);
}
// The mask is accepted for source compatibility; every live thread of the
// warp takes part.
inline void __syncwarp(unsigned = 0xffffffffu) {
  using namespace cudahost::detail;
  barrier(BarrierKind::Warp, BarrierVote::Count, 0);
}

inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
