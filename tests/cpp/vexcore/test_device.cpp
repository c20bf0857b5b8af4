// Device queries.
#include "testbind.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"

#include <gtest/gtest.h>

using namespace vex;

// The cases straddle the 1.2/1.3 boundary within major 1, and include a zero and a negative major,
// both refused.
TEST(Device, DoublePrecisionNeedsCapabilityAbove12) {
  struct {
    int major, minor;
    bool ok;
  } table[] = {
      {1, 0, false}, {1, 2, false}, {1, 3, true}, {2, 0, true}, {8, 6, true}, {0, 9, false}, {-1, 5, false},
  };
  for (auto& row : table)
    EXPECT_EQ(supportsDoublePrecision(row.major, row.minor), row.ok) << row.major << "." << row.minor;
  // The device the tests run on must pass.
  EXPECT_NO_THROW(checkArithmeticSupport());
}

TEST(Device, MultiprocessorCountIsCachedUntilReset) {
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  // After the reset the cache reads 0, and the next mpcount() fills it from the device.
  resetDeviceCaches();
  EXPECT_EQ(gMPCount, 0u);
  EXPECT_EQ(mpcount(), unsigned(prop.multiProcessorCount));
  EXPECT_EQ(gMPCount, unsigned(prop.multiProcessorCount));
  gMPCount = 1234;  // a cached value is answered without asking the device
  EXPECT_EQ(mpcount(), 1234u);
  // The same reset clears the per-kernel grid caches.
  gMAX_GRID_vecScalarKernel = gMAX_GRID_vecBinaryKernel = gMAX_GRID_vecAxpbyKernel = gMAX_GRID_vecNumerizeKernel = 9;
  resetDeviceCaches();
  EXPECT_EQ(
      gMAX_GRID_vecScalarKernel + gMAX_GRID_vecBinaryKernel + gMAX_GRID_vecAxpbyKernel + gMAX_GRID_vecNumerizeKernel,
      0u);
  EXPECT_EQ(mpcount(), unsigned(prop.multiProcessorCount));
}

TEST(Device, FreeMemoryFollowsAllocations) {
  size_t before = memsize();
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 1 << 20), cudaSuccess);
  // Free memory drops by at least the 1 MiB allocated; freeing it must restore the exact earlier
  // figure.
  EXPECT_LE(memsize() + (1 << 20), before);
  cudaFree(p);
  EXPECT_EQ(memsize(), before);
}

TEST(Device, SkipQuotes) {
  char quoted[] = "\"\"'value'";
  // Leading double and single quotes are skipped alike (three here), leaving the pointer at the
  // value. A string that starts with no quote, an empty string and null come back unchanged.
  EXPECT_EQ(skipQuotes(quoted), quoted + 3);
  char empty[] = "";
  EXPECT_EQ(skipQuotes(empty), empty);
  char plain[] = "a\"b";
  EXPECT_EQ(skipQuotes(plain), plain);
  EXPECT_EQ(skipQuotes(nullptr), nullptr);
}
