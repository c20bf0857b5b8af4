// Batches of random variates for the samplers: the GPU generates the normals
// and chi-squares of many iterations at once into device buffers, they are
// copied into page-locked host buffers, and the iterations read them in order
// through two stream cursors while the GPU generates the next batch.
//
// The variates do not depend on the batch size: the iterations read exactly
// what one generation call of all their normals, then one of all their
// chi-squares, would give. Normals come from the context's generator states
// and chi-squares from a copy of them advanced past every normal of the run;
// a batch that starts within a round of the states draws from them rotated
// so that its first element comes from the state one call would use.
#pragma once

#include <cstdint>
#include <memory>

#include "inc/vexrand.h"
#include "inc/vexstream.h"
#include "inc/vexvectors.h"

namespace rbayes {

// Bytes of variates (device buffers; the page-locked copies take as much
// again) that one batch may hold when the run does not fit in one.
constexpr uint64_t BATCH_BYTES = uint64_t(1) << 25;

// Iterations per batch for q normals and c chi-squares per iteration: all
// of them when their variates fit in `bytes`, otherwise as many as fit (at
// least one).
uint64_t batchSize(uint64_t q, uint64_t c, uint64_t iterations, uint64_t bytes = BATCH_BYTES);

// Raises AppException unless every degrees-of-freedom value is positive: a
// chi-square with none would turn every later draw into NaN or infinity.
template <typename T>
void checkDegreesOfFreedom(const T* df, uint64_t count);

// Advances each generator state of rng past the normal variates that a
// generation call of `count` normals would draw from it; with pollInterrupts,
// polls for a user interrupt between launches of 4096 rounds of the states.
template <typename T>
void skipNormals(vexrand::RngContext<T>& rng, uint64_t count, bool pollInterrupts = false);

// The device and host buffers of the batches and the pipeline over them.
template <typename T>
class VariateBatches {
public:
  VariateBatches() : normalHost(vex::MEM_PINNED), chiHost(vex::MEM_PINNED) {}
  virtual ~VariateBatches() {}

  // Buffers for the batches of `iterations` iterations of q normals and c
  // chi-squares, the i-th chi-square of every iteration with df[i] degrees
  // of freedom (c host values, uploaded once); a batch holds at most `bytes`
  // of variates unless one iteration takes more.
  void allocate(uint64_t q, uint64_t c, uint64_t iterations, const T* df);

  // Runs body(it, normals, chis) for it = 0..iterations-1; every call reads
  // exactly q normals and c chi-squares from the two streams.
  template <typename Body>
  void run(vexrand::RngContext<T>& rng, Body&& body) {
    const uint64_t batches = (iterations + batch - 1) / batch;
    vexrand::RngContext<T>* chiRng = &rng;
    if (batches > 1) chiRng = chiStates(rng);
    uint64_t it = 0, previous = 0;
    // Pass t generates batch t on the device while the host consumes batch
    // t - 1, then brings batch t over once the host buffers are free.
    for (uint64_t t = 0; t <= batches; ++t) {
      const uint64_t count = t == batches ? 0 : (iterations > batch * (t + 1) ? batch : iterations - batch * t);
      if (count != 0) generate(rng, *chiRng, batch * t, count);
      if (previous != 0) {
        vex::DataStream<T> normals(normalHost.data, normalsPer * previous);
        vex::DataStream<T> chis(chiHost.data, chisPer * previous);
        for (uint64_t i = 0; i < previous; ++i) body(it++, normals, chis);
      }
      if (count != 0) fetch(count);
      previous = count;
    }
  }

  uint64_t bytes = BATCH_BYTES;  // the budget of a batch
  bool interruptible = false;    // polls for interrupts before the first batch
  uint64_t normalsPer = 0;       // q
  uint64_t chisPer = 0;          // c
  uint64_t iterations = 0;
  uint64_t batch = 0;  // iterations per batch
  vex::DeviceVector<T> dfDevice;
  vex::DeviceVector<T> normalDevice;
  vex::DeviceVector<T> chiDevice;
  vex::HVector<T> normalHost;
  vex::HVector<T> chiHost;

private:
  // A context whose states are rng's advanced past all the normals of the run.
  vexrand::RngContext<T>* chiStates(const vexrand::RngContext<T>& rng);
  // Launches the generation of the variates of iterations first ..
  // first + count - 1 and returns.
  void generate(vexrand::RngContext<T>& rng, vexrand::RngContext<T>& chiRng, uint64_t first, uint64_t count);
  // Runs draw(context) on a context whose state i is rng's state
  // (start + i) mod S, S the state count, and puts the states back: a call
  // then continues one that began `start` elements earlier.
  template <typename Draw>
  void rotated(vexrand::RngContext<T>& rng, uint64_t start, Draw draw);
  // Waits for the device and copies count iterations' variates to the host.
  void fetch(uint64_t count);

  std::unique_ptr<vexrand::RngContext<T>> chiContext;
  std::unique_ptr<vexrand::RngContext<T>> rotation;  // holds rotated states
};

}  // namespace rbayes
