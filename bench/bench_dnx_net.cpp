// Networks built from their descriptions, against torch on the CPU with the
// same thread count in the same run: a LeNet-like net (forward and backward
// on batches of 64 of 28 x 28 inputs) and the demonstration's Fashion-MNIST
// net (prediction over 10,000 images).
#include "dnxnet/entities/dnxentity.h"
#include "dnxnet/process/dnxvisitors.h"
#include "inc/vexsparse.h"

#include "bench_timing.h"

#include <cudahost/control.h>
#include <google/protobuf/text_format.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace dnxnet;

namespace {

constexpr int RUNS = 3;

struct Case {
  const char* title;
  const char* description;  // dnxns.Network text
  DNXFeaturesParam shape;
  uint32_t batch, frames;
  const char* torchModel;  // python: builds m and x (batch-first input)
  int steps;
  bool backward;
  double goal;
};

// Seconds per pass of torch with the given threads: forward (and backward).
double torchPass(const Case& c, unsigned threads) {
  return bench::torchSeconds(threads,
                             std::string(c.torchModel) +
                                 "def step():\n"
                                 "    y = m(x)\n" +
                                 (c.backward ? "    y.backward(torch.ones_like(y))\n" : ""),
                             2, c.steps);
}

double ourPass(const Case& c) {
  DNXContext<float> ctx(1);
  dnxns::Network net;
  google::protobuf::TextFormat::ParseFromString(c.description, &net);
  auto entity = DNXEntity<float>::create(ctx, net);
  entity->init(c.shape);
  DNXParamCreator<float> creator(true);
  entity->traverse(creator);
  DSequence<float> x(c.shape.length, c.batch, c.frames);
  std::mt19937 gen(1);
  std::vector<float> h(x.length());
  for (auto& v : h) v = float(gen() % 256) / 255.0f;
  cudaMemcpy(x.frameData(SC_VALUE), h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
  auto pass = [&] {
    if (c.backward) ctx.beginTraining();
    DSequence<float> const& y = entity->forward(x);
    if (c.backward) {
      y.setAll(1.0f, SC_GRADIENT);
      entity->backward();
      ctx.endTraining();
    }
    cudaDeviceSynchronize();
  };
  for (int i = 0; i < 2; ++i) pass();
  return bench::bestOf(RUNS,
                       [&] {
                         for (int i = 0; i < c.steps; ++i) pass();
                       }) /
         c.steps;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Case cases[] = {
      {"LeNet-like net, forward + backward, batch 64",
       "sequence { item { convolutional { name: 'c1' activation { type: RELU } param { filters: 20 kernel { shape { x: "
       "5 "
       "y: 5 } padding: PADDING_VALID } biases {} } } } item { pooling { name: 'p1' param { kernel { shape { x: 2 y: 2 "
       "} "
       "stride { x: 2 y: 2 } } } } } item { convolutional { name: 'c2' activation { type: RELU } param { filters: 50 "
       "kernel { shape { x: 5 y: 5 } padding: PADDING_VALID } biases {} } } } item { pooling { name: 'p2' param { "
       "kernel "
       "{ shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } } item { fully_connected { name: 'f1' output: 500 activation "
       "{ "
       "type: RELU } param { biases {} } } } item { fully_connected { name: 'f2' output: 10 param { biases {} } } } }",
       DNXFeaturesParam(28, 28, 1), 64, 1,
       "F = torch.nn\nm = F.Sequential(F.Conv2d(1, 20, 5), F.ReLU(), F.MaxPool2d(2), F.Conv2d(20, 50, 5), F.ReLU(), "
       "F.MaxPool2d(2), F.Flatten(), F.Linear(800, 500), F.ReLU(), F.Linear(500, 10))\nx = torch.rand(64, 1, 28, 28)\n",
       10, true, 2.0},
      {"Fashion-MNIST demonstration net, prediction of 10,000 images",
       "sequence { item { batch_norm { name: 'bn0' param { scaled: true } } } item { convolutional { name: 'c1' "
       "activation { type: RELU } param { filters: 16 kernel { shape { x: 5 y: 5 } } biases {} } } } item { pooling { "
       "name: 'p1' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } } item { convolutional { name: 'c2' "
       "activation { type: RELU } param { filters: 32 kernel { shape { x: 5 y: 5 } } biases {} } } } item { pooling { "
       "name: 'p2' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } } item { fully_connected { name: "
       "'f1' "
       "output: 128 activation { type: RELU } param { biases {} } } } item { fully_connected { name: 'f2' output: 10 "
       "param { biases {} } } } }",
       DNXFeaturesParam(28, 28, 1), 10000, 1,
       "F = torch.nn\nm = F.Sequential(F.BatchNorm2d(1), F.Conv2d(1, 16, 5, padding=2), F.ReLU(), F.MaxPool2d(2), "
       "F.Conv2d(16, 32, 5, padding=2), F.ReLU(), F.MaxPool2d(2), F.Flatten(), F.Linear(1568, 128), F.ReLU(), "
       "F.Linear(128, 10)).eval()\nx = torch.rand(10000, 1, 28, 28)\ntorch.set_grad_enabled(False)\n",
       1, false, 1.0},
  };
  const unsigned all = cudahost::workerCount();
  for (const Case& c : cases) {
    std::printf("%s\n", c.title);
    for (const unsigned threads : {all, 2u}) {
      cudahost::setWorkerCount(threads);
      const double ours = ourPass(c), peer = torchPass(c, threads);
      const double ratio = peer > 0 ? ours / peer : 0.0;
      std::printf("  %2u threads: vexdplus %9.2f ms, torch %9.2f ms, ratio %.2fx (goal: at most %.1fx)%s\n", threads,
                  ours * 1e3, peer * 1e3, ratio, c.goal, ratio > c.goal ? "  MISSED" : "");
    }
  }
  return 0;
}
