// The parameter element's sizing, names and stream, and the affine element
// (y = W x + b over every frame) against torch autograd.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dnxnet/elements/dnxelement.h"
#include "pyoracle.h"

namespace {

using namespace dnxnet;

// Copies the first n floats of a device vector to the host; with n of zero it skips the copy and
// returns an empty vector, and a failed copy is recorded as a test failure rather than stopping
// the test.
std::vector<float> download(const vex::DeviceVector<float>& v, size_t n) {
  std::vector<float> h(n);
  if (n != 0) {
    EXPECT_EQ(cudaMemcpy(h.data(), v.data, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return h;
}

// Writes the whole host vector to the start of the device buffer, so the buffer must hold at least
// h.size() floats; an empty vector copies nothing.
void upload(const vex::DeviceVector<float>& v, const std::vector<float>& h) {
  if (!h.empty()) {
    EXPECT_EQ(cudaMemcpy(v.data, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  }
}

// Frame t of a sequence's buffer, padding dropped.
std::vector<float> frame(const DSequence<float>& s, SCType sc, uint32_t t) {
  std::vector<float> h(s.units);
  EXPECT_EQ(cudaMemcpy(h.data(), s.frameData(sc, t), s.units * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

// Writes exactly s.units floats into frame t, so h must hold at least that many.
void setFrame(const DSequence<float>& s, SCType sc, uint32_t t, const std::vector<float>& h) {
  EXPECT_EQ(cudaMemcpy(s.frameData(sc, t), h.data(), s.units * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
}

// Uniform values in [-1, 1) drawn from gen, so a fixed seed gives the same inputs on every run.
std::vector<float> random(size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = u(gen);
  return v;
}

TEST(ParamElement, SizesNamesAndStream) {
  DNXContext<float> ctx(7);
  dnxns::AffineParam p;
  struct Case {
    unsigned nbiases, total;
    std::vector<std::string> names;
  } const cases[] = {{1, 7936 + 128, {"fc$1000.w", "fc$1000.b"}},
                     {0, 7936, {"fc$1000.w"}},
                     {2, 7936 + 128 + 896, {"fc$1000.w", "fc$1000.b"}}};
  for (const auto& c : cases) {
    DNXAffineElement<float> e(ctx, "fc", p, c.nbiases);
    e.init(DNXFeaturesParam(28, 28, 1), DNXFeaturesParam(10, 1, 1));
    // The expected length is three times each case's total.
    EXPECT_EQ(e.paramLength(), 3 * c.total) << c.nbiases;
    EXPECT_EQ(e.info.channels, 1u);
    EXPECT_EQ(e.info.outputs, 10u);
    EXPECT_EQ(e.info.sizeX, 28u);
    std::vector<std::string> names;
    e.initParamNames(names, 1000);
    EXPECT_EQ(names, c.names);
    e.createParams();
    e.initParams();
    std::ostringstream os;
    e.writeParams(os);
    // The stream holds four bytes per counted parameter value, the size of a float.
    EXPECT_EQ(os.str().size(), 4u * e.paramLength());
    // Reading the stream back into a fresh element reproduces the values.
    DNXAffineElement<float> f(ctx, "fc", p, c.nbiases);
    f.init(DNXFeaturesParam(28, 28, 1), DNXFeaturesParam(10, 1, 1));
    f.createParams();
    std::istringstream is(os.str());
    f.readParams(is);
    // Only the 7840 = 784 x 10 weight values are compared.
    EXPECT_EQ(download(f.W().data, 7840), download(e.W().data, 7840));
    HSequence<float> host;
    // A parameter looked up by its full name fills host with 10 features over a batch of 784; an
    // unknown name returns false, and the bias name is found only when the element has at least
    // one bias.
    EXPECT_TRUE(e.readParams("fc$1000.w", host));
    EXPECT_EQ(host.features, 10u);
    EXPECT_EQ(host.batch, 784u);
    EXPECT_FALSE(e.readParams("other$1000.w", host));
    EXPECT_EQ(e.readParams("fc$1000.b", host), c.nbiases >= 1);
  }
}

// Three frames through y = W x + b; backward adds W^T dy into x's gradient
// and accumulates dW and db over the frames.
TEST(AffineElement, SequenceAgainstTorch) {
  const unsigned in = 7, out = 5, batch = 3, frames = 3;
  DNXContext<float> ctx(3);
  dnxns::AffineParam p;
  DNXAffineElement<float> e(ctx, "fc", p, 1);
  e.init(DNXFeaturesParam(in, 1, 1), DNXFeaturesParam(out, 1, 1));
  e.createParams();
  std::mt19937 gen(11);
  const auto w = random(in * out, gen), b = random(out, gen);
  upload(e.W().data, w);
  upload(e.bias(), b);
  DSequence<float> x(in, batch, frames), y(out, batch, frames);
  std::vector<float> xs, dys, dx0s;
  for (uint32_t t = 0; t < frames; ++t) {
    const auto xt = random(in * batch, gen), dyt = random(out * batch, gen), dx0 = random(in * batch, gen);
    setFrame(x, SC_VALUE, t, xt);
    setFrame(x, SC_GRADIENT, t, dx0);
    setFrame(y, SC_GRADIENT, t, dyt);
    xs.insert(xs.end(), xt.begin(), xt.end());
    dys.insert(dys.end(), dyt.begin(), dyt.end());
    dx0s.insert(dx0s.end(), dx0.begin(), dx0.end());
  }
  // Clearing first means dW and db afterwards hold only this pass's sums over the three frames.
  e.setZeroGradient();
  e.forward(x, y);
  // Backward adds into x's gradient, which was preloaded with dx0, so the check below can tell
  // adding from overwriting.
  e.backward(x, y);

  pyoracle::Script py;
  std::string const B = std::to_string(batch), I = std::to_string(in), O = std::to_string(out),
                    F = std::to_string(frames);
  // Column-major frames: a frame's sample c is a contiguous column.
  py.add("x = torch.tensor(" + py.vec(xs.data(), xs.size()) + ").reshape(" + F + ", " + B + ", " + I +
         ").requires_grad_()");
  // The host weights reshape to (in, out) and transpose to torch's (out, in), so weight (o, i) is
  // w[i * out + o]; for example, (2, 1) is w[1 * 5 + 2] = w[7].
  py.add("W = torch.tensor(" + py.vec(w.data(), w.size()) + ").reshape(" + I + ", " + O + ").t().requires_grad_()");
  py.add("b = torch.tensor(" + py.vec(b.data(), b.size()) + ").requires_grad_()");
  py.add("y = torch.nn.functional.linear(x, W, b)");
  py.add("y.backward(torch.tensor(" + py.vec(dys.data(), dys.size()) + ").reshape(y.shape))");
  py.print("y");
  py.print("x.grad");
  // Transposed back so the printed order matches the element's own dW layout.
  py.print("W.grad.t()");
  py.print("b.grad");
  const auto r = py.run();
  size_t at = 0;
  // The base, when given, is subtracted before comparing, so dx is checked as the added part only;
  // at walks through the printed values in the order of the print calls.
  auto expect = [&](const std::vector<float>& ours, const std::vector<float>& base, const char* what) {
    ASSERT_LE(at + ours.size(), r.size());
    for (size_t i = 0; i < ours.size(); ++i)
      EXPECT_NEAR(ours[i] - (base.empty() ? 0.0f : base[i]), r[at + i], 1e-5) << what << " " << i;
    at += ours.size();
  };
  for (uint32_t t = 0; t < frames; ++t) expect(frame(y, SC_VALUE, t), {}, "y");
  for (uint32_t t = 0; t < frames; ++t)
    expect(frame(x, SC_GRADIENT, t),
           std::vector<float>(dx0s.begin() + t * in * batch, dx0s.begin() + (t + 1) * in * batch), "dx");
  expect(download(e.dW().data, in * out), {}, "dW");
  expect(download(e.dbias(), out), {}, "db");
  float norm = 0;
  // Sums the squares of the last in * out + out printed values, the dW and db entries, to compare
  // with the element's gradient norm within a relative tolerance of 1e-4.
  for (size_t i = at - in * out - out; i < at; ++i) norm += float(r[i] * r[i]);
  EXPECT_NEAR(e.gradientNorm(), norm, 1e-4 * norm);
}

}  // namespace
