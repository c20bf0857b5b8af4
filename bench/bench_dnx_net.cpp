// Networks built from their descriptions, against torch on the CPU with the
// same thread count in the same run: the demonstration's Fashion-MNIST net
// (a training pass on batches of 64 and prediction over 10,000 images) and a
// LeNet-like net on 28 x 28 one-channel and on 32 x 32 three-channel
// (CIFAR-like) inputs (the same two steps).
#include "dnxnet/entities/dnxentity.h"
#include "dnxnet/process/dnxvisitors.h"
#include "dnxnet/vexschema.h"
#include "inc/vexfpmodes.h"
#include "inc/vexsparse.h"

#include "bench_timing.h"

#include <cudahost/control.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace dnxnet;

namespace {

constexpr int RUNS = 3;

// One row of the benchmark: shape gives both the net's input and the input's features, batch and
// frames give the size of x, and steps is the number of passes per timed run on each side.
// backward selects training over prediction, and goal is the largest ratio of ours to torch that
// is not marked MISSED.
struct Case {
  std::string title;
  std::string description;  // dnxns.Network text
  DNXFeaturesParam shape;
  uint32_t batch, frames;
  std::string torchModel;  // python: builds m and x (batch-first input)
  int steps;
  bool backward;
  double goal;
};

// Seconds per pass of torch with the given threads: forward (and backward).
bench::Peer torchPass(const Case& c, unsigned threads) {
  // Two warm-up calls match the two untimed passes in ourPass; the gradient of ones matches
  // setAll(1.0f) on our side.
  return bench::torchSeconds(threads,
                             c.torchModel +
                                 "def step():\n"
                                 "    y = m(x)\n" +
                                 (c.backward ? "    y.backward(torch.ones_like(y))\n" : ""),
                             2, c.steps);
}

// Builds the net anew from its description on each call, so each thread count gets fresh
// parameters and buffers.
double ourPass(const Case& c) {
  DNXContext<float> ctx(1);
  dnxns::Network net;
  vex::readSchemaText(c.description, net);
  auto entity = DNXEntity<float>::create(ctx, net);
  entity->init(c.shape);
  DNXParamCreator<float> creator(true);
  entity->traverse(creator);
  DSequence<float> x(c.shape.length, c.batch, c.frames);
  std::mt19937 gen(1);
  std::vector<float> h(x.length());
  // Values gen() % 256 / 255 lie in [0, 1] in steps of 1/255, the range of torch.rand's input.
  for (auto& v : h) v = float(gen() % 256) / 255.0f;
  cudaMemcpy(x.frameData(SC_VALUE), h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
  auto pass = [&] {
    // Training mode is entered only for the backward cases; prediction runs forward alone.
    if (c.backward) ctx.beginTraining();
    DSequence<float> const& y = entity->forward(x);
    if (c.backward) {
      y.setAll(1.0f, SC_GRADIENT);
      entity->backward();
      ctx.endTraining();
    }
    // Waits for the device's work so that the timed loop includes all of it.
    cudaDeviceSynchronize();
  };
  for (int i = 0; i < 2; ++i) pass();
  return bench::bestOf(RUNS,
                       [&] {
                         for (int i = 0; i < c.steps; ++i) pass();
                       }) /
         c.steps;
}

// The two steps of a net: forward and backward on a batch of 64 (training),
// and prediction of 10,000 samples; description and torch model built from
// the same layer texts.
void addCases(std::vector<Case>& cases, const std::string& title, const std::string& items, DNXFeaturesParam shape,
              const std::string& torchLayers, double stepGoal, double predictGoal) {
  const std::string description = "sequence { " + items + " }";
  // Closes torch.rand's argument list: for the 28 × 28 × 1 shape it gives "1, 28, 28)", so x
  // becomes torch.rand(64, 1, 28, 28).
  const std::string input = std::to_string(shape.channels) + ", " + std::to_string(shape.x) + ", " +
                            std::to_string(shape.y) + ")\n";
  cases.push_back({title + ", forward + backward, batch 64", description, shape, 64, 1,
                   "F = torch.nn\nm = F.Sequential(" + torchLayers + ")\nx = torch.rand(64, " + input, 10, true,
                   stepGoal});
  // Prediction runs one pass over 10,000 samples, with torch's model in eval mode and gradients
  // disabled, to match the forward-only pass.
  cases.push_back({title + ", prediction of 10,000 samples", description, shape, 10000, 1,
                   "F = torch.nn\nm = F.Sequential(" + torchLayers + ").eval()\nx = torch.rand(10000, " + input +
                       "torch.set_grad_enabled(False)\n",
                   1, false, predictGoal});
}

// 5 × 5 convolution with ReLU and biases; without same, PADDING_VALID shrinks each side by 4 (28
// to 24), like torch's Conv2d with no padding, while same keeps the size, like padding=2.
std::string conv(const char* name, unsigned filters, bool same) {
  return std::string("item { convolutional { name: '") + name + "' activation { type: RELU } param { filters: " +
         std::to_string(filters) + " kernel { shape { x: 5 y: 5 }" + (same ? "" : " padding: PADDING_VALID") +
         " } biases {} } } } ";
}

// A 2 × 2 pool with stride 2 halves each side, as MaxPool2d(2) does: 24 becomes 12.
std::string pool(const char* name) {
  return std::string("item { pooling { name: '") + name +
         "' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } } ";
}

std::string fc(const char* name, unsigned outputs, bool relu) {
  return std::string("item { fully_connected { name: '") + name + "' output: " + std::to_string(outputs) +
         (relu ? " activation { type: RELU }" : "") + " param { biases {} } } } ";
}

}  // namespace

int main() {
  vex::SubnormalsFlushed flushed;  // as the deep-learning entry points run
  // Line buffering prints each result as soon as it is finished, even when stdout is not a
  // terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<Case> cases;
  addCases(cases, "Fashion-MNIST demonstration net",
           "item { batch_norm { name: 'bn0' param { scaled: true } } } " + conv("c1", 16, true) + pool("p1") +
               conv("c2", 32, true) + pool("p2") + fc("f1", 128, true) + fc("f2", 10, false),
           DNXFeaturesParam(28, 28, 1),
           "F.BatchNorm2d(1), F.Conv2d(1, 16, 5, padding=2), F.ReLU(), F.MaxPool2d(2), F.Conv2d(16, 32, 5, padding=2), "
           "F.ReLU(), F.MaxPool2d(2), F.Flatten(), F.Linear(1568, 128), F.ReLU(), F.Linear(128, 10)",
           1.5, 1.0);
  // On 28 × 28 the sizes run 28, 24, 12, 8, 4, so 50 × 4 × 4 = 800 inputs reach f1; on 32 × 32
  // they run 32, 28, 14, 10, 5, giving 50 × 25 = 1250. These are the Linear sizes in the torch
  // models.
  const std::string lenet = conv("c1", 20, false) + pool("p1") + conv("c2", 50, false) + pool("p2") +
                            fc("f1", 500, true) + fc("f2", 10, false);
  addCases(cases, "LeNet-like net, 28 x 28 x 1", lenet, DNXFeaturesParam(28, 28, 1),
           "F.Conv2d(1, 20, 5), F.ReLU(), F.MaxPool2d(2), F.Conv2d(20, 50, 5), F.ReLU(), F.MaxPool2d(2), F.Flatten(), "
           "F.Linear(800, 500), F.ReLU(), F.Linear(500, 10)",
           1.5, 1.0);
  addCases(cases, "LeNet-like net, 32 x 32 x 3 (CIFAR-like)", lenet, DNXFeaturesParam(32, 32, 3),
           "F.Conv2d(3, 20, 5), F.ReLU(), F.MaxPool2d(2), F.Conv2d(20, 50, 5), F.ReLU(), F.MaxPool2d(2), F.Flatten(), "
           "F.Linear(1250, 500), F.ReLU(), F.Linear(500, 10)",
           1.5, 1.0);
  const char* only = std::getenv("BENCH_CASE");  // a substring of the titles to run, e.g. "CIFAR"
  const unsigned all = cudahost::workerCount();
  for (const Case& c : cases) {
    if (only != nullptr && c.title.find(only) == std::string::npos) continue;
    std::printf("%s\n", c.title.c_str());
    // All workers first, then two; both sides run at the thread count that setWorkerCount has just
    // set.
    for (const unsigned threads : {all, 2u}) {
      cudahost::setWorkerCount(threads);
      const double ours = ourPass(c);
      const bench::Peer peer = torchPass(c, threads);
      // A ratio of 0 means torch could not be run; any ratio above the case's goal is marked
      // MISSED.
      const double ratio = peer.seconds > 0 ? ours / peer.seconds : 0.0;
      std::printf("  %2u threads: vexdplus %9.2f ms, torch %9.2f ms (%s; usual setting %.2f ms), ratio %.2fx (goal: at "
                  "most %.1fx)%s\n",
                  threads, ours * 1e3, peer.seconds * 1e3, peer.setting.c_str(), peer.usual * 1e3, ratio, c.goal,
                  ratio > c.goal ? "  MISSED" : "");
    }
  }
  return 0;
}
