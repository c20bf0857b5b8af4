// Timing helper shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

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

// The first number a Python script prints, run by Debian's /usr/bin/python3
// (the peer's timing); 0 when it fails.
inline double pythonNumber(const std::string& script) {
  FILE* p = popen(("/usr/bin/python3 -c '" + script + "'").c_str(), "r");
  if (p == nullptr) return 0;
  double value = 0;
  if (std::fscanf(p, "%lf", &value) != 1) value = 0;
  pclose(p);
  return value;
}

}  // namespace bench
