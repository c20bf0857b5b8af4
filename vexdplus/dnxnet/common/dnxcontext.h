// The runtime context of one model: the shared services every entity,
// element and process of a network takes from it (BLAS and batched-GEMM
// contexts, device random states and a host engine, dense functions, noise,
// the optimizer, one activation object per type) and the model's mode. It
// outlives everything built on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include "dnxnet/common/dnxgemm.h"
#include "dnxnet/components/dnxactivation.h"
#include "dnxnet/components/dnxdfn.h"
#include "dnxnet/components/dnxnoise.h"
#include "dnxnet/components/dnxoptim.h"
#include "dnxnet/convolution/dnxconvolution.h"
#include "dnxnet/convolution/dnxpooling.h"
#include "dnxnet/dnxnet_core.pb.h"
#include "inc/vexlas.h"
#include "inc/vexrand.h"

namespace dnxnet {

enum DNXMode : uint32_t {
  DNX_IDLE = 0,
  DNX_PRETRAINING = 1,
  DNX_TRAINING = 2,
};

template <typename T>
class DNXContext {
public:
  // seed 0: the current time in seconds.
  explicit DNXContext(uint64_t seed);
  virtual ~DNXContext();
  DNXContext(const DNXContext&) = delete;
  DNXContext& operator=(const DNXContext&) = delete;

  // Creates the optimizer of the description, resuming after start
  // iterations; the previous one stays when creation fails.
  void init(const dnxns::Optimizer& optimizer, uint32_t start);

  uint64_t seed() const { return seedValue; }
  vexlas::BlasContext* btx() const { return blas.get(); }
  const BatchGemmContext<T>& btg() const { return gemm; }
  vexrand::RngContext<T>& rng() { return random; }
  std::minstd_rand0& eng() { return engine; }
  DNXDfnUtil<T>& dfn() { return dense; }
  const DNXNoise<T>& noise() const { return noiseGen; }
  DNXNoise<T>& noise() { return noiseGen; }
  DNXOptimizer<T>* opt() const { return optimizer.get(); }
  DNXConvServiceEx<T>& convService() { return conv; }
  DNXPoolServiceEx<T>& poolService() { return pool; }
  // The shared activation object of a type, created on first request.
  const DNXActivation<T>* activation(dnxns::Activation_Type type);

  // Device fills of v's whole length; the synchronous forms wait for the device.
  void generateUniform(const vex::DeviceVector<T>& v, T a, T b) const { random.generateUniform(v, a, b); }
  void generateNormal(const vex::DeviceVector<T>& v, T mean, T sd) const { random.generateNormal(v, mean, sd); }
  void asyncGenerateUniform(const vex::DeviceVector<T>& v, T a, T b) const { random.asyncGenerateUniform(v, a, b); }
  void asyncGenerateNormal(const vex::DeviceVector<T>& v, T mean, T sd) const {
    random.asyncGenerateNormal(v, mean, sd);
  }

  bool pretraining() const { return mode == DNX_PRETRAINING; }
  void beginPretrain() { mode = DNX_PRETRAINING; }
  void endPretrain() { mode = DNX_IDLE; }
  bool training() const { return mode == DNX_TRAINING; }
  void beginTraining() { mode = DNX_TRAINING; }
  void endTraining() { mode = DNX_IDLE; }

private:
  uint64_t seedValue;
  std::unique_ptr<vexlas::BlasContext> blas;
  BatchGemmContext<T> gemm;
  vexrand::RngContext<T> random;
  std::minstd_rand0 engine;
  DNXDfnUtil<T> dense;
  DNXNoise<T> noiseGen;
  std::unique_ptr<DNXOptimizer<T>> optimizer;
  DNXConvServiceEx<T> conv;
  DNXPoolServiceEx<T> pool;
  std::map<unsigned, std::unique_ptr<DNXActivation<T>>> activations;
  uint32_t mode = DNX_IDLE;
};

}  // namespace dnxnet
