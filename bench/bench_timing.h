// Timing helper shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>

namespace bench {

// Best of several runs of f, in seconds.
template <class F>
double bestOf(int runs, F f) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace bench
