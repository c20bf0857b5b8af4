// The softmax classifier's parameter format, resumed training and batch
// scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dnxnet/process/dnxclassifier.h"
#include "testbind.h"

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

namespace {

using namespace dnxnet;

const char* const MODEL = R"(
network { sequence { name: 'net'
  item { fully_connected { name: 'fc1' output: 12 activation { type: TANH } param { biases {} } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } }
} }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.01 }
)";

struct Classifier {
  DNXProcessSchema<float> schema;
  DNXContext<float> ctx{5};
  std::unique_ptr<DNXSoftmaxClassifier<float>> c;
  Classifier(const char* text, unsigned start, bool initialize = true,
             const DNXFeaturesParam& samples = DNXFeaturesParam(7, 4, 1)) {
    schema.readText(text);
    c = std::make_unique<DNXSoftmaxClassifier<float>>(ctx, schema, start);
    c->init(samples, 0);
    c->createParams(initialize);
  }
  std::string params() {
    std::ostringstream os;
    c->writeParams(os);
    return os.str();
  }
};

// A batch of random byte records; the memory data views the records and
// labels, so they live beside it.
struct Batch {
  vex::HostMatrix<unsigned char> X;
  vex::HVector<unsigned> y;
  DNXMemoryData<unsigned char> data;
  Batch(unsigned n, std::mt19937& gen)
      : X(28, n, vex::MEM_HOST), y(n, vex::MEM_HOST), data(X, y, DNXFeaturesParam(7, 4, 1)) {
    for (size_t i = 0; i < 28 * size_t(n); ++i) X.data.data[i] = (unsigned char)(gen() % 256);
    for (unsigned i = 0; i < n; ++i) y.data[i] = gen() % 10;
  }
};

std::vector<std::unique_ptr<Batch>> batches(unsigned count, unsigned n) {
  std::mt19937 gen(3);
  std::vector<std::unique_ptr<Batch>> out;
  for (unsigned b = 0; b < count; ++b) out.push_back(std::make_unique<Batch>(n, gen));
  return out;
}

TEST(ParameterFormat, LengthOffsetsAndRoundTrip) {
  Classifier a(MODEL, 0);
  const unsigned fc1 = 3 * (384 + 128), fc2 = 3 * (128 + 128);  // W 12 x 28 and 10 x 12, padded
  EXPECT_EQ(a.c->paramLength(), 4 + fc1 + fc2);
  DNXParamInfo info;
  a.c->findParamInfo("fc2", info);
  EXPECT_EQ(info.offset, 4 + fc1);
  EXPECT_EQ(info.outputs, 10u);
  EXPECT_EQ(vextest::messageOf([&] { a.c->findParamInfo("none", info); }), "cannot find 'none' for layer parameters");
  const auto data = batches(1, 8);
  a.c->train(data[0]->data);  // optimizer states become non-zero
  std::string const written = a.params();
  ASSERT_EQ(written.size(), 4u * a.c->paramLength());
  uint32_t header[2];
  std::memcpy(header, written.data(), sizeof header);
  EXPECT_EQ(header[0], 0xfb1ba405u);
  EXPECT_EQ(header[1], fc1 + fc2);

  Classifier b(MODEL, 0);
  std::istringstream in(written);
  b.c->readParams(in);
  EXPECT_TRUE(b.params() == written);

  std::string bad = written;
  bad[0] = 0;
  std::istringstream wrong(bad);
  std::string const before = b.params();
  EXPECT_EQ(vextest::messageOf([&] { b.c->readParams(wrong); }), "invalid binary model format");
  EXPECT_TRUE(b.params() == before);
  std::istringstream shortened(written.substr(0, written.size() - 4));
  EXPECT_EQ(vextest::messageOf([&] { b.c->readParams(shortened); }), "incorrect binary model length");
}

// Two steps, written, read by a model resumed at iteration 2, two more steps:
// the same parameters and optimizer states as four uninterrupted steps. With
// plain momentum bit for bit; Adam's resumed model computes its bias
// correction powers directly where the running one multiplies them step by
// step, so they agree to rounding.
TEST(ParameterFormat, ResumedTrainingMatchesUninterrupted) {
  const auto data = batches(4, 16);
  std::string sgd = MODEL;
  sgd.replace(sgd.find("adam { beta1: 0.9 beta2: 0.999 }"), 32, "sgd { momentum: 0.9 }");
  for (const auto& [text, tolerance] : {std::pair<std::string, float>{MODEL, 2e-5f}, {sgd, 0.0f}}) {
    Classifier whole(text.c_str(), 0);
    for (const auto& b : data) whole.c->train(b->data);
    Classifier first(text.c_str(), 0);
    first.c->train(data[0]->data);
    first.c->train(data[1]->data);
    std::istringstream stored(first.params());
    Classifier resumed(text.c_str(), 2, false);
    resumed.c->readParams(stored);
    resumed.c->train(data[2]->data);
    resumed.c->train(data[3]->data);
    std::string const a = whole.params(), b = resumed.params();
    ASSERT_EQ(a.size(), b.size());
    std::vector<float> x(a.size() / 4), y(b.size() / 4);
    std::memcpy(x.data(), a.data(), a.size());
    std::memcpy(y.data(), b.data(), b.size());
    for (size_t i = 4; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tolerance) << "float " << i;
  }
}

// Zero weights give equal scores for every class: every sample is an error,
// whatever the rank allowed; a label outside the classes is refused.
TEST(Classifier, ScoringTiesAndLabels) {
  Classifier zero(MODEL, 0, false);
  const auto data = batches(1, 6);
  EXPECT_EQ(zero.c->test(data[0]->data, 1), 6u);
  EXPECT_EQ(zero.c->test(data[0]->data, 10), 6u);
  Classifier trained(MODEL, 0);
  EXPECT_LE(trained.c->test(data[0]->data, 10), 0u);
  EXPECT_EQ(trained.c->test(data[0]->data, 0), trained.c->test(data[0]->data, 1));
  std::mt19937 gen(1);
  Batch bad(1, gen);
  bad.y.data[0] = 10;
  EXPECT_EQ(vextest::messageOf([&] { trained.c->test(bad.data, 1); }),
            "Reference label value (10) exceeds class range");
}

// Scores that are not finite: the batch test refuses them, score counts
// them and names the first sample and the first layer whose output for it
// left the float range (sample 0, all zeros, stays finite).
TEST(Classifier, NonFiniteScores) {
  const std::string tail = R"(
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX)";
  const struct {
    const char* network;
    const char* layer;
  } cases[] = {
      {"network { sequence { item { fully_connected { name: 'fc1' output: 12 activation { type: ELU } "
       "param { weights { constant { value: 10 } } } } }\n"
       "item { fully_connected { name: 'fc2' output: 10 } } } }",
       "fc1"},
      {"network { sequence { item { fully_connected { name: 'fc1' output: 12 param { weights { constant { value: 1 } } "
       "} } }\n"
       "item { multipath { path { fully_connected { name: 'a' output: 5 } } path { sequence { "
       "item { fully_connected { name: 'b' output: 5 activation { type: ELU } param { weights { constant { value: 1 } "
       "} } } } } } } } } }",
       "b"},
  };
  std::mt19937 gen(2);
  Batch batch(6, gen);
  for (unsigned i = 0; i < 28; ++i) batch.X.data.data[i] = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    Classifier net((c.network + tail).c_str(), 0);
    EXPECT_EQ(vextest::messageOf([&] { net.c->test(batch.data, 1); }), "Invalid NAN prediction output");
    const auto score = net.c->score(batch.data, 1);
    EXPECT_EQ(score.nonFinite, 5u);
    EXPECT_EQ(score.first, 1u);
    ASSERT_NE(score.layer, nullptr);
    EXPECT_EQ(score.layer->name(), c.layer);
  }
}

// Every layer polls before its forward and its backward pass, and
// prediction before each block of records: an interrupt waits for one layer,
// not for a whole step over a large batch.
TEST(Classifier, LayersAndPredictionBlocksPollForInterrupts) {
  Classifier a(MODEL, 0);
  const auto data = batches(1, 2100);
  long before = vextest::interruptPolls();
  a.c->train(data[0]->data);
  EXPECT_EQ(vextest::interruptPolls() - before, 4);  // two layers, forward and backward
  vex::HostMatrix<float> out(10, 2100, vex::MEM_HOST);
  before = vextest::interruptPolls();
  a.c->predict(data[0]->X, out, DNXFeaturesParam(7, 4, 1));
  // blocks of 1,024, 1,024 and 52 records: the net is narrow
  EXPECT_EQ(vextest::interruptPolls() - before, 3 * 3);
  vextest::setInterrupted(true);
  before = vextest::interruptPolls();
  EXPECT_EQ(vextest::messageOf([&] { a.c->predict(data[0]->X, out, DNXFeaturesParam(7, 4, 1)); }),
            "Caught user interruption!");
  EXPECT_EQ(vextest::messageOf([&] { a.c->train(data[0]->data); }), "Caught user interruption!");
  vextest::setInterrupted(false);
  EXPECT_EQ(vextest::interruptPolls() - before, 2);
}

TEST(Classifier, DescriptionErrors) {
  const auto build = [](const char* text) { return vextest::messageOf([&] { Classifier c(text, 0); }); };
  EXPECT_EQ(build("regression: NUMERIC network { fully_connected { output: 3 } }"),
            "the model must be defined with softmax classification");
  EXPECT_EQ(build("regression: SOFTMAX"), "no network is found in the model");
  EXPECT_EQ(build("regression: SOFTMAX network { fully_connected { name: 'f' output: 1 } }"),
            "the network has invalid trivial output");
}

// Only training needs a cost: a description without one builds, predicts and
// pretrains, and its first training step is refused before it changes anything.
TEST(Classifier, CostNeededByTrainingOnly) {
  std::string text = MODEL;
  text.erase(text.find("cost: CROSS_ENTROPY_MULTICLASS"), 30);
  Classifier c(text.c_str(), 0);
  const auto data = batches(1, 4);
  vex::HostMatrix<float> out(10, 4, vex::MEM_HOST);
  c.c->predict(data[0]->X, out, DNXFeaturesParam(7, 4, 1));
  c.c->pretrain(data[0]->data);
  std::string const before = c.params();
  EXPECT_EQ(vextest::messageOf([&] { c.c->train(data[0]->data); }),
            "the softmax classifier needs a cost function in the model");
  EXPECT_TRUE(c.params() == before);
}

// A training label outside the classes is refused as the test path refuses
// it, before the step (it would train against an all-zero target).
TEST(Classifier, TrainingLabelsBeyondTheClasses) {
  Classifier c(MODEL, 0);
  std::mt19937 gen(4);
  Batch bad(5, gen);
  bad.y.data[3] = 10;
  std::string const before = c.params();
  EXPECT_EQ(vextest::messageOf([&] { c.c->train(bad.data); }), "Reference label value (10) exceeds class range");
  EXPECT_TRUE(c.params() == before);
  bad.y.data[3] = 9;
  EXPECT_TRUE(std::isfinite(c.c->train(bad.data)));
}

// Each model computes with its own leaky-ReLU slope (its policy's or the
// default), whatever other models built or run in between set.
TEST(Classifier, LeakyReluSlopeBelongsToItsModel) {
  const auto leaky = [](const char* policy) {
    std::string t = MODEL;
    t.replace(t.find("type: TANH"), 10, "type: LEAKY_RELU");
    return t + policy;
  };
  const auto data = batches(1, 16);
  const auto scores = [&](Classifier& c) {
    vex::HostMatrix<float> out(10, 16, vex::MEM_HOST);
    c.c->predict(data[0]->X, out, DNXFeaturesParam(7, 4, 1));
    return std::vector<float>(out.data.data, out.data.data + 160);
  };
  Classifier plain(leaky("").c_str(), 0);
  const std::vector<float> alone = scores(plain);
  Classifier steep(leaky("policy { leaky_relu_coeff: 0.6 }").c_str(), 0);
  std::istringstream same(plain.params());
  steep.c->readParams(same);
  const std::vector<float> steepAlone = scores(steep);
  EXPECT_NE(steepAlone, alone);  // the slope matters for these inputs
  EXPECT_EQ(scores(plain), alone);
  Classifier other(leaky("policy { leaky_relu_coeff: 0.3 }").c_str(), 0);
  other.c->train(data[0]->data);
  EXPECT_EQ(scores(steep), steepAlone);
  EXPECT_EQ(scores(plain), alone);
}

// The storage check names the first layer whose values or optimizer states
// overflowed, and passes a model that trains normally.
TEST(Classifier, NonFiniteStorageNamesTheLayer) {
  std::string text = MODEL;
  text.replace(text.find("type: TANH"), 10, "type: LEAKY_RELU");
  Classifier steep((text + "policy { leaky_relu_coeff: 1e20 }").c_str(), 0), plain(MODEL, 0);
  const auto data = batches(2, 16);
  for (const auto& b : data) {
    steep.c->train(b->data);
    plain.c->train(b->data);
  }
  EXPECT_EQ(vextest::messageOf([&] { steep.c->checkFinite("Training", 40, 42); }),
            "Training diverged: the parameters or optimizer states of layer 'fc1' became non-finite between "
            "iterations 41 and 42");
  EXPECT_EQ(vextest::messageOf([&] { plain.c->checkFinite("Training", 40, 42); }), "<no exception>");
}

// A cropping model reads the transformer's window: its network is sized for
// the crop, trains on 20 x 20 records cropped to 5 x 4 (a network sized for
// the records would read far past the cropped batch: AddressSanitizer
// catches it), and outside training scores a record as an uncropped model
// with the same parameters scores its centred window (offsets
// (20 + 1 - 5) >> 1 = 8 and (20 + 1 - 4) >> 1 = 8).
TEST(Classifier, CroppedSamplesSizeTheNetwork) {
  const std::string tail = R"(
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.01 })";
  const std::string conv = "network { sequence { name: 'net'\n"
                           "  item { convolutional { name: 'c1' param { filters: 3 kernel { shape { x: 3 y: 3 } } "
                           "biases {} } activation { type: RELU } } }\n"
                           "  item { fully_connected { name: 'fc' output: 10 param { biases {} } } } } }";
  const std::string fc = "network { sequence { name: 'net'\n"
                         "  item { fully_connected { name: 'fc' output: 10 param { biases {} } } } } }";
  const std::string crop = "\ndata_transform { crop { x: 5 y: 4 } }";
  const DNXFeaturesParam records(20, 20, 1), window(5, 4, 1);
  std::mt19937 gen(9);
  const unsigned n = 16;
  vex::HostMatrix<unsigned char> X(records.length, n, vex::MEM_HOST), centred(window.length, n, vex::MEM_HOST);
  vex::HVector<unsigned> y(n, vex::MEM_HOST);
  for (size_t i = 0; i < X.data.length(); ++i) X.data.data[i] = (unsigned char)(gen() % 256);
  for (unsigned s = 0; s < n; ++s) {
    y.data[s] = gen() % 10;
    for (unsigned r = 0; r < 4; ++r)
      for (unsigned c = 0; c < 5; ++c)
        centred.data.data[s * 20 + r * 5 + c] = X.data.data[s * 400 + (r + 8) * 20 + c + 8];
  }
  const DNXMemoryData<unsigned char> batch(X, y, records);
#ifndef VEX_BACKEND_CUDA
  // Device blocks from the heap, each of its own size, for AddressSanitizer
  // to watch (guard mode serves them from one mapping of its own).
  struct HeapDeviceMemory {
    HeapDeviceMemory() { cudahost::setGuardMode(false); }
    ~HeapDeviceMemory() { cudahost::setGuardMode(true); }
  } heap;
#endif
  // One model at a time: the transformer's geometry is the last built one's.
  for (const std::string& network : {conv, fc}) {
    SCOPED_TRACE(network);
    vex::HostMatrix<float> a(10, n, vex::MEM_HOST), b(10, n, vex::MEM_HOST);
    std::string trained;
    {
      Classifier cropped((network + tail + crop).c_str(), 0, true, records);
      EXPECT_TRUE(cropped.c->input().sameShape(window));
      for (int k = 0; k < 5; ++k) EXPECT_TRUE(std::isfinite(cropped.c->train(batch)));
      trained = cropped.params();
      cropped.c->predict(X, a, records);
    }
    Classifier plain((network + tail).c_str(), 0, false, window);
    std::istringstream is(trained);
    plain.c->readParams(is);
    plain.c->predict(centred, b, window);
    for (size_t i = 0; i < 10 * n; ++i) ASSERT_NEAR(a.data.data[i], b.data.data[i], 1e-6f) << i;
  }
  // A window larger than the records is refused when the model is sized.
  DNXProcessSchema<float> wide;
  wide.readText(fc + tail + "\ndata_transform { crop { x: 21 y: 4 } }");
  DNXContext<float> ctx(3);
  DNXSoftmaxClassifier<float> c(ctx, wide, 0);
  EXPECT_EQ(vextest::messageOf([&] { c.init(records, 0); }), "The crop 21 x 4 exceeds the sample shape 20 x 20");
}

}  // namespace
