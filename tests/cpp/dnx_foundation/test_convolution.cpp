// Filter geometry, and the convolution and pooling services against torch
// (conv2d, max_pool2d, avg_pool2d and autograd) with the same weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

#include "dnxnet/convolution/dnxconvolution.h"
#include "dnxnet/convolution/dnxpooling.h"
#include "inc/vexlas.h"
#include "pyoracle.h"
#include "testbind.h"

namespace {

using dnxnet::DNXConValues;
using dnxnet::DNXFilterParam;
using dnxnet::DNXPoolValues;

dnxns::Size size(unsigned x, unsigned y) {
  dnxns::Size s;
  s.set_x(x);
  s.set_y(y);
  return s;
}

constexpr auto SAME = dnxns::KernelParam_PaddingType_PADDING_SAME;
constexpr auto VALID = dnxns::KernelParam_PaddingType_PADDING_VALID;

TEST(FilterGeometry, OutputAndPadding) {
  struct Case {
    unsigned in, f, s;
    dnxns::KernelParam_PaddingType pad;
    unsigned out, padding;
  } const cases[] = {
      {28, 5, 1, SAME, 28, 2}, {28, 5, 1, VALID, 24, 0}, {28, 2, 2, SAME, 14, 0}, {32, 3, 2, SAME, 16, 0},
      {9, 2, 3, SAME, 3, 0},   {10, 4, 2, SAME, 5, 1},   {10, 3, 0, VALID, 8, 0},
  };
  for (const auto& c : cases) {
    const DNXFilterParam p(size(c.in, c.in), size(c.f, c.f), size(c.s, c.s), c.pad);
    EXPECT_EQ(p.output.x(), c.out) << c.in << " " << c.f << " " << c.s;
    EXPECT_EQ(p.output.y(), c.out);
    EXPECT_EQ(p.padding.x(), c.padding);
    EXPECT_EQ(p.outputArea, c.out * c.out);
    EXPECT_GE(p.stride.x(), 1u);
  }
}

TEST(FilterGeometry, Faults) {
  using vextest::messageOf;
  EXPECT_EQ(messageOf([] { DNXFilterParam(size(1, 28), size(2, 2), size(1, 1), SAME); }),
            "Invalid kernel input dimensions");
  EXPECT_EQ(messageOf([] { DNXFilterParam(size(28, 28), size(1, 1), size(1, 1), SAME); }),
            "Invalid kernel filter dimensions");
  EXPECT_EQ(messageOf([] { DNXFilterParam(size(28, 28), size(1, 3), size(1, 1), SAME); }),
            "Invalid kernel filter dimensions");
  EXPECT_EQ(messageOf([] { DNXFilterParam(size(4, 4), size(5, 5), size(1, 1), VALID); }),
            "Invalid image filter (5, 5) and stride (1, 1) parameters for input shape (4, 4)");
  EXPECT_EQ(messageOf([] { DNXFilterParam(size(4, 4), size(5, 5), size(2, 3), VALID); }),
            "Invalid image filter (5, 5) and stride (2, 3) parameters for input shape (4, 4)");
  // No stride given: the stride in effect, 1.
  EXPECT_EQ(messageOf([] { DNXFilterParam(size(4, 4), size(5, 5), size(0, 0), VALID); }),
            "Invalid image filter (5, 5) and stride (1, 1) parameters for input shape (4, 4)");
  EXPECT_EQ(messageOf([] { DNXFilterParam(size(8, 8), size(2, 2), size(1, 1), dnxns::KernelParam_PaddingType(2)); }),
            "Invalid padding type");
  EXPECT_EQ(messageOf([] { DNXConValues(size(8, 8), size(2, 2), size(1, 1), SAME, 1, 1024); }), "<no exception>");
  EXPECT_EQ(messageOf([] { DNXConValues(size(8, 8), size(2, 2), size(1, 1), SAME, 1, 1025); }),
            "The convolutional layer cannot have more than 1K output channels");
  EXPECT_EQ(messageOf([] { DNXConValues(size(8, 8), size(2, 2), size(1, 1), SAME, 0, 4); }),
            "The convolutional layer cannot have zero input channels");
  EXPECT_EQ(messageOf([] { DNXConValues(size(8, 8), size(2, 2), size(1, 1), SAME, 4, 0); }),
            "The convolutional layer cannot have zero output channels");
  const auto pool = [](unsigned fx) {
    return messageOf([fx] {
      DNXPoolValues(size(70000, 4), size(fx, 2), size(1, 1), VALID, dnxns::PoolingParam_PoolingType_POOL_MAX);
    });
  };
  EXPECT_EQ(pool(65535), "<no exception>");
  EXPECT_EQ(pool(65536), "An pooling dimension cannot exceed the 64K limit");
}

// Device buffers of host vectors, and the matrix views the services take.
struct Device {
  std::unique_ptr<vexlas::BlasContext> blas{vexlas::createBlasContext()};
  std::vector<std::unique_ptr<vex::DeviceVector<float>>> buffers;

  vexlas::DenseMatrix<float> matrix(const std::vector<float>& h, unsigned long rows, unsigned long cols) {
    buffers.push_back(std::make_unique<vex::DeviceVector<float>>(h.size()));
    if (!h.empty()) {
      EXPECT_EQ(cudaMemcpy(buffers.back()->data, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice),
                cudaSuccess);
    }
    return vexlas::DenseMatrix<float>(blas.get(), buffers.back()->data, rows, cols, rows);
  }
  vex::DeviceVector<float>& vector(const std::vector<float>& h) {
    matrix(h, h.size(), 1);
    return *buffers.back();
  }
  static std::vector<float> get(const vexlas::DenseMatrix<float>& m) {
    std::vector<float> h(m.rows * m.cols);
    if (!h.empty()) {
      EXPECT_EQ(cudaMemcpy(h.data(), m.data.data, h.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return h;
  }
  template <typename T>
  static std::vector<T> get(const vex::DeviceVector<T>& v) {
    std::vector<T> h(v.length());
    if (!h.empty()) {
      EXPECT_EQ(cudaMemcpy(h.data(), v.data, h.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return h;
  }
};

std::vector<float> random(size_t n, std::mt19937& gen, float lo = -1, float hi = 1) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(gen);
  return v;
}

// Within tol relative to each value, or to the block's scale when that is
// larger: a sum of many terms rounds to the size of its terms, not its own,
// so a small sum of large terms is compared at the root mean square of the
// oracle's values in the block (with scaled set).
void expectNear(const std::vector<float>& ours, const std::vector<double>& theirs, size_t offset, double tol,
                const std::string& what, bool scaled = false) {
  ASSERT_LE(offset + ours.size(), theirs.size()) << what;
  double scale = 1;
  if (scaled && !ours.empty()) {
    double squares = 0;
    for (size_t i = 0; i < ours.size(); ++i) squares += theirs[offset + i] * theirs[offset + i];
    scale = std::max(1.0, std::sqrt(squares / double(ours.size())));
  }
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_NEAR(ours[i], theirs[offset + i], tol * (scale + std::fabs(theirs[offset + i]))) << what << " at " << i;
}

// Torch pads explicitly so that odd padding totals put the extra zero after
// the input, as the geometry does.
std::string torchPadding(const DNXFilterParam& g) {
  const auto after = [](unsigned in, unsigned f, unsigned s, unsigned out, unsigned before) {
    long const need = long(s) * (long(out) - 1) + long(f) - long(in) - long(before);
    return need > 0 ? need : 0L;
  };
  return "(" + std::to_string(g.padding.x()) + ", " +
         std::to_string(after(g.input.x(), g.filter.x(), g.stride.x(), g.output.x(), g.padding.x())) + ", " +
         std::to_string(g.padding.y()) + ", " +
         std::to_string(after(g.input.y(), g.filter.y(), g.stride.y(), g.output.y(), g.padding.y())) + ")";
}

struct ConvCase {
  unsigned inX, inY, f, stride, inC, outC, batch;
  dnxns::KernelParam_PaddingType pad;
  bool bias;
};

class Convolution : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Convolution, ForwardAndGradientsAgainstTorch) {
  const ConvCase c = GetParam();
  const DNXConValues v(size(c.inX, c.inY), size(c.f, c.f), size(c.stride, c.stride), c.pad, c.inC, c.outC);
  const DNXFilterParam& g = v.param;
  std::mt19937 gen(c.inX * 131 + c.outC);
  const unsigned inRows = c.inC * g.inputArea, outRows = c.outC * g.outputArea;
  const auto x = random(inRows * c.batch, gen), w = random(v.inFilterSize * c.outC, gen);
  const auto b = c.bias ? random(c.outC, gen) : std::vector<float>();
  const auto dy = random(outRows * c.batch, gen), dx0 = random(inRows * c.batch, gen);
  const auto dw0 = random(w.size(), gen), db0 = random(b.size(), gen);

  Device d;
  dnxnet::DNXConvServiceEx<float> service(*d.blas);
  EXPECT_EQ(service.prepare(v), v.outFilterSize * c.inC);
  auto X = d.matrix(x, inRows, c.batch), Y = d.matrix(std::vector<float>(outRows * c.batch), outRows, c.batch);
  auto W = d.matrix(w, v.inFilterSize, c.outC), dW = d.matrix(dw0, v.inFilterSize, c.outC);
  auto dX = d.matrix(dx0, inRows, c.batch), dY = d.matrix(dy, outRows, c.batch);
  auto& bias = d.vector(b);
  auto& dbias = d.vector(db0);
  service.forward(X, Y, W, bias, v);
  service.backpropagate(X, dX, dY, W, dW, dbias, v);

  pyoracle::Script py;
  std::string const B = std::to_string(c.batch), C = std::to_string(c.inC), K = std::to_string(c.outC),
                    F = std::to_string(c.f);
  py.add("F = torch.nn.functional");
  py.add("x = torch.tensor(" + py.vec(x.data(), x.size()) + ").reshape(" + B + ", " + C + ", " + std::to_string(c.inY) +
         ", " + std::to_string(c.inX) + ").requires_grad_()");
  py.add("w = torch.tensor(" + py.vec(w.data(), w.size()) + ").reshape(" + K + ", " + C + ", " + F + ", " + F +
         ").requires_grad_()");
  py.add(c.bias ? "b = torch.tensor(" + py.vec(b.data(), b.size()) + ").requires_grad_()" : "b = None");
  py.add("y = F.conv2d(F.pad(x, " + torchPadding(g) + "), w, b, stride=" + std::to_string(g.stride.x()) + ")");
  py.add("y.backward(torch.tensor(" + py.vec(dy.data(), dy.size()) + ").reshape(y.shape))");
  py.print("y");
  py.print("x.grad");
  py.print("w.grad");
  if (c.bias) py.print("b.grad");
  const auto r = py.run();
  // Gradients are added to what the buffers held.
  auto plus = [](std::vector<float> a, const std::vector<float>& base) {
    for (size_t i = 0; i < a.size(); ++i) a[i] -= base[i];
    return a;
  };
  size_t at = 0;
  expectNear(Device::get(Y), r, at, 1e-5, "output");
  at += Y.rows * Y.cols;
  expectNear(plus(Device::get(dX), dx0), r, at, 1e-5, "input gradient", true);
  at += dX.rows * dX.cols;
  expectNear(plus(Device::get(dW), dw0), r, at, 1e-4, "weight gradient");
  at += dW.rows * dW.cols;
  if (c.bias) expectNear(plus(Device::get(dbias), db0), r, at, 1e-4, "bias gradient");

  // The same gradients when the last forward pass was of another frame: the
  // backward pass takes nothing from what that pass left in the service's
  // work buffers.
  auto other = d.matrix(std::vector<float>(x.size(), 1.0f), inRows, c.batch);
  service.forward(other, Y, W, bias, v);
  auto dX2 = d.matrix(dx0, inRows, c.batch), dW2 = d.matrix(dw0, v.inFilterSize, c.outC);
  auto& dbias2 = d.vector(db0);
  service.backpropagate(X, dX2, dY, W, dW2, dbias2, v);
  at = Y.rows * Y.cols;
  expectNear(plus(Device::get(dX2), dx0), r, at, 1e-5, "input gradient after another frame", true);
  at += dX.rows * dX.cols;
  expectNear(plus(Device::get(dW2), dw0), r, at, 1e-4, "weight gradient after another frame");
  at += dW.rows * dW.cols;
  if (c.bias) expectNear(plus(Device::get(dbias2), db0), r, at, 1e-4, "bias gradient after another frame");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Convolution,
    ::testing::Values(ConvCase{28, 28, 5, 1, 1, 20, 2, SAME, true}, ConvCase{10, 9, 3, 2, 3, 4, 3, SAME, true},
                      ConvCase{11, 7, 3, 2, 2, 1, 2, VALID, false}, ConvCase{6, 6, 2, 1, 1, 1, 1, VALID, true},
                      ConvCase{12, 12, 4, 3, 5, 6, 2, SAME, false},
                      // stride 1 and rows as wide as the input's: an even
                      // window (one more zero after the input), a window
                      // wider and taller than the input, many channels
                      ConvCase{7, 5, 4, 1, 3, 2, 3, SAME, true}, ConvCase{2, 3, 5, 1, 2, 3, 2, SAME, false},
                      ConvCase{14, 14, 5, 1, 16, 8, 2, SAME, true},
                      // more samples than one chunk of the work buffers
                      // takes: chunks side by side, their weight and bias
                      // gradients summed
                      ConvCase{6, 5, 3, 1, 2, 3, 70, SAME, true}, ConvCase{14, 14, 5, 1, 16, 8, 9, SAME, true},
                      // filters beyond one and two sets of 16, rows longer
                      // than 16 positions and not a multiple of them
                      ConvCase{20, 9, 3, 1, 2, 50, 3, SAME, true}, ConvCase{19, 6, 4, 1, 3, 17, 2, VALID, false},
                      // planes too large to copy whole into a block's
                      // shared memory
                      ConvCase{120, 104, 3, 1, 1, 2, 1, SAME, true},
                      // computed directly backward (stride 1, 4 input
                      // channels or more): a second, partial set of 16
                      // filters; an even window; a window of 7 without
                      // padding and fewer filters than a vector holds; the
                      // input gradient's planes copied a group at a time
                      // and the output gradient laid out a band of rows at
                      // a time; the weight gradients of many samples summed
                      // over several launches
                      ConvCase{9, 13, 3, 1, 5, 20, 3, SAME, true}, ConvCase{10, 8, 4, 1, 4, 3, 2, SAME, false},
                      ConvCase{12, 11, 7, 1, 6, 5, 2, VALID, true}, ConvCase{40, 40, 3, 1, 4, 12, 2, SAME, true},
                      ConvCase{14, 14, 5, 1, 16, 32, 48, SAME, true},
                      // partial weight gradients too large for 16 groups
                      // of samples: fewer groups
                      ConvCase{6, 6, 5, 1, 16, 656, 20, SAME, true}));

#ifndef VEX_BACKEND_CUDA
// The chunks or groups of a batch run side by side on the workers; what
// they compute does not depend on how many workers there are, to the bit.
// 3 input channels go backward through the unfold, 5 directly.
TEST(Convolution, ResultsDoNotDependOnTheWorkers) {
  for (const unsigned channels : {3u, 5u}) {
    const DNXConValues v(size(14, 14), size(5, 5), size(1, 1), SAME, channels, 4);
    const unsigned batch = 37, inRows = channels * v.param.inputArea, outRows = 4 * v.param.outputArea;
    std::mt19937 gen(3);
    const auto x = random(inRows * batch, gen), w = random(v.inFilterSize * 4, gen), b = random(4, gen);
    const auto dy = random(outRows * batch, gen);
    std::vector<std::vector<float>> results[2];
    for (const unsigned workers : {1u, 3u}) {
      cudahost::setWorkerCount(workers);
      Device d;
      dnxnet::DNXConvServiceEx<float> service(*d.blas);
      service.prepare(v);
      auto X = d.matrix(x, inRows, batch), Y = d.matrix(std::vector<float>(outRows * batch), outRows, batch);
      auto W = d.matrix(w, v.inFilterSize, 4), dW = d.matrix(std::vector<float>(w.size()), v.inFilterSize, 4);
      auto dX = d.matrix(std::vector<float>(x.size()), inRows, batch), dY = d.matrix(dy, outRows, batch);
      auto& bias = d.vector(b);
      auto& dbias = d.vector(std::vector<float>(4));
      service.forward(X, Y, W, bias, v);
      service.backpropagate(X, dX, dY, W, dW, dbias, v);
      results[workers > 1] = {Device::get(Y), Device::get(dX), Device::get(dW), Device::get(dbias)};
    }
    cudahost::setWorkerCount(0);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(results[0][k], results[1][k]) << channels << " channels, result " << k;
  }
}
#endif

struct PoolCase {
  unsigned inX, inY, f, stride, channels, batch;
  dnxns::KernelParam_PaddingType pad;
  dnxns::PoolingParam_PoolingType type;
};

class Pooling : public ::testing::TestWithParam<PoolCase> {};

// Max pooling against torch (distinct values, so the arg-max is unique),
// average pooling against torch counting only elements inside the input.
TEST_P(Pooling, ForwardAndGradientAgainstTorch) {
  const PoolCase c = GetParam();
  const DNXPoolValues v(size(c.inX, c.inY), size(c.f, c.f), size(c.stride, c.stride), c.pad, c.type);
  const DNXFilterParam& g = v.param;
  const unsigned inRows = c.channels * g.inputArea, outRows = c.channels * g.outputArea;
  std::mt19937 gen(c.inX + 7 * c.f);
  std::vector<float> x(inRows * c.batch);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i) * 0.01f;
  std::shuffle(x.begin(), x.end(), gen);
  const auto dy = random(outRows * c.batch, gen), dx0 = random(inRows * c.batch, gen);

  Device d;
  vexrand::RngContext<float> rng(1, 0);
  dnxnet::DNXPoolServiceEx<float> service(*d.blas, rng);
  dnxnet::DNXPoolLocRec<float> rec;
  rec.alloc(outRows * c.batch);
  auto X = d.matrix(x, inRows, c.batch), Y = d.matrix(std::vector<float>(outRows * c.batch), outRows, c.batch);
  auto dX = d.matrix(dx0, inRows, c.batch), dY = d.matrix(dy, outRows, c.batch);
  service.forward(X, Y, c.channels, rec, v, true);
  service.backpropagate(dX, dY, c.channels, rec, v);

  pyoracle::Script py;
  py.add("F = torch.nn.functional");
  py.add("x = torch.tensor(" + py.vec(x.data(), x.size()) + ").reshape(" + std::to_string(c.batch) + ", " +
         std::to_string(c.channels) + ", " + std::to_string(c.inY) + ", " + std::to_string(c.inX) +
         ").requires_grad_()");
  std::string const k = std::to_string(c.f), s = std::to_string(g.stride.x()), p = std::to_string(g.padding.x());
  if (c.type == dnxns::PoolingParam_PoolingType_POOL_MAX)
    py.add("y = F.max_pool2d(F.pad(x, " + torchPadding(g) + ", value=-1e30), " + k + ", " + s + ")");
  else  // symmetric padding in these cases: torch's own padding, excluded from the count
    py.add("y = F.avg_pool2d(x, " + k + ", " + s + ", padding=" + p + ", count_include_pad=False)");
  py.add("y.backward(torch.tensor(" + py.vec(dy.data(), dy.size()) + ").reshape(y.shape))");
  py.print("y");
  py.print("x.grad");
  const auto r = py.run();
  auto dx = Device::get(dX);
  for (size_t i = 0; i < dx.size(); ++i) dx[i] -= dx0[i];
  expectNear(Device::get(Y), r, 0, 1e-6, "output");
  expectNear(dx, r, Y.rows * Y.cols, 1e-5, "input gradient");
}

INSTANTIATE_TEST_SUITE_P(Shapes, Pooling,
                         ::testing::Values(PoolCase{8, 8, 2, 2, 3, 2, VALID, dnxns::PoolingParam_PoolingType_POOL_MAX},
                                           PoolCase{9, 7, 3, 2, 2, 2, SAME, dnxns::PoolingParam_PoolingType_POOL_MAX},
                                           PoolCase{6, 6, 3, 1, 2, 2, VALID, dnxns::PoolingParam_PoolingType_POOL_MAX},
                                           PoolCase{4, 4, 3, 1, 1, 1, SAME, dnxns::PoolingParam_PoolingType_POOL_AVE},
                                           PoolCase{9, 9, 3, 2, 2, 3, SAME, dnxns::PoolingParam_PoolingType_POOL_AVE},
                                           PoolCase{8, 6, 2, 2, 3, 2, VALID,
                                                    dnxns::PoolingParam_PoolingType_POOL_AVE}));

// A 2 x 2 plane [1 3 / 2 3]: the first maximum in row order wins, and outside
// training no location is recorded.
TEST(Pooling, FirstMaximumAndRecordOnlyInTraining) {
  const DNXPoolValues v(size(2, 2), size(2, 2), size(2, 2), VALID, dnxns::PoolingParam_PoolingType_POOL_MAX);
  Device d;
  vexrand::RngContext<float> rng(1, 0);
  dnxnet::DNXPoolServiceEx<float> service(*d.blas, rng);
  dnxnet::DNXPoolLocRec<float> rec;
  rec.alloc(1);
  const unsigned sentinel = 77;
  ASSERT_EQ(cudaMemcpy(rec.locations.data, &sentinel, sizeof sentinel, cudaMemcpyHostToDevice), cudaSuccess);
  auto X = d.matrix({1, 3, 2, 3}, 4, 1), Y = d.matrix({0}, 1, 1);
  service.forward(X, Y, 1, rec, v, false);
  EXPECT_EQ(Device::get(Y)[0], 3.0f);
  EXPECT_EQ(Device::get(rec.locations)[0], sentinel);
  service.forward(X, Y, 1, rec, v, true);
  EXPECT_EQ(Device::get(rec.locations)[0], 1u);
  auto dX = d.matrix({0, 0, 0, 0}, 4, 1), dY = d.matrix({5}, 1, 1);
  service.backpropagate(dX, dY, 1, rec, v);
  EXPECT_EQ(Device::get(dX), (std::vector<float>{0, 5, 0, 0}));
}

// Max pooling over 2 x 2 windows (a path of its own for windows inside the
// input) picks what the scan in row order picks: the first of equal maxima,
// never NaN, the lowest float and position 0 when nothing is larger; the
// gradient goes back to the position picked, if it lies in the window. Values
// drawn from a few with ties, NaN, infinities and the lowest float; the
// geometries put windows inside, at the borders and overlapping.
TEST(Pooling, TwoByTwoWindowsPickLikeTheScan) {
  struct Geometry {
    unsigned inX, inY, stride;
    dnxns::KernelParam_PaddingType pad;
  } const geometries[] = {{8, 6, 2, VALID}, {9, 7, 2, SAME}, {7, 5, 1, VALID}, {6, 6, 1, SAME}, {7, 7, 3, SAME}};
  const float lowest = -3.40282347e38f, inf = INFINITY, nan = NAN;
  const float pool[] = {1, 2, 2, 0, -1, nan, -inf, lowest, inf, 2};
  for (const Geometry& c : geometries) {
    const DNXPoolValues v(size(c.inX, c.inY), size(2, 2), size(c.stride, c.stride), c.pad,
                          dnxns::PoolingParam_PoolingType_POOL_MAX);
    const DNXFilterParam& g = v.param;
    const unsigned planes = 3, inArea = g.inputArea, outArea = g.outputArea;
    std::mt19937 gen(c.inX * 31 + c.stride);
    std::vector<float> x(planes * inArea);
    for (auto& e : x) e = pool[gen() % 10];
    Device d;
    vexrand::RngContext<float> rng(1, 0);
    dnxnet::DNXPoolServiceEx<float> service(*d.blas, rng);
    dnxnet::DNXPoolLocRec<float> rec;
    rec.alloc(planes * outArea);
    auto X = d.matrix(x, x.size(), 1), Y = d.matrix(std::vector<float>(planes * outArea), planes * outArea, 1);
    service.forward(X, Y, planes, rec, v, true);
    const auto y = Device::get(Y);
    const auto loc = Device::get(rec.locations);
    std::vector<float> dy(planes * outArea), dx(x.size());
    for (size_t o = 0; o < dy.size(); ++o) dy[o] = float(o + 1);
    for (unsigned q = 0; q < planes; ++q)
      for (unsigned oy = 0; oy < g.output.y(); ++oy)
        for (unsigned ox = 0; ox < g.output.x(); ++ox) {
          float best = lowest;
          unsigned at = 0;
          const int x0 = int(ox * g.stride.x()) - int(g.padding.x()), y0 = int(oy * g.stride.y()) - int(g.padding.y());
          for (int yy = std::max(y0, 0); yy < std::min(y0 + 2, int(c.inY)); ++yy)
            for (int xx = std::max(x0, 0); xx < std::min(x0 + 2, int(c.inX)); ++xx) {
              const float e = x[q * inArea + unsigned(yy) * c.inX + unsigned(xx)];
              if (e > best) {
                best = e;
                at = unsigned(yy) * c.inX + unsigned(xx);
              }
            }
          const unsigned o = q * outArea + oy * g.output.x() + ox;
          EXPECT_EQ(y[o], best) << c.inX << "x" << c.inY << " stride " << c.stride << " output " << o;
          EXPECT_EQ(loc[o], at) << c.inX << "x" << c.inY << " stride " << c.stride << " output " << o;
          // Backward: output o's gradient goes to its winner, unless the
          // window had none (position 0 recorded outside the window).
          const unsigned wx = at % c.inX, wy = at / c.inX;
          if (int(wx) >= x0 && int(wx) < x0 + 2 && int(wy) >= y0 && int(wy) < y0 + 2)
            dx[q * inArea + at] += float(o + 1);
        }
    auto dX = d.matrix(std::vector<float>(x.size()), x.size(), 1), dY = d.matrix(dy, dy.size(), 1);
    service.backpropagate(dX, dY, planes, rec, v);
    EXPECT_EQ(Device::get(dX), dx) << c.inX << "x" << c.inY << " stride " << c.stride;
  }
}

// Stochastic pooling chooses element k with probability value_k / sum; an
// all-zero window chooses its first element.
TEST(Pooling, StochasticChoiceFrequencies) {
  const unsigned windows = 20000;
  const DNXPoolValues v(size(2, 2 * windows), size(2, 2), size(2, 2), VALID,
                        dnxns::PoolingParam_PoolingType_POOL_STOCHASTIC);
  std::vector<float> x(4 * windows);
  for (unsigned w = 0; w < windows; ++w) {
    const float values[4] = {1, 2, 3, 4};  // rows 2w and 2w + 1 of a 2-wide plane
    for (int k = 0; k < 4; ++k) x[4 * w + k] = w == 0 ? 0.0f : values[k];
  }
  Device d;
  vexrand::RngContext<float> rng(5, 0);
  dnxnet::DNXPoolServiceEx<float> service(*d.blas, rng);
  dnxnet::DNXPoolLocRec<float> rec;
  rec.alloc(windows);
  auto X = d.matrix(x, x.size(), 1), Y = d.matrix(std::vector<float>(windows), windows, 1);
  service.forward(X, Y, 1, rec, v, true);
  const auto y = Device::get(Y);
  const auto loc = Device::get(rec.locations);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(loc[0], 0u);
  double counts[4] = {0, 0, 0, 0};
  for (unsigned w = 1; w < windows; ++w) {
    const unsigned k = loc[w] - 4 * w;  // position within the plane, relative to the window
    ASSERT_LT(k, 4u);
    EXPECT_EQ(y[w], float(k + 1));
    counts[k] += 1;
  }
  for (int k = 0; k < 4; ++k) {
    const double p = (k + 1) / 10.0, n = windows - 1;
    EXPECT_NEAR(counts[k] / n, p, 5 * std::sqrt(p * (1 - p) / n)) << k;
  }
}

}  // namespace
