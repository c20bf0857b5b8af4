// Forward and backward pass of an LSTM layer (256 hidden units, 256 inputs,
// 50 time steps, batch 64) against torch's nn.LSTM on the CPU with the same
// thread count in the same run. Goal: within 2x of torch.
#include "dnxnet/entities/dnxlayer_rnn.h"
#include "dnxnet/vexschema.h"
#include "inc/vexfpmodes.h"
#include "inc/vexsparse.h"

#include "bench_timing.h"

#include <cudahost/control.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace dnxnet;

namespace {

// PASSES is both the number of passes in each timed run of ours and the number of calls per timed
// run on the torch side, so dividing by it gives seconds per pass on both sides.
constexpr unsigned INPUTS = 256, HIDDEN = 256, FRAMES = 50, BATCH = 64, PASSES = 5;

// A visitor that calls createParams on each element the traversal reaches, returning true every
// time.
struct Create : DNXVisitor<float> {
  bool visit(DNXElement<float>& e) override {
    e.createParams();
    return true;
  }
};

// Draws n values uniformly in [-0.1, 0.1) on the host and copies them to the device buffer d,
// which must hold at least n floats.
void fillRandom(float* d, size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  std::vector<float> h(n);
  for (auto& v : h) v = u(gen);
  cudaMemcpy(d, h.data(), n * sizeof(float), cudaMemcpyHostToDevice);
}

// Seconds per forward + backward pass of the same layer in torch.
bench::Peer torchPass(unsigned threads) {
  return bench::torchSeconds(threads,
                             "m = torch.nn.LSTM(" + std::to_string(INPUTS) + ", " + std::to_string(HIDDEN) +
                                 ")\n"
                                 "x = torch.rand(" +
                                 std::to_string(FRAMES) + ", " + std::to_string(BATCH) + ", " + std::to_string(INPUTS) +
                                 ", requires_grad=True)\n"
                                 "dy = torch.rand(" +
                                 std::to_string(FRAMES) + ", " + std::to_string(BATCH) + ", " + std::to_string(HIDDEN) +
                                 ")\n"
                                 "def step():\n"
                                 "    m.zero_grad()\n"
                                 "    m(x)[0].backward(dy)\n",
                             1, PASSES);
}

}  // namespace

int main() {
  vex::SubnormalsFlushed flushed;  // as the deep-learning entry points run
  DNXContext<float> ctx(1);
  dnxns::RecurrentLayer m;
  vex::readSchemaText("name: 'lstm' hidden: " + std::to_string(HIDDEN) + " lstm { } param { biases { } }", m);
  auto layer = DNXRnnLayer<float>::create(ctx, m);
  layer->init(DNXFeaturesParam(INPUTS, 1, 1));
  Create create;
  layer->traverse(create);
  std::mt19937 gen(1);
  // Each dynamic_cast to a reference throws std::bad_cast if the layer, its kernel or the element
  // is not of the named type; only the weight matrix W is filled at random (rows × cols values).
  auto& element = dynamic_cast<DNXParamElement<float>&>(
      dynamic_cast<DNXParamKernel<float>&>(dynamic_cast<DNXRnnLayer<float>&>(*layer).kernel()).element);
  fillRandom(element.W().data.data, element.W().rows * element.W().cols, gen);
  // The input has 256 features, 64 samples and 50 frames, so length() is 256 × 64 × 50 = 819,200
  // values.
  DSequence<float> x(INPUTS, BATCH, FRAMES);
  fillRandom(x.frameData(SC_VALUE), x.length(), gen);

  auto pass = [&] {
    DSequence<float> const& y = layer->forward(x);
    // A constant output gradient seeds the backward pass.
    y.setAll(0.01f, SC_GRADIENT);
    layer->backward();
  };
  std::printf("LSTM %u -> %u, %u steps, batch %u: forward + backward\n", INPUTS, HIDDEN, FRAMES, BATCH);
  for (const unsigned threads : {cudahost::workerCount(), 1u}) {
    cudahost::setWorkerCount(threads);
    // One untimed pass, as torchPass asks torch for one warm-up call.
    pass();
    // Best of three runs of PASSES passes, divided by PASSES, gives seconds per pass.
    const double ours = bench::bestOf(3,
                                      [&] {
                                        for (unsigned i = 0; i < PASSES; ++i) pass();
                                      }) /
                        PASSES;
    const bench::Peer peer = torchPass(threads);
    // The ratio is printed as 0 when torch could not be run, since peer.seconds is then 0.
    std::printf("%2u threads: vexdplus %8.3f ms, torch %8.3f ms (%s; usual setting %.3f ms), ratio %.2fx (goal: at most "
                "2x)\n",
                threads, ours * 1e3, peer.seconds * 1e3, peer.setting.c_str(), peer.usual * 1e3,
                peer.seconds > 0 ? ours / peer.seconds : 0.0);
  }
  return 0;
}
