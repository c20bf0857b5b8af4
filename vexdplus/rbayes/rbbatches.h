// Batches of random variates for the samplers: the GPU generates the normals
// and chi-squares of many iterations at once into device buffers, they are
// copied into page-locked host buffers, and the iterations read them in order
// through two stream cursors while the GPU generates the next batch.
#pragma once

#include <cstdint>

#include "inc/vexrand.h"
#include "inc/vexstream.h"
#include "inc/vexvectors.h"

namespace rbayes {

// Iterations per batch when one iteration takes `bytes` bytes of variates:
// the smallest multiple of 16 not below a quarter of the free device memory
// divided by bytes (bytes > 0), and at least 16.
uint64_t batchSize(uint64_t bytes);

// Raises AppException unless every degrees-of-freedom value is positive: a
// chi-square with none would turn every later draw into NaN or infinity.
template <typename T>
void checkDegreesOfFreedom(const T* df, uint64_t count);

// The device and host buffers of the batches and the pipeline over them.
template <typename T>
class VariateBatches {
public:
  VariateBatches() : normalHost(vex::MEM_PINNED), chiHost(vex::MEM_PINNED) {}
  virtual ~VariateBatches() {}

  // Buffers for `capacity` iterations of q normals and c chi-squares, the
  // i-th chi-square of every iteration with df[i] degrees of freedom (c host
  // values, uploaded once).
  void allocate(uint64_t q, uint64_t c, uint64_t capacity, const T* df);

  // Runs body(it, normals, chis) for it = 0..iterations-1, batch iterations
  // per generated batch; every call reads exactly q normals and c
  // chi-squares from the two streams.
  template <typename Body>
  void run(vexrand::RngContext<T>& rng, uint64_t iterations, uint64_t batch, Body&& body) {
    const uint64_t batches = (iterations + batch - 1) / batch;
    uint64_t it = 0, previous = 0;
    // Pass t generates batch t on the device while the host consumes batch
    // t - 1, then brings batch t over once the host buffers are free.
    for (uint64_t t = 0; t <= batches; ++t) {
      const uint64_t count = t == batches ? 0 : (iterations > batch * (t + 1) ? batch : iterations - batch * t);
      if (count != 0) generate(rng, count);
      if (previous != 0) {
        vex::DataStream<T> normals(normalHost.data, normalsPer * previous);
        vex::DataStream<T> chis(chiHost.data, chisPer * previous);
        for (uint64_t i = 0; i < previous; ++i) body(it++, normals, chis);
      }
      if (count != 0) fetch(count);
      previous = count;
    }
  }

  uint64_t normalsPer = 0;  // q
  uint64_t chisPer = 0;     // c
  vex::DeviceVector<T> dfDevice;
  vex::DeviceVector<T> normalDevice;
  vex::DeviceVector<T> chiDevice;
  vex::HVector<T> normalHost;
  vex::HVector<T> chiHost;

private:
  // Launches the generation of count iterations' variates and returns.
  void generate(vexrand::RngContext<T>& rng, uint64_t count);
  // Waits for the device and copies count iterations' variates to the host.
  void fetch(uint64_t count);
};

}  // namespace rbayes
