// Grid-stride launches of the convolution and pooling kernels, sized by the
// shared deep-learning launch caps.
#pragma once

#include <algorithm>

#include "dnxnet/common/dnxlaunch.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"
#include "inc/vexvectors.h"

#define DNX_SRC_CONVLAUNCH "vexdplus/dnxnet/convolution/dnxconvlaunch.h"

namespace dnxnet {

// Budget in floats of the partial weight and bias gradients of a batch,
// summed apart per group of samples.
constexpr unsigned PARTIAL_FLOATS = 1u << 22;

// Sizes v to n elements when it is shorter (once the work queued on it is
// done); fill is the value of a fresh buffer.
template <typename T>
void ensureLength(vex::DeviceVector<T>& v, size_t n, T fill) {
  if (v.length() >= n && v.length() != 0) return;
  synchronize(DNX_SRC_CONVLAUNCH, __LINE__);
  v.alloc(std::max<size_t>(n, 1));
  if (fill == T(0))
    __vexSafeCall(cudaMemset(v.data, 0, v.length() * sizeof(T)), DNX_SRC_CONVLAUNCH, __LINE__);
  else
    vex::vecScalarOp<T, vex::VEC_FILL>(v.data, fill, v.length());
}

// Launches kernel over n elements at threads per block; nothing when n is 0.
template <typename Kernel, typename... Args>
void launchStrided(unsigned long cap, unsigned threads, size_t n, Kernel kernel, Args... args) {
  if (n == 0) return;
  VEX_LAUNCH(kernel, gridSize(cap, n, threads), threads)(args...);
}

}  // namespace dnxnet
