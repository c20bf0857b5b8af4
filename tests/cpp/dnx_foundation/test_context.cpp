// The model context, parameter initialisation, noise and the input
// transformer (against a numpy transcription of crop, mirror and mean).
#include "dnxtest.h"
#include "pyoracle.h"
#include "testbind.h"

#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/common/dnxparams.h"
#include "dnxnet/components/dnxtransform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

using namespace dnxnet;
using dnxtest::get;
using dnxtest::imageOf;
using dnxtest::nonzeroPadding;
using dnxtest::put;

TEST(Context, SeedsEnginesAndActivations) {
  // 2147483647 is the minstd modulus, so it reduces to 0 and the engine falls back to seed 1,
  // while 2147483648 reduces to 1; both must match minstd_rand0(1). Seed 0 must instead be
  // replaced by a nonzero seed.
  DNXContext<float> a(42), b(42), c(2147483647ull), d(2147483648ull), z(0);
  EXPECT_EQ(a.eng()(), b.eng()());
  EXPECT_EQ(DNXContext<float>(5).eng()(), std::minstd_rand0(5)());
  EXPECT_EQ(c.eng()(), std::minstd_rand0(1)());
  EXPECT_EQ(d.eng()(), std::minstd_rand0(1)());
  EXPECT_NE(z.seed(), 0u);
  // Two contexts with equal seeds must fill device vectors with the same normal values.
  vex::DeviceVector<float> va(3000), vb(3000);
  a.generateNormal(va, 0, 1);
  b.generateNormal(vb, 0, 1);
  EXPECT_EQ(get(va), get(vb));
  // activation() returns the same object for repeated requests of one type, and different objects
  // for different types.
  EXPECT_EQ(a.activation(dnxns::Activation::RELU), a.activation(dnxns::Activation::RELU));
  EXPECT_NE(a.activation(dnxns::Activation::RELU), a.activation(dnxns::Activation::TANH));
  EXPECT_FALSE(a.training());
  // Training and pretraining are exclusive states, each opened and closed by its own begin and end
  // calls.
  a.beginTraining();
  EXPECT_TRUE(a.training() && !a.pretraining());
  a.endTraining();
  a.beginPretrain();
  EXPECT_TRUE(a.pretraining() && !a.training());
  a.endPretrain();
  EXPECT_FALSE(a.pretraining());
}

TEST(Parameter, InitialisersAndStream) {
  DNXContext<float> ctx(9);
  DNXParameter<float> w;
  EXPECT_TRUE(w.empty());
  w.alloc(100, 784);
  EXPECT_FALSE(w.empty());
  w.init(ctx, "w", dnxns::LinearParam(), 0, 0, true);
  std::vector<float> v = dnxtest::packedOf(w.param(), get(w.param()));
  // sqrt(6 / (100 + 784)) ≈ 0.0824 is the uniform bound. With 78400 draws, the maximum must also
  // come within 1% of it.
  const float bound = std::sqrt(6.0f / 884);
  EXPECT_LE(*std::max_element(v.begin(), v.end()), bound);
  EXPECT_GE(*std::min_element(v.begin(), v.end()), -bound);
  EXPECT_GT(*std::max_element(v.begin(), v.end()), 0.99f * bound);

  DNXParameter<float> g;
  g.alloc(10, 100);
  dnxns::LinearParam gauss;
  // A deviation of 0 in the parameters yields a derived deviation: sqrt(2 / (10 + 100)) ≈ 0.13484,
  // the number in the printed line.
  gauss.mutable_gaussian()->set_std(0);
  // gVerbose is global, so it is enabled only around this init to capture the message and is then
  // switched off again.
  gVerbose = true;
  vextest::clearPrinted();
  g.init(ctx, "g", gauss, 0, 0, true);
  gVerbose = false;
  EXPECT_EQ(vextest::printed(),
            "filled 1000 parameters of 'g' using normally distributed values with standard "
            "deviation 0.13484\n");
  v = get(g.param());
  double ss = 0;
  for (float x : v) ss += x * x;
  // The root mean square of the 1000 values must lie within 0.01 of sqrt(2 / 110).
  EXPECT_NEAR(std::sqrt(ss / 1000), std::sqrt(2.0 / 110), 0.01);

  DNXParameter<float> b;
  b.alloc(3, 3);
  dnxns::LinearParam constant;
  constant.mutable_constant()->set_value(0.1f);
  b.init(ctx, "b", constant, 0, 0, true);
  v = get(b.param());
  EXPECT_EQ(std::count(v.begin(), v.end(), 0.1f), 9);
  // The constant fills only the 9 data values; the padding stays zero.
  EXPECT_EQ(nonzeroPadding(b.param(), v), 0u);
  // With the last argument false, the earlier 0.1 values must all become 0.
  b.init(ctx, "b", dnxns::LinearParam(), 0, 0, false);
  for (float x : get(b.param())) ASSERT_EQ(x, 0);

  std::ostringstream os;
  b.write(os);
  // 1536 bytes, that is 3 * 128 floats of 4 bytes: the padded storage is written, not just the 9
  // values.
  EXPECT_EQ(os.str().size(), 3u * 128 * 4);
}

TEST(Noise, DropoutGaussianAndBinaryStates) {
  DNXContext<float> ctx(5), twin(5);
  DSequence<float> s, t, u;
  s.alloc(100, 100, 1);
  t.alloc(100, 100, 1);
  u.alloc(100, 100, 1);
  // A dropout rate of 1 or a negative rate is rejected, and the message quotes the value.
  EXPECT_EQ(vextest::messageOf([&] { ctx.noise().setDropoutRate(1); }), "invalid dropout rate: '1'");
  EXPECT_EQ(vextest::messageOf([&] { ctx.noise().setDropoutRate(-0.1f); }), "invalid dropout rate: '-0.1'");
  put(s, std::vector<float>(s.length(), 1.0f));
  // On an input of ones at rate 0.5, kept elements come out as 2 and dropped ones as 0.
  ctx.noise().generateBernoulliNoise(t, s, 0.5f);
  twin.noise().generateBernoulliNoise(u, s, 0.5f);
  std::vector<float> h = get(t);
  EXPECT_EQ(h, get(u));  // same seed, same masks
  const long kept = std::count(h.begin(), h.end(), 2.0f), dropped = std::count(h.begin(), h.end(), 0.0f);
  EXPECT_EQ(kept + dropped, (long)h.size());
  // Over 10000 elements, the kept fraction has a standard deviation of sqrt(0.25 / 10000) = 0.005.
  EXPECT_NEAR(kept / 10000.0, 0.5, 0.03);  // 6 sigma
  // Rate 0 must copy the input unchanged.
  ctx.noise().generateBernoulliNoise(t, s, 0);
  EXPECT_EQ(get(t), get(s));

  // Gaussian noise: mean and variance, and a Kolmogorov-Smirnov distance to N(0, 0.5^2).
  put(s, std::vector<float>(s.length(), 3.0f));
  ctx.noise().generateGaussianNoise(t, s, 0.5f);
  h = get(t);
  // Removing the mean of 3 and dividing by the deviation of 0.5 makes the values standard normal.
  for (float& x : h) x = (x - 3.0f) / 0.5f;
  std::sort(h.begin(), h.end());
  double ks = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    // F is the standard normal CDF, computed through erfc.
    const double F = 0.5 * std::erfc(-h[i] / std::sqrt(2.0));
    // The Kolmogorov-Smirnov distance is the largest gap between F and the empirical CDF, taken
    // just before and just after each sorted sample.
    ks = std::max({ks, std::abs(F - (double)i / h.size()), std::abs(F - (double)(i + 1) / h.size())});
  }
  EXPECT_LT(ks, 1.63 / std::sqrt((double)h.size()));  // 1 % level

  // Binary states: 0 stays 0, above 1 becomes 1, 0.3 is 1 about 30 % of the time.
  std::vector<float> p(s.length());
  for (size_t i = 0; i < p.size(); ++i) p[i] = i % 3 == 0 ? 0.0f : i % 3 == 1 ? 1.5f : 0.3f;
  put(s, p);
  ctx.noise().generateBinaryStates(s);
  h = get(s);
  long ones = 0;
  for (size_t i = 0; i < s.units; ++i) {
    // Elements that hold 0.3 accept whatever was drawn; only their number of ones is checked
    // below.
    const float want = i % 3 == 0 ? 0.0f : i % 3 == 1 ? 1.0f : h[i];
    ASSERT_EQ(h[i], want) << i;
    if (i % 3 == 2) ones += h[i] == 1.0f;
  }
  EXPECT_NEAR(ones / (h.size() / 3.0), 0.3, 0.04);
}

// A CIFAR-shaped batch (3 planes of 32 x 32, row by row) through crop, mirror
// and mean subtraction, checked against numpy sample by sample.
TEST(TransformerOracle, CropMirrorAndMeanMatchNumpy) {
  DNXContext<float> ctx(13);
  const DNXFeaturesParam shape(32, 32, 3);
  const unsigned batch = 6;
  vex::HostMatrix<unsigned char> raw(shape.length, batch, vex::MEM_HOST);
  // The byte pattern i * 7 mod 251 varies from element to element, so a wrong window or flip
  // changes the result.
  for (size_t i = 0; i < raw.data.length(); ++i) raw.data.data[i] = (unsigned char)(i * 7 % 251);
  vex::HVector<float> mean(shape.length, vex::MEM_HOST);
  for (size_t i = 0; i < mean.length(); ++i) mean.data[i] = (float)(i % 13);
  dnxns::DataTransformation desc;
  // The crop is 24 wide and 28 high inside the 32x32 planes.
  desc.mutable_crop()->set_x(24);
  desc.mutable_crop()->set_y(28);
  desc.set_mirror(true);
  desc.set_mean_data_file("mean.bin");
  DNXDataTransformer<float, unsigned char> tr(ctx, shape, desc, true);
  // The mean must hold exactly shape.length = 3072 values; 783 is refused.
  EXPECT_EQ(vextest::messageOf([&] { tr.setMeanData(vex::HVector<float>(783, vex::MEM_HOST)); }),
            "Incompatible mean data file lengths 783 vs 3072 units");
  tr.setMeanData(mean);
  // Outside training, transform takes the centred window and never mirrors.
  const std::vector<float> outside = get(tr.transform(raw, shape));
  ctx.beginTraining();
  // Inside training, each sample takes a randomly placed window, mirrored or not.
  const std::vector<float> inside = get(tr.transform(raw, shape));
  ctx.endTraining();
  // Without a crop, outside training (no mirror): the bytes minus the mean.
  dnxns::DataTransformation whole;
  whole.set_mirror(true);
  whole.set_mean_data_file("mean.bin");
  DNXDataTransformer<float, unsigned char> wt(ctx, shape, whole, true);
  wt.setMeanData(mean);
  const std::vector<float> same = get(wt.transform(raw, shape));
  // The input shape must match the transformer's shape, so a single channel is refused.
  EXPECT_EQ(vextest::messageOf([&] { tr.transform(raw, DNXFeaturesParam(32, 32, 1)); }),
            "Incompatible data for transformation process");

  pyoracle::Script py;
  py.add(
      "x = " + py.vec(std::vector<float>(raw.data.data, raw.data.data + raw.data.length()).data(), raw.data.length()) +
      ".reshape(6, 3, 32, 32)");
  std::vector<float> mv(mean.data, mean.data + mean.length());
  py.add("m = " + py.vec(mv.data(), mv.size()) + ".reshape(3, 32, 32)");
  // d is the bytes minus the mean, before any cropping.
  py.add("d = x - m");
  // Outside training: the centred window ((32 + 1 - 24) >> 1 = 4, (32 + 1 - 28) >> 1 = 2), never mirrored.
  py.print("d[:, :, 2:30, 4:28]");
  py.print("d");
  // In training each sample is one of the windows, mirrored or not: all candidates.
  py.add(
      "cands = [np.flip(w, 3) if f else w for oy in range(5) for ox in range(9) for f in (0, 1) "
      "for w in [d[:, :, oy:oy + 28, ox:ox + 24]]]");
  py.add("got = " + py.vec(inside.data(), 6 * 3 * 28 * 24) + ".reshape(6, 3, 28, 24)");
  // Counts, for each sample, how many of the 90 candidates equal it exactly; at least 1 means it
  // is a valid window.
  py.print("np.array([sum(np.array_equal(got[s], c[s]) for c in cands) for s in range(6)])");
  const std::vector<double> r = py.run();
  const size_t n = 6 * 3 * 28 * 24, all = 6 * 3 * 32 * 32;
  // r holds n cropped values, then all uncropped values, then 6 counts.
  ASSERT_EQ(r.size(), n + all + 6);
  // Exact equality holds because bytes minus small integers are integers, which float represents
  // exactly.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(outside[i], r[i]) << i;
  for (size_t i = 0; i < all; ++i) ASSERT_EQ(same[i], r[n + i]) << i;
  for (size_t s = 0; s < 6; ++s) EXPECT_GE(r[n + all + s], 1) << "sample " << s << " is no mirrored window";
  EXPECT_EQ(nonzeroPadding(tr.transform(raw, shape), get(tr.transform(raw, shape))), 0u);

  dnxns::DataTransformation badCrop;
  // A crop width of 0 is refused when the transformer is constructed.
  badCrop.mutable_crop()->set_x(0);
  EXPECT_EQ(vextest::messageOf([&] { DNXDataTransformer<float, unsigned char>(ctx, shape, badCrop, true); }),
            "invalid data cropping size");
  // Without crop, mirror or mean, the bytes must come out unchanged as floats.
  DNXDataTransformer<float, unsigned char> plain(ctx, shape, dnxns::DataTransformation(), false);
  const std::vector<float> bytes = get(plain.transform(raw, shape));
  for (size_t i = 0; i < raw.data.length(); ++i) ASSERT_EQ(bytes[i], raw.data.data[i]);
}
