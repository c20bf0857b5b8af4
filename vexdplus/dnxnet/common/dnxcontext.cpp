// The model context.
#include "dnxnet/common/dnxcontext.h"

#include <ctime>

namespace dnxnet {

namespace {

// A seed of 0 is replaced by the current time in seconds, and that result is what seed() reports
// and what both the device random states and the host engine are seeded from.
uint64_t seedOf(uint64_t seed) { return seed != 0 ? seed : (uint64_t)std::time(nullptr); }

// The host engine's state: seed mod 2147483647, 1 for 0.
std::minstd_rand0::result_type engineSeed(uint64_t seed) {
  // Example: seedValue 4294967294 is twice 2147483647, so s is 0 and the engine starts from state
  // 1.
  const uint64_t s = seed % 2147483647u;
  return (std::minstd_rand0::result_type)(s == 0 ? 1 : s);
}

}  // namespace

// Members initialise in declaration order, so seedValue and blas are set before gemm, random,
// dense, conv and pool, which read them.
template <typename T>
DNXContext<T>::DNXContext(uint64_t seed)
    : seedValue(seedOf(seed)),
      blas(vexlas::createBlasContext()),
      gemm(blas.get()),
      random(seedValue, 0),
      engine(engineSeed(seedValue)),
      dense(blas.get()),
      noiseGen(random),
      conv(*blas),
      pool(*blas, random) {}

template <typename T>
DNXContext<T>::~DNXContext() {}

template <typename T>
void DNXContext<T>::init(const dnxns::Optimizer& desc, uint32_t start) {
  // The unique_ptr is replaced only after create returns, so the old optimizer is destroyed at
  // that point and not before.
  optimizer = DNXOptimizer<T>::create(*this, desc, start);
}

template <typename T>
const DNXActivation<T>* DNXContext<T>::activation(dnxns::Activation_Type type) {
  // operator[] inserts an empty slot on the first request for a type; a null slot means not yet
  // created.
  std::unique_ptr<DNXActivation<T>>& slot = activations[(unsigned)type];
  if (!slot) {
    try {
      slot = DNXActivation<T>::create(type);
    } catch (...) {
      // Removes the empty slot that operator[] inserted, so a failed creation leaves no null entry
      // and the next request tries again.
      activations.erase((unsigned)type);
      throw;
    }
  }
  return slot.get();
}

// Only float is instantiated.
template class DNXContext<float>;

}  // namespace dnxnet
