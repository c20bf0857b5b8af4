// Grid-stride launches of the convolution and pooling kernels, sized by the
// shared deep-learning launch caps.
#pragma once

#include "dnxnet/common/dnxlaunch.h"
#include "inc/vexlaunch.h"

namespace dnxnet {

// Launches kernel over n elements at threads per block; nothing when n is 0.
template <typename Kernel, typename... Args>
void launchStrided(unsigned long cap, unsigned threads, size_t n, Kernel kernel, Args... args) {
  if (n == 0) return;
  VEX_LAUNCH(kernel, gridSize(cap, n, threads), threads)(args...);
}

}  // namespace dnxnet
