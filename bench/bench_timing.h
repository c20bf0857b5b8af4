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

// Seconds per call of step() in torch on the CPU with `threads` threads, setup
// (Python) defining step() and what it uses: the best of three runs of
// `calls` calls after `warmup`, in the better of torch's two ways to use the
// threads, its own threads (torch.set_num_threads) with its BLAS's, or its
// BLAS's alone. Its BLAS (OpenBLAS) takes every core of the affinity mask
// unless told before torch loads it; both at once oversubscribe the cores.
inline double torchSeconds(unsigned threads, const std::string& setup, int warmup, int calls) {
  const std::string n = std::to_string(threads), k = std::to_string(calls);
  return pythonNumber("import os\nos.environ[\"OPENBLAS_NUM_THREADS\"] = \"" + n + "\"\nimport time, torch\n" + setup +
                      "best = 1e30\n"
                      "for own in {" +
                      n +
                      ", 1}:\n"
                      "    torch.set_num_threads(own)\n"
                      "    for _ in range(" +
                      std::to_string(warmup) +
                      "): step()\n"
                      "    for _ in range(3):\n"
                      "        t0 = time.perf_counter()\n"
                      "        for _ in range(" +
                      k +
                      "): step()\n"
                      "        best = min(best, (time.perf_counter() - t0) / " +
                      k +
                      ")\n"
                      "print(best)\n");
}

}  // namespace bench
