// Splitting a call into independent panels, each a one-thread OpenBLAS call
// on a worker of the kernel pool.
#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/parallel_for.h"
#include "work_buffers.h"

namespace cudahost {
namespace blas {

// Least multiply-adds per panel: below these, handing a panel to another
// thread costs more than it saves. Products of matrices also pack their
// operands once per panel.
constexpr double kVectorPanelWork = 1 << 16;
constexpr double kMatrixPanelWork = 1 << 18;
// Panels start on whole cache lines of the output where they can.
constexpr int64_t kPanelAlign = 8;

// Threads that can run panels at once: the pool's, as far as there are
// work lanes for them.
inline int64_t panelWidth() { return std::min<int64_t>(detail::parallelWidth(), laneCount()); }

// Panels a call is split into at most (times the panels per thread that the
// call asks for).
// OpenBLAS computes an element of a product differently by its place in the
// panel it was given (its kernels take columns in groups, and the last group
// of a panel another way): panels that followed the pool's width would make
// every product depend on the number of workers.
constexpr int64_t kMostPanels = 8;

// Runs body(first, last) over [0, count) in panels of a multiple of `align`
// elements: at most kMostPanels * perThread panels, fewer when the work (in
// multiply-adds) is small; on the calling thread alone when one panel is all
// there is. The panels are the same whoever runs them: on the pool, or one
// after another on a thread that already runs a task or a panel. Each panel
// holds a work lane.
template <class F>
void forPanels(int64_t count, double work, double panelWork, int64_t align, int64_t perThread, F&& body) {
  const int64_t byWork = static_cast<int64_t>(std::min(work / panelWork, double(count)));
  const int64_t panels = std::min({kMostPanels * perThread, byWork, (count + align - 1) / align});
  const auto inLane = [&body](int64_t first, int64_t last) {
    WorkLane lane;
    body(first, last);
  };
  if (panels <= 1) {
    inLane(int64_t(0), count);
    return;
  }
  int64_t grain = (count + panels - 1) / panels;
  grain = (grain + align - 1) / align * align;
  detail::parallelFor((count + grain - 1) / grain, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) inLane(p * grain, std::min(count, (p + 1) * grain));
  });
}

// The elements [first, last) of a vector of n elements stored with
// increment inc; a negative increment stores the vector backwards.
template <class T>
T* vectorPart(T* x, int inc, int64_t n, int64_t first, int64_t last) {
  return inc > 0 ? x + first * inc : x + (n - last) * -int64_t(inc);
}

}  // namespace blas
}  // namespace cudahost
