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
// (the peer's timing), and the second into *second when given; 0 when it fails.
inline double pythonNumbers(const std::string& script, double* second = nullptr) {
  FILE* p = popen(("/usr/bin/python3 -c '" + script + "'").c_str(), "r");
  if (p == nullptr) return 0;
  double value = 0, other = 0;
  const int read = std::fscanf(p, "%lf %lf", &value, &other);
  if (read < 1) value = 0;
  if (second != nullptr) *second = read == 2 ? other : 0;
  pclose(p);
  return value;
}

// Torch's time per call, and the way of using the threads that gave it.
struct Peer {
  double seconds = 0;  // the best; 0 when torch could not be run
  std::string setting;
  double usual = 0;  // its own threads with its BLAS at one thread
};

// Seconds per call of step() in torch on the CPU with `threads` threads, setup
// (Python) defining step() and what it uses: the best of three runs of
// `calls` calls after `warmup`, in the best of torch's ways to use the
// threads. Its usual one is its own threads (torch.set_num_threads) with its
// BLAS (OpenBLAS) at one thread; the others give the BLAS the threads too,
// with or without torch's own, and each of these runs also with subnormal
// floats flushed (torch.set_flush_denormal(True), as our deep-learning calls
// flush them). The BLAS takes every core of the affinity mask unless told
// before torch loads it, and torch's threads take the flushing mode when they
// start, so each BLAS count and mode is its own process.
inline Peer torchSeconds(unsigned threads, const std::string& setup, int warmup, int calls) {
  const std::string n = std::to_string(threads), k = std::to_string(calls);
  Peer best{1e30, ""};
  for (const unsigned blas : {1u, threads}) {
    if (blas == threads && blas == 1 && !best.setting.empty()) break;  // one thread: one BLAS setting
    for (const bool flush : {false, true}) {
      const std::string b = std::to_string(blas);
      // torch's own thread counts to try with this BLAS count
      const std::string owns = blas == 1 ? n : n + ", 1";
      const std::string script = "import os\nos.environ[\"OPENBLAS_NUM_THREADS\"] = \"" + b +
                                 "\"\nimport time, torch\ntorch.set_flush_denormal(" + (flush ? "True" : "False") +
                                 ")\n" + setup +
                                 "best, own_best = 1e30, 0\n"
                                 "for own in [" +
                                 owns +
                                 "]:\n"
                                 "    torch.set_num_threads(own)\n"
                                 "    for _ in range(" +
                                 std::to_string(warmup) +
                                 "): step()\n"
                                 "    for _ in range(3):\n"
                                 "        t0 = time.perf_counter()\n"
                                 "        for _ in range(" +
                                 k +
                                 "): step()\n"
                                 "        t = (time.perf_counter() - t0) / " +
                                 k +
                                 "\n"
                                 "        if t < best: best, own_best = t, own\n"
                                 "print(best, own_best)\n";
      double own = 0;
      const double t = pythonNumbers(script, &own);
      if (blas == 1 && !flush) best.usual = t;
      if (t > 0 && t < best.seconds) {
        best.seconds = t;
        best.setting = "torch " + std::to_string(unsigned(own)) + " threads, BLAS " + b + (flush ? ", flushed" : "");
      }
    }
  }
  if (best.setting.empty()) best.seconds = 0;
  return best;
}

}  // namespace bench
