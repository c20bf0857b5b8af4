// Device queries, occupancy and error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <cuda_runtime.h>
#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

namespace {

TEST(Device, OneDeviceAtIndexZero) {
  int count = 0, device = -1;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceCount(&count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
  ASSERT_EQ(cudaSuccess, cudaGetDevice(&device));
  EXPECT_EQ(0, device);
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(1));
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(-1));
  EXPECT_EQ(cudaErrorInvalidDevice, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  cudaDeviceProp p;
  EXPECT_EQ(cudaErrorInvalidDevice, cudaGetDeviceProperties(&p, 1));
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetDeviceCount(nullptr));
  cudaGetLastError();
}

TEST(Device, PropertiesAndAttributesAgree) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&p, 0));
  EXPECT_NE(std::string::npos, std::string(p.name).find("host CPU"));
  EXPECT_EQ(8, p.major);
  EXPECT_EQ(6, p.minor);
  EXPECT_EQ(1024, p.maxThreadsPerBlock);
  EXPECT_EQ(32, p.warpSize);
  EXPECT_EQ(48u * 1024, p.sharedMemPerBlock);
  EXPECT_EQ(64u * 1024, p.totalConstMem);
  EXPECT_EQ(2147483647, p.maxGridSize[0]);
  EXPECT_EQ(65535, p.maxGridSize[1]);
  EXPECT_EQ(64, p.maxThreadsDim[2]);
#ifndef VEX_BACKEND_CUDA
  EXPECT_EQ(int(cudahost::workerCount()), p.multiProcessorCount);
  EXPECT_EQ(1, p.pageableMemoryAccess);
#endif
  const struct {
    cudaDeviceAttr attr;
    int value;
  } attrs[] = {{cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
               {cudaDevAttrWarpSize, p.warpSize},
               {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
               {cudaDevAttrComputeCapabilityMajor, 8},
               {cudaDevAttrComputeCapabilityMinor, 6},
               {cudaDevAttrMaxSharedMemoryPerBlock, 48 * 1024},
               {cudaDevAttrMaxGridDimY, 65535},
               {cudaDevAttrMaxBlockDimZ, 64},
               {cudaDevAttrPageableMemoryAccess, p.pageableMemoryAccess}};
  for (const auto& a : attrs) {
    int v = -1;
    ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&v, a.attr, 0));
    EXPECT_EQ(a.value, v) << a.attr;
  }
  int v = 0;
  EXPECT_EQ(cudaErrorInvalidValue, cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(9999), 0));
  EXPECT_EQ(cudaErrorInvalidDevice, cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 3));
  cudaGetLastError();
}

#ifndef VEX_BACKEND_CUDA
TEST(Device, WorkerCountIsTheMultiprocessorCount) {
  const unsigned saved = cudahost::workerCount();
  cudahost::setWorkerCount(3);
  cudaDeviceProp p;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&p, 0));
  EXPECT_EQ(3, p.multiProcessorCount);
  cudahost::setDeviceMemoryTotal(size_t(5) << 30);
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&p, 0));
  EXPECT_EQ(size_t(5) << 30, p.totalGlobalMem);
  cudahost::setDeviceMemoryTotal(size_t(16) << 30);
  cudahost::setWorkerCount(saved);
}

TEST(Device, PageableMemoryAccessCanBeDenied) {
  for (int on : {0, 1}) {
    cudahost::setPageableMemoryAccess(on != 0);
    int v = -1;
    ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&v, cudaDevAttrPageableMemoryAccess, 0));
    EXPECT_EQ(on, v);
  }
}
#endif

__global__ void someKernel(float*, int) {}

TEST(Device, OccupancyIsNeverZeroWhenLaunchable) {
  for (int block : {1, 32, 128, 256, 512, 1000, 1024})
    for (size_t shared : {size_t(0), size_t(4096), size_t(48 * 1024)}) {
      int n = 0;
      ASSERT_EQ(cudaSuccess, cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, someKernel, block, shared));
      EXPECT_EQ(4, n) << block << " " << shared;
      n = 0;
      ASSERT_EQ(cudaSuccess, cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&n, someKernel, block, shared,
                                                                                    cudaOccupancyDefault));
      EXPECT_EQ(4, n);
    }
  int n = -1;
  EXPECT_EQ(cudaSuccess, cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, someKernel, 1025, 0));
  EXPECT_EQ(0, n);
  EXPECT_EQ(cudaSuccess, cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, someKernel, 32, 48 * 1024 + 1));
  EXPECT_EQ(0, n);
  EXPECT_EQ(cudaErrorInvalidValue, cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, someKernel, 0, 0));
  EXPECT_EQ(cudaErrorInvalidValue, cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&n, someKernel, 32, 0, 2));
  EXPECT_EQ(cudaSuccess, cudaFuncSetCacheConfig(someKernel, cudaFuncCachePreferL1));
  cudaGetLastError();
}

TEST(Device, ErrorTexts) {
  EXPECT_STREQ("no error", cudaGetErrorString(cudaSuccess));
  EXPECT_STREQ("invalid argument", cudaGetErrorString(cudaErrorInvalidValue));
  EXPECT_STREQ("out of memory", cudaGetErrorString(cudaErrorMemoryAllocation));
  EXPECT_STREQ("invalid configuration argument", cudaGetErrorString(cudaErrorInvalidConfiguration));
  EXPECT_STREQ("invalid device ordinal", cudaGetErrorString(cudaErrorInvalidDevice));
  EXPECT_STREQ("unrecognized error code", cudaGetErrorString(static_cast<cudaError_t>(12345)));
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

}  // namespace
