// Advancing generator states past normal variates without keeping them.
#include "rbayes/rbbatches.h"

#include <cuda_runtime.h>

#include "inc/vexlaunch.h"

#define VEX_SRC_RBSKIP "vexdplus/rbayes/rbskip.cu"

namespace rbayes {

namespace {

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
void skipNormals(vexrand::RngContext<T>& rng, uint64_t count) {
  if (count == 0) return;
  auto kernel = skipNormalsKernel<T>;
  VEX_LAUNCH(kernel, (unsigned)rng.grid, (unsigned)rng.block)(rng.stateVector.data, (unsigned long long)count);
  __vexSafeCall(cudaGetLastError(), VEX_SRC_RBSKIP, __LINE__);
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_RBSKIP, __LINE__);
}

template void skipNormals<double>(vexrand::RngContext<double>&, uint64_t);

}  // namespace rbayes
