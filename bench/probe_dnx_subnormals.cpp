// Which values of a training run fall below the smallest normal float:
// trains a net on Fashion-MNIST as vexdlTrainModel does (Adam 0.001, batches
// of 64, the training mean subtracted) but with subnormals kept, where the
// entry points flush them, and counts after the given steps the subnormal
// values of every layer's output and output gradient, and of every
// parameter's values, gradients and optimizer states.
//
//   probe_dnx_subnormals data/fashion-mnist demo|mlp [steps ...]
#include "dnxnet/data/dnxdataset.h"
#include "dnxnet/elements/dnxelement.h"
#include "dnxnet/entities/dnxnetwork.h"
#include "dnxnet/process/dnxclassifier.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace dnxnet;

namespace {

// Tallies for one buffer; subnormal values are also non-zero, so subnormal never exceeds nonzero,
// and both are at most all.
struct Count {
  size_t subnormal = 0, nonzero = 0, all = 0;
};

// Copies the n floats to a host vector first and classifies them there; for n = 0 the copy is
// skipped and every tally stays 0.
Count count(const float* device, size_t n) {
  std::vector<float> h(n);
  if (n) cudaMemcpy(h.data(), device, n * sizeof(float), cudaMemcpyDeviceToHost);
  Count c;
  for (float v : h) {
    c.all++;
    if (v != 0) c.nonzero++;
    if (std::fpclassify(v) == FP_SUBNORMAL) c.subnormal++;
  }
  return c;
}

// The percentage is taken over the non-zero values, not over all of them: 3 subnormal among 2000
// non-zero prints 0.150%. A buffer with no non-zero value prints 0.0% and does not divide.
void report(const std::string& what, const Count& c) {
  std::printf("  %-28s %10zu values, %10zu non-zero, %10zu subnormal (%.3f%% of non-zero)\n", what.c_str(), c.all,
              c.nonzero, c.subnormal, c.nonzero ? 100.0 * c.subnormal / c.nonzero : 0.0);
}

// Reports, for each element that has parameters, the weight and bias buffers and their two state
// buffers. It returns true in every case, including for elements it skips.
class ParamCounter : public DNXVisitor<float> {
public:
  bool visit(DNXElement<float>& e) override {
    auto* p = dynamic_cast<DNXParamElement<float>*>(&e);
    if (p == nullptr) return true;
    const DNXParameter<float>* params[] = {&p->weightParameter(), &p->biasParameter()};
    const char* names[] = {"w", "b"};
    for (int k = 0; k < 2; ++k) {
      const DNXParameter<float>& q = *params[k];
      // A parameter with nothing in it prints no lines at all, rather than lines of zeros.
      if (q.empty()) continue;
      const std::string n = e.name + "." + names[k];
      report(n + " value", count(q.param().values().data, q.param().values().length()));
      report(n + " gradient", count(q.param().gradients().data, q.param().gradients().length()));
      // The values and gradients buffers of state() are printed as state 1 and state 2
      // respectively.
      report(n + " state 1", count(q.state().values().data, q.state().values().length()));
      report(n + " state 2", count(q.state().gradients().data, q.state().gradients().length()));
    }
    return true;
  }
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FASHION-DIR demo|mlp [steps ...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], net = argv[2];
  std::vector<unsigned> steps;
  for (int i = 3; i < argc; ++i) steps.push_back(unsigned(std::atoi(argv[i])));
  // With no step arguments it trains 100 steps, then 838 more, reporting after 100 and after 938
  // in total.
  if (steps.empty()) steps = {100, 838};
  const std::string text = readFile(net == "mlp" ? VEX_SOURCE_DIR "/bench/fashion-mlp.prototxt"
                                                 : VEX_SOURCE_DIR "/scripts/fashion-net.prototxt");
  DNXProcessSchema<float> schema;
  schema.readText(text);
  DNXContext<float> ctx(42);
  DNXSoftmaxClassifier<float> c(ctx, schema, 0);
  const DNXFeaturesParam features(28, 28, 1);
  auto data = DNXUserDataSet<unsigned char>::createByPath("mnist", dir, "", "", features);
  c.init(data->trainData().features, 0);
  c.createParams(true);
  // The mean of the training images, as vexdlTrainDataMean writes it.
  {
    // An IDX image file has a 16-byte header followed by 28 x 28 = 784 bytes per image. For 60000
    // images the file is 47040016 bytes, so n = 60000.
    std::ifstream f(dir + "/train-images-idx3-ubyte", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Sums are kept in double so that adding tens of thousands of byte values per pixel stays
    // exact before the division.
    std::vector<double> sum(784, 0);
    const size_t n = (bytes.size() - 16) / 784;
    for (size_t r = 0; r < n; ++r)
      for (size_t i = 0; i < 784; ++i) sum[i] += bytes[16 + r * 784 + i];
    std::vector<float> mean(784);
    for (size_t i = 0; i < 784; ++i) mean[i] = float(sum[i] / double(n));
    c.setMeanData(vex::HVector<float>(mean.data(), 784, vex::MEM_HOST));
  }
  c.setLearningRate(0.001f);
  unsigned done = 0;
  // Each entry continues training the same classifier from where the last one stopped, so done is
  // the running total of steps.
  for (unsigned k : steps) {
    std::vector<float> costs(k);
    // One cost per step is written into costs, and only the last of them is printed.
    c.train(data->trainData(), data->testData(), 64, k, 0, 1, 0, vex::HVector<float>(costs.data(), k, vex::MEM_HOST));
    done += k;
    std::printf("%s after %u steps (last cost %g)\n", net.c_str(), done, costs.back());
    // Per-layer outputs are reported only when the main network is composite. Parameters are
    // reported either way, by the traversal below.
    auto* seq = dynamic_cast<DNXCompositeNetwork<float>*>(c.main());
    if (seq != nullptr) {
      for (const auto& m : seq->subnets()) {
        report(m->name() + " output", count(m->outgoing().values().data, m->outgoing().values().length()));
        report(m->name() + " output gradient",
               count(m->outgoing().gradients().data, m->outgoing().gradients().length()));
      }
    }
    ParamCounter counter;
    c.traverse(counter);
  }
  return 0;
}
