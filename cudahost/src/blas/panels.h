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

// Runs body(first, last) over [0, count) in panels of a multiple of `align`
// elements: about `perThread` panels per panel thread, fewer when the work
// (in multiply-adds) is small; on the calling thread alone when one panel
// is all there is. Each panel holds a work lane.
template <class F>
void forPanels(int64_t count, double work, double panelWork, int64_t align, int64_t perThread, F&& body) {
  const int64_t byWork = static_cast<int64_t>(std::min(work / panelWork, double(count)));
  const int64_t panels = std::min({panelWidth() * perThread, byWork, (count + align - 1) / align});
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
  detail::parallelFor(count, grain, inLane);
}

// The elements [first, last) of a vector of n elements stored with
// increment inc; a negative increment stores the vector backwards.
template <class T>
T* vectorPart(T* x, int inc, int64_t n, int64_t first, int64_t last) {
  return inc > 0 ? x + first * inc : x + (n - last) * -int64_t(inc);
}

}  // namespace blas
}  // namespace cudahost
