#include "rbayes/rbbatches.h"

#include <cuda_runtime.h>

#include <algorithm>

#include "inc/vexdev.h"

#define VEX_SRC_RBBATCHES "vexdplus/rbayes/rbbatches.cpp"

namespace rbayes {

uint64_t batchSize(uint64_t q, uint64_t c, uint64_t iterations, uint64_t bytes) {
  const uint64_t perIteration = sizeof(double) * (q + c);
  if (perIteration == 0 || iterations <= bytes / perIteration) return std::max<uint64_t>(iterations, 1);
  return std::max<uint64_t>(1, bytes / perIteration);
}

template <typename T>
void checkDegreesOfFreedom(const T* df, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (!(df[i] > T(0))) vex::fault("Invalid degrees of freedom %g of a chi-squared draw", (double)df[i]);
}

template <typename T>
void VariateBatches<T>::allocate(uint64_t q, uint64_t c, uint64_t iterations, const T* df) {
  normalsPer = q;
  chisPer = c;
  this->iterations = iterations;
  batch = batchSize(q, c, iterations, bytes);
  const uint64_t capacity = std::min(batch, iterations);
  dfDevice.alloc(c);
  if (c != 0)
    __vexSafeCall(cudaMemcpy(dfDevice.data, df, c * sizeof(T), cudaMemcpyHostToDevice), VEX_SRC_RBBATCHES, __LINE__);
  normalDevice.alloc(q * capacity);
  chiDevice.alloc(c * capacity);
  normalHost.alloc(q * capacity);
  chiHost.alloc(c * capacity);
}

template <typename T>
vexrand::RngContext<T>* VariateBatches<T>::chiStates(const vexrand::RngContext<T>& rng) {
  // The seed does not matter: the states are overwritten.
  chiContext.reset(new vexrand::RngContext<T>(1, rng.offset));
  chiContext->stateVector.copy(rng.stateVector, 0, 0, rng.stateCount);
  skipNormals(*chiContext, normalsPer * iterations, interruptible);
  return chiContext.get();
}

namespace {

// Element i of a generation call comes from generator state i mod S, so
// calls over consecutive pieces of whole rounds of the S states (and of the
// degrees-of-freedom period) give exactly the variates of one call. Pieces
// of about 64 rounds keep the strided columns that the states write short
// enough to stay in cache on the host backend.
template <typename T, typename Generate>
void inPieces(T* first, uint64_t count, uint64_t states, uint64_t period, Generate generate) {
  const uint64_t piece = states * period * std::max<uint64_t>(1, 64 / period);
  for (uint64_t at = 0; at < count; at += piece)
    generate(vex::DeviceVector<T>(first + at, std::min(piece, count - at)));
}

}  // namespace

template <typename T>
template <typename Draw>
void VariateBatches<T>::rotated(vexrand::RngContext<T>& rng, uint64_t start, Draw draw) {
  const uint64_t states = rng.stateCount, s = start % states;
  if (s == 0) {
    draw(rng);
    return;
  }
  if (!rotation) rotation.reset(new vexrand::RngContext<T>(1, rng.offset));
  vex::DeviceVector<curandStateXORWOW>& own = rng.stateVector;
  vex::DeviceVector<curandStateXORWOW>& held = rotation->stateVector;
  held.copy(own, 0, s, states - s);
  held.copy(own, states - s, 0, s);
  draw(*rotation);
  own.copy(held, s, 0, states - s);
  own.copy(held, 0, states - s, s);
}

template <typename T>
void VariateBatches<T>::generate(vexrand::RngContext<T>& rng, vexrand::RngContext<T>& chiRng, uint64_t first,
                                 uint64_t count) {
  // Views of parts of the device buffers: the generators fill their whole
  // target. Element e of the run's chi-squares has df[e mod c], and a batch
  // starts at a multiple of c.
  rotated(rng, normalsPer * first, [&](vexrand::RngContext<T>& g) {
    inPieces(normalDevice.data, normalsPer * count, g.stateCount, 1,
             [&](const vex::DeviceVector<T>& v) { g.asyncGenerateNormal(v, T(0), T(1)); });
  });
  rotated(chiRng, chisPer * first, [&](vexrand::RngContext<T>& g) {
    inPieces(chiDevice.data, chisPer * count, g.stateCount, chisPer,
             [&](const vex::DeviceVector<T>& v) { g.asyncGenerateChiSq(v, dfDevice); });
  });
}

template <typename T>
void VariateBatches<T>::fetch(uint64_t count) {
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_RBBATCHES, __LINE__);
  normalHost.copy(normalDevice, 0, 0, normalsPer * count);
  chiHost.copy(chiDevice, 0, 0, chisPer * count);
}

template void checkDegreesOfFreedom<double>(const double*, uint64_t);
template class VariateBatches<double>;

}  // namespace rbayes
