// One training step of a 784-512-512-10 perceptron (ReLU hidden layers,
// softmax with multiclass cross-entropy, Adam) on batches of 128, built from
// the deep-learning foundation (batched products, dense functions,
// activations, cost, optimizer), against torch on the CPU with the same
// thread count in the same run. Goal: within 1.5x of torch per step.
#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/common/dnxparams.h"
#include "dnxnet/components/dnxcost.h"
#include "inc/vexfpmodes.h"
#include "inc/vexsparse.h"

#include "bench_timing.h"

#include <cudahost/control.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace dnxnet;

namespace {

constexpr uint32_t BATCH = 128;
constexpr int WARMUP = 3;
constexpr int STEPS = 10;

void upload(const DSequence<float>& s, const std::vector<float>& h) {
  cudaMemcpy(s.frameData(SC_VALUE), h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
}

// One affine layer y = W x + b with an optional ReLU.
struct Dense {
  DNXParameter<float> w, b;
  DSequence<float> y;
  const DNXActivation<float>* act;

  Dense(DNXContext<float>& ctx, uint32_t in, uint32_t out, bool relu)
      : act(ctx.activation(relu ? dnxns::Activation::RELU : dnxns::Activation::IDENTITY)) {
    w.alloc(out, in);
    b.alloc(out, 1);
    w.init(ctx, "w", dnxns::LinearParam(), 0, 0, true);
    y.alloc(out, BATCH, 1);
  }

  void forward(DNXContext<float>& ctx, const DSequence<float>& x) {
    ctx.dfn().replicateCol(y, vex::DeviceVector<float>(b.param().frameData(SC_VALUE), w.nrow()), SC_VALUE);
    const DParamMatrix<float> W(ctx.btx(), w.param().frameData(SC_VALUE), w.nrow(), w.ncol());
    ctx.btg().gemm(CUBLAS_OP_N, CUBLAS_OP_N, 1.0f, W, x, 1.0f, y, SC_VALUE);
    act->forward(y, ALL_FRAMES);
  }

  // From the gradient in y: the parameter gradients and, when asked, the
  // input gradient.
  void backward(DNXContext<float>& ctx, const DSequence<float>& x, bool inputGradient) {
    act->backward(y, ALL_FRAMES);
    const DParamMatrix<float> dW(ctx.btx(), w.param().frameData(SC_GRADIENT), w.nrow(), w.ncol());
    dW.gemm(CUBLAS_OP_N, CUBLAS_OP_T, (int)BATCH, 1.0f, y.frameData(SC_GRADIENT), (int)y.features,
            x.frameData(SC_VALUE), (int)x.features, 0.0f);
    ctx.dfn().findRowSum(vex::DeviceVector<float>(b.param().frameData(SC_GRADIENT), w.nrow()), y, 1.0f, false,
                         SC_GRADIENT);
    if (!inputGradient) return;
    const DParamMatrix<float> W(ctx.btx(), w.param().frameData(SC_VALUE), w.nrow(), w.ncol());
    ctx.btg().gemm(CUBLAS_OP_T, CUBLAS_OP_N, 1.0f, W, y, 0.0f, x, SC_GRADIENT);
  }

  void update(DNXOptimizer<float>& opt) {
    opt.update(w, false);
    opt.update(b, true);
  }
};

// Seconds per step of the same model in torch, from /usr/bin/python3.
bench::Peer torchStep(unsigned threads) {
  return bench::torchSeconds(
      threads,
      "torch.manual_seed(0)\n"
      "m = torch.nn.Sequential(torch.nn.Linear(784, 512), torch.nn.ReLU(), torch.nn.Linear(512, 512),"
      " torch.nn.ReLU(), torch.nn.Linear(512, 10))\n"
      "opt = torch.optim.Adam(m.parameters(), lr=1e-3)\n"
      "x = torch.rand(128, 784) * 255\n"
      "labels = [torch.randint(0, 10, (128,)) for _ in range(16)]\n"
      "k = 0\n"
      "def step():\n"
      "    global k\n"
      "    k += 1\n"
      "    opt.zero_grad()\n"
      "    torch.nn.functional.cross_entropy(m(x), labels[k % 16]).backward()\n"
      "    opt.step()\n",
      WARMUP, STEPS);
}

}  // namespace

int main() {
  vex::SubnormalsFlushed flushed;  // as the deep-learning entry points run
  DNXContext<float> ctx(1);
  dnxns::Optimizer adam;
  adam.set_learning_rate(1e-3f);
  adam.mutable_adam();
  Dense l1(ctx, 784, 512, true), l2(ctx, 512, 512, true), l3(ctx, 512, 10, false);
  ctx.init(adam, 0);
  const auto regression = DNXRegression<float>::create(ctx, dnxns::Process::SOFTMAX);
  const auto cost = DNXCostFunction<float>::create(dnxns::Process::CROSS_ENTROPY_MULTICLASS);

  // One input batch with 16 label sets taken in turn, so that training keeps
  // meeting gradients of ordinary size instead of fitting one batch.
  DSequence<float> x;
  x.alloc(784, BATCH, 1);
  std::vector<std::unique_ptr<DSequence<float>>> targets;
  std::mt19937 gen(1);
  std::vector<float> hx(x.length(), 0);
  for (uint32_t i = 0; i < 784 * BATCH; ++i) hx[i] = (float)(gen() % 256);
  upload(x, hx);
  for (int k = 0; k < 16; ++k) {
    targets.emplace_back(new DSequence<float>());
    targets.back()->alloc(10, BATCH, 1);
    std::vector<float> ht(targets.back()->length(), 0);
    for (uint32_t c = 0; c < BATCH; ++c) ht[c * 10 + gen() % 10] = 1;
    upload(*targets.back(), ht);
  }
  unsigned k = 0;

  float loss = 0;
  auto step = [&] {
    ctx.beginTraining();
    l1.forward(ctx, x);
    l2.forward(ctx, l1.y);
    l3.forward(ctx, l2.y);
    const DSequence<float>& out = regression->forward(l3.y);
    const DSequence<float>& target = *targets[++k % targets.size()];
    loss = cost->forward(out, target);
    cost->backward(out, target);
    regression->backward();
    l3.backward(ctx, l2.y, true);
    l2.backward(ctx, l1.y, true);
    l1.backward(ctx, x, false);
    l1.update(*ctx.opt());
    l2.update(*ctx.opt());
    l3.update(*ctx.opt());
    ctx.opt()->endStep();
    ctx.endTraining();
  };
  std::printf("784-512-512-10 MLP step (forward, backward, Adam), batch %u\n", BATCH);
  // All workers, then one: torch's thread pool suffers more than ours on a
  // loaded machine, so the single-thread line is the steadier comparison.
  for (const unsigned threads : {cudahost::workerCount(), 1u}) {
    cudahost::setWorkerCount(threads);
    for (int i = 0; i < WARMUP; ++i) step();
    const double ours = bench::bestOf(3,
                                      [&] {
                                        for (int i = 0; i < STEPS; ++i) step();
                                      }) /
                        STEPS;
    const bench::Peer peer = torchStep(threads);
    std::printf("%2u threads: vexdplus %8.3f ms, torch %8.3f ms (%s; usual setting %.3f ms), ratio %.2fx (goal: at most "
                "1.5x; last loss %.3g)\n",
                threads, ours * 1e3, peer.seconds * 1e3, peer.setting.c_str(), peer.usual * 1e3,
                peer.seconds > 0 ? ours / peer.seconds : 0.0, loss);
  }
  return 0;
}
