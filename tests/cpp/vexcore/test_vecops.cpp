// Element-wise device vector operations and their launch caps.
#include "testbind.h"
#include "inc/vexdev.h"
#include "inc/vexvectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace vex;

namespace {

// Wraps out's storage in a host view and copies d.len elements into it; the view does not own
// out's memory.
template <typename T>
std::vector<T> download(const DeviceVector<T>& d) {
  std::vector<T> out(d.len);
  HVector<T> view(out.data(), out.size(), MEM_HOST);
  view.copy(d, 0, 0, d.len);
  return out;
}

template <typename T>
DeviceVector<T> upload(const std::vector<T>& values) {
  // The const_cast is needed only because HVector takes a non-const pointer; the view is used
  // solely as the source of the device vector's elements.
  HVector<T> view(const_cast<T*>(values.data()), values.size(), MEM_HOST);
  return DeviceVector<T>(view);
}

// Overwrites an existing device vector in place, which resets the inputs between operations
// without allocating.
template <typename T>
void reload(DeviceVector<T>& d, const std::vector<T>& values) {
  HVector<T> view(const_cast<T*>(values.data()), values.size(), MEM_HOST);
  d.copy(view, 0, 0, values.size());
}

template <typename T>
class VecOps : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Every TYPED_TEST below runs once with float and once with double.
TYPED_TEST_SUITE(VecOps, Precisions);

}  // namespace

TYPED_TEST(VecOps, ScalarOperations) {
  using T = TypeParam;
  const std::vector<T> x = {T(-3.5), T(-0.25), T(0), T(0.75), T(2), T(40)};
  const T a = T(0.5);
  // Each case pairs a device operation, applied in place with the scalar a, with a host reference
  // per element.
  struct Case {
    const char* name;
    void (*run)(T*, T, unsigned long);
    T (*expect)(T, T);
  } cases[] = {
      {"fill", vecScalarOp<T, VEC_FILL>, [](T, T a) { return a; }},
      {"shift", vecScalarOp<T, VEC_SHIFT>, [](T v, T a) { return T(v + a); }},
      {"scale", vecScalarOp<T, VEC_SCALE>, [](T v, T a) { return T(v * a); }},
      {"sqrt", vecScalarOp<T, VEC_SQRT>, [](T v, T a) { return std::sqrt(T(v + a)); }},
      {"exp", vecScalarOp<T, VEC_EXP>, [](T v, T a) { return std::exp(T(v + a)); }},
      {"logistic", vecScalarOp<T, VEC_LOGISTIC>, [](T v, T a) { return T(1 / (1 + std::exp(-(double(v) + a)))); }},
  };
  // With a = 0.5, sqrt at x = -3.5 takes the root of -3, so the NaN branch is exercised.
  for (const Case& c : cases) {
    DeviceVector<T> d = upload(x);
    c.run(d.data, a, x.size());
    std::vector<T> got = download(d);
    for (size_t i = 0; i < x.size(); ++i) {
      T want = c.expect(x[i], a);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got[i])) << c.name << " " << x[i];
      else
        EXPECT_NEAR(got[i], want, 4 * std::numeric_limits<T>::epsilon() * std::fabs(want)) << c.name << " " << x[i];
    }
  }
}

TYPED_TEST(VecOps, ScalarEdgeValues) {
  using T = TypeParam;
  // exp(800) overflows both float and double, so the logistic results must still saturate to
  // exactly 0 and 1 rather than turn into NaN; input 0 must give exactly 0.5.
  DeviceVector<T> d = upload(std::vector<T>{T(0), T(-1e6), T(1e6), T(-800), T(800)});
  vecScalarOp<T, VEC_LOGISTIC>(d.data, T(0), d.len);
  std::vector<T> got = download(d);
  EXPECT_EQ(got[0], T(0.5));
  EXPECT_EQ(got[1], T(0));
  EXPECT_EQ(got[2], T(1));
  EXPECT_EQ(got[3], T(0));
  EXPECT_EQ(got[4], T(1));

  DeviceVector<T> s = upload(std::vector<T>{T(1), T(4)});
  // With a = -2: 1 - 2 = -1 gives NaN, and 4 - 2 = 2 must equal the host's sqrt(2) bit for bit.
  vecScalarOp<T, VEC_SQRT>(s.data, T(-2), s.len);
  got = download(s);
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], std::sqrt(T(2)));
}

TYPED_TEST(VecOps, BinaryAndAxpby) {
  using T = TypeParam;
  const std::vector<T> x = {T(1), T(-2), T(3.5), T(0.1)};
  const std::vector<T> y = {T(4), T(0.5), T(-1), T(3)};
  DeviceVector<T> dx = upload(x), dy = upload(y);
  // The result is written into the first argument; the second is read only.
  vecBinaryOp<T, VEC_ADD>(dx.data, dy.data, x.size());
  std::vector<T> got = download(dx);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got[i], T(x[i] + y[i]));
  reload(dx, x);
  vecBinaryOp<T, VEC_MULTIPLY>(dx.data, dy.data, x.size());
  got = download(dx);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got[i], T(x[i] * y[i]));

  // With y = x: doubling and squaring.
  reload(dx, x);
  // With both arguments the same pointer, x = -2 becomes -4 and then 16.
  vecBinaryOp<T, VEC_ADD>(dx.data, dx.data, x.size());
  vecBinaryOp<T, VEC_MULTIPLY>(dx.data, dx.data, x.size());
  got = download(dx);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got[i], T(2 * x[i]) * T(2 * x[i]));

  // first = a * second + b * first, one fused multiply-add.
  DeviceVector<T> first = upload(x), second = upload(y);
  axpby<T>(first.data, T(3), second.data, T(-0.5), x.size());
  got = download(first);
  // The comparison is exact, so the device must round b * first first and then fuse the rest: for
  // x = 1, y = 4 the result is fma(4, 3, -0.5) = 11.5.
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got[i], std::fma(y[i], T(3), T(x[i] * T(-0.5))));
  reload(first, x);
  // With both operands the same vector, the result is 2.25 * x; a tolerance is allowed because the
  // rounding differs from a single multiply.
  axpby<T>(first.data, T(2), first.data, T(0.25), x.size());
  got = download(first);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(got[i], T(2.25) * x[i], 1e-6 * std::fabs(x[i]));
}

TEST(VecOpsConvert, RoundsToNearestEven) {
  DeviceVector<float> f(3);
  DeviceVector<unsigned> u = upload(std::vector<unsigned>{(1u << 24) + 1, (1u << 24) + 3, 4294967295u});
  // 2^24 + 1 lies halfway between 2^24 and 2^24 + 2 and goes to the even 2^24; 2^24 + 3 lies
  // halfway between + 2 and + 4 and goes to + 4; 2^32 - 1 rounds up to 2^32.
  numerize<float, unsigned>(f.data, u.data, 3);
  std::vector<float> got = download(f);
  EXPECT_EQ(got[0], 16777216.0f);
  EXPECT_EQ(got[1], 16777220.0f);
  EXPECT_EQ(got[2], 4294967296.0f);

  DeviceVector<double> d = upload(std::vector<double>{0.1, 1e300, -0.0});
  // Narrowing keeps the sign of -0.0 and turns the out-of-range 1e300 into infinity.
  numerize<float, double>(f.data, d.data, 3);
  got = download(f);
  EXPECT_EQ(got[0], 0.1f);
  EXPECT_TRUE(std::isinf(got[1]));
  EXPECT_TRUE(std::signbit(got[2]));

  DeviceVector<unsigned char> bytes = upload(std::vector<unsigned char>{0, 128, 255});
  DeviceVector<double> wide(3);
  numerize<double, unsigned char>(wide.data, bytes.data, 3);
  EXPECT_EQ(download(wide), (std::vector<double>{0, 128, 255}));

  DeviceVector<float> exact = upload(std::vector<float>{0.1f, 3e-40f, -7.5f});
  numerize<double, float>(wide.data, exact.data, 3);
  // 3e-40f is a float subnormal and must widen exactly rather than be flushed to zero.
  EXPECT_EQ(download(wide), (std::vector<double>{double(0.1f), double(3e-40f), -7.5}));

  // Same types copy, also when empty.
  DeviceVector<float> copy(3);
  numerize<float, float>(copy.data, exact.data, 3);
  EXPECT_EQ(download(copy), download(exact));
  // Nothing is checked here beyond the call completing with a count of 0.
  numerize<float, float>(copy.data, exact.data, 0);
}

TEST(VecOpsLaunch, CapsAreMeasuredOncePerFamilyOnItsReferenceKernel) {
  // After the reset, every cap reads 0 until some kernel of its family is launched with work.
  resetDeviceCaches();
  DeviceVector<double> d(10);
  DeviceVector<float> f(10);
  vecScalarOp<double, VEC_FILL>(d.data, 0.0, 0);  // empty: measures nothing
  EXPECT_EQ(gMAX_GRID_vecScalarKernel, 0u);
  vecScalarOp<double, VEC_SQRT>(d.data, 1.0, d.len);
  unsigned fromDouble = gMAX_GRID_vecScalarKernel;
  EXPECT_GT(fromDouble, 0u);
  resetDeviceCaches();
  vecScalarOp<float, VEC_FILL>(f.data, 1.0f, f.len);
  // The cap measured by a double sqrt launch is also found by a float fill, so each family has one
  // cap regardless of element type and operation.
  EXPECT_EQ(gMAX_GRID_vecScalarKernel, fromDouble);

  // Every family's cap is a whole number of blocks per multiprocessor.
  cudaDeviceProp prop;
  cudaGetDeviceProperties(&prop, 0);
  vecBinaryOp<float, VEC_ADD>(f.data, f.data, f.len);
  axpby<float>(f.data, 1.0f, f.data, 1.0f, f.len);
  numerize<double, float>(d.data, f.data, f.len);
  for (unsigned cap :
       {gMAX_GRID_vecScalarKernel, gMAX_GRID_vecBinaryKernel, gMAX_GRID_vecAxpbyKernel, gMAX_GRID_vecNumerizeKernel}) {
    EXPECT_GT(cap, 0u);
    // Each cap must be a positive multiple of the multiprocessor count.
    EXPECT_EQ(cap % unsigned(prop.multiProcessorCount), 0u);
  }
}

TEST(VecOpsLaunch, ArraysLongerThanOneWaveAreCoveredEntirely) {
  resetDeviceCaches();
  gMAX_GRID_vecScalarKernel = 2;  // a small cap: the grid-stride loop covers the rest
  gMAX_GRID_vecNumerizeKernel = 2;
  // n = 1025, so the last index, 1024, lies past 2 * 512; the ASSERT loop and wide[n - 1] check
  // that it was still written.
  const size_t n = 512 * 2 + 1;
  DeviceVector<float> f(n);
  vecScalarOp<float, VEC_FILL>(f.data, 3.0f, n);
  vecScalarOp<float, VEC_SHIFT>(f.data, 1.0f, n);
  std::vector<float> got = download(f);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], 4.0f) << i;

  DeviceVector<double> d(n);
  numerize<double, float>(d.data, f.data, n);
  std::vector<double> wide = download(d);
  EXPECT_EQ(wide[0], 4.0);
  EXPECT_EQ(wide[n - 1], 4.0);
  // The forced caps of 2 are cleared so that later tests measure their own.
  resetDeviceCaches();
}
