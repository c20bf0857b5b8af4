// Host-side loops on the kernel worker pool, for the parts of the platform
// that compute on the CPU outside kernels (dense and sparse linear algebra).
// One pool for everything keeps such loops from fighting kernel workers for
// the cores.
#pragma once

#include <cstdint>
#include <type_traits>

namespace cudahost {
namespace detail {

using RangeBody = void (*)(void* context, int64_t first, int64_t last);

// Calls body(context, first, last) over [0, count) in pieces of `grain`
// elements (the last may be shorter) on the pool, the calling thread
// included, and returns when all have run. Calls from several threads take
// turns with each other and with kernel launches. Called from inside a
// kernel or another such loop, it runs the whole range on the calling
// thread. The first exception thrown by a piece is rethrown to the caller
// once every piece has run or been skipped.
void parallelForRanges(int64_t count, int64_t grain, RangeBody body, void* context);

// Threads that take part in a loop, the caller included.
unsigned parallelWidth();

template <class F>
void parallelFor(int64_t count, int64_t grain, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  parallelForRanges(
      count, grain, [](void* c, int64_t first, int64_t last) { (*static_cast<Fn*>(c))(first, last); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace detail
}  // namespace cudahost
