// Subnormals flushed for a scope: inside the guard a subnormal result or
// operand is zero, on the calling thread and in the kernels it launches;
// after it (also after an exception) the thread computes them again, with
// whatever modes it had before; a call back into the host inside the guard
// computes under those modes. x86 only; the cuda backend compiles it, and
// there leaves the kernels out (a GPU keeps its own modes).
#include "inc/vexfpmodes.h"
#include "inc/vexlaunch.h"
#include "inc/vexvectors.h"

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>

#include <stdexcept>
#include <vector>

namespace {

constexpr unsigned kFlush = 0x8040;  // MXCSR flush-to-zero, denormals-are-zero

// A product that is subnormal unless flushed, and a subnormal operand scaled
// into the normal range (zero when it is read as zero).
float product() {
  volatile float a = 1e-30f, b = 1e-10f;
  return a * b;
}
float scaled() {
  volatile float tiny = 1e-40f, scale = 1048576.0f;
  return tiny * scale;
}
bool flushing() { return product() == 0.0f && scaled() == 0.0f; }
bool computing() { return product() == 1e-30f * 1e-10f && scaled() == 1e-40f * 1048576.0f; }

__global__ void productKernel(const float* a, const float* b, float* out, unsigned n) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) out[i] = a[i] * b[i];
}

// Kernels compute under the launching thread's modes on the host platform.
#if defined(VEX_BACKEND_CUDA)
constexpr bool kKernelsTakeTheModes = false;
#else
constexpr bool kKernelsTakeTheModes = true;
#endif

// The products of a kernel over many blocks, which the pool's workers share.
std::vector<float> kernelProducts() {
  const unsigned n = 1 << 16;
  std::vector<float> a(n, 1e-30f), b(n, 1e-10f), out(n, -1.0f);
  b[1] = 1e10f;  // one normal product among the subnormal ones
  vex::DeviceVector<float> da(n), db(n), dout(n);
  cudaMemcpy(da.data, a.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(db.data, b.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  VEX_LAUNCH(productKernel, 64, 128)(da.data, db.data, dout.data, n);
  cudaMemcpy(out.data(), dout.data, n * sizeof(float), cudaMemcpyDeviceToHost);
  return out;
}

class FloatModes : public ::testing::TestWithParam<bool> {
protected:
  // The caller's own modes: plain, or already flushing.
  void SetUp() override {
    mine = _mm_getcsr();
    _mm_setcsr(GetParam() ? (mine | kFlush) : (mine & ~kFlush));
  }
  void TearDown() override { _mm_setcsr(mine); }
  bool callersOwn() const { return GetParam() ? flushing() : computing(); }
  unsigned mine = 0;
};

TEST_P(FloatModes, FlushedInsideRestoredAfter) {
  {
    vex::SubnormalsFlushed flushed;
    EXPECT_TRUE(flushing());
    if (kKernelsTakeTheModes) {
      const std::vector<float> out = kernelProducts();
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(i == 1 ? 1e-20f : 0.0f, out[i]) << i;
    }
  }
  EXPECT_TRUE(callersOwn());
  if (kKernelsTakeTheModes) {
    EXPECT_EQ(GetParam() ? 0.0f : 1e-30f * 1e-10f, kernelProducts()[0]);
  }
}

TEST_P(FloatModes, RestoredWhenLeftByAnException) {
  try {
    vex::SubnormalsFlushed flushed;
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
    EXPECT_TRUE(callersOwn());
  }
}

TEST_P(FloatModes, CallsBackIntoTheHostComputeUnderTheCallersModes) {
  {
    vex::CallerFloatModes outside;  // no guard: nothing changes
    EXPECT_TRUE(callersOwn());
  }
  {
    vex::SubnormalsFlushed outer;
    {
      vex::SubnormalsFlushed inner;
      {
        vex::CallerFloatModes caller;
        EXPECT_TRUE(callersOwn());
        vex::SubnormalsFlushed again;  // a host call that enters the library again
        EXPECT_TRUE(flushing());
      }
      EXPECT_TRUE(flushing());
    }
    EXPECT_TRUE(flushing());
    vex::CallerFloatModes caller;
    EXPECT_TRUE(callersOwn());
  }
  EXPECT_TRUE(callersOwn());
}

INSTANTIATE_TEST_SUITE_P(CallerFlushing, FloatModes, ::testing::Bool());

}  // namespace
#endif
