// Advancing generator states past normal variates without keeping them.
#include "rbayes/rbbatches.h"

#include <cuda_runtime.h>

#include <algorithm>

#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#define VEX_SRC_RBSKIP "vexdplus/rbayes/rbskip.cu"

namespace rbayes {

namespace {

// Rounds of the generator states per launch (4 M normals of 1024 states).
constexpr uint64_t SKIP_ROUNDS = uint64_t(1) << 12;

// Thread t draws, from state t, the normals that a generation call of count
// elements takes from it (elements t, t + states, ...), and stores the state.
template <typename T>
__global__ void skipNormalsKernel(curandStateXORWOW* states, unsigned long long count) {
  const unsigned long long t = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned long long stride = gridDim.x * blockDim.x;
  curandStateXORWOW state = states[t];
  for (unsigned long long i = t; i < count; i += stride) vexrand::rngNormal<T>(&state);
  states[t] = state;
}

}  // namespace

template <typename T>
void skipNormals(vexrand::RngContext<T>& rng, uint64_t count, bool pollInterrupts) {
  // Launches of whole rounds of the states draw, state by state, what one
  // launch would: a run of billions of iterations skips for minutes, and the
  // user can stop it between launches.
  const uint64_t piece = uint64_t(rng.grid) * rng.block * SKIP_ROUNDS;
  auto kernel = skipNormalsKernel<T>;
  for (uint64_t at = 0; at < count; at += piece) {
    if (pollInterrupts && at != 0) vex::checkUserInterrupt();
    VEX_LAUNCH(kernel, (unsigned)rng.grid, (unsigned)rng.block)(rng.stateVector.data,
                                                                (unsigned long long)std::min(piece, count - at));
    __vexSafeCall(cudaGetLastError(), VEX_SRC_RBSKIP, __LINE__);
    __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_RBSKIP, __LINE__);
  }
}

template void skipNormals<double>(vexrand::RngContext<double>&, uint64_t, bool);

}  // namespace rbayes
