// The one device: the host CPU, described as a compute capability 8.6 part
// whose multiprocessors are the launcher's worker threads.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "cuda_runtime_api.h"
#include "cudahost/api_scope.h"
#include "cudahost/control.h"
#include "launch_limits.h"
#include "runtime_internal.h"

using cudahost::ApiScope;
using cudahost::detail::record;
namespace limits = cudahost::detail::limits;

namespace {
// Printed by the callers as "<name> GPU".
constexpr char kDeviceName[] = "host CPU as a virtual";

// Occupancy rule: a launchable configuration gets this many blocks per
// multiprocessor (worker) whatever its size. A block's threads run one after
// another on one worker, so more resident blocks would only add fiber
// switches; a few per worker keep the workers balanced.
constexpr int kBlocksPerWorker = 4;

// Only ordinal 0 exists; any other value, negative ones included, makes the callers below return
// cudaErrorInvalidDevice.
bool validDevice(int device) { return device == 0; }

// Read at each properties query with relaxed ordering, so a later query sees a change but no other
// memory is ordered by it; it starts on.
std::atomic<bool> pageableAccess{true};
}  // namespace

namespace cudahost {
// Changes only what later queries report as pageableMemoryAccess; nothing else in this code reads
// the flag.
void setPageableMemoryAccess(bool on) { pageableAccess.store(on, std::memory_order_relaxed); }
}  // namespace cudahost

// Always reports one device, matching validDevice, which accepts only 0; a null count fails before
// anything is written.
cudaError_t cudaGetDeviceCount(int* count) {
  ApiScope scope;
  if (!count) return record(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

// Selecting device 0 changes nothing, since there is one device and no selection is stored here.
cudaError_t cudaSetDevice(int device) {
  ApiScope scope;
  return validDevice(device) ? cudaSuccess : record(cudaErrorInvalidDevice);
}

// Always 0, the only valid ordinal, whatever an earlier cudaSetDevice passed.
cudaError_t cudaGetDevice(int* device) {
  ApiScope scope;
  if (!device) return record(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

// Fills the descriptor from the launch limits where one exists and from fixed figures otherwise; a
// null prop is reported before a bad device number.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  ApiScope scope;
  if (!prop) return record(cudaErrorInvalidValue);
  if (!validDevice(device)) return record(cudaErrorInvalidDevice);
  // Zeroing first leaves every field not set below at 0, so those read as absent features or zero
  // limits.
  std::memset(prop, 0, sizeof *prop);
  std::snprintf(prop->name, sizeof prop->name, "%s", kDeviceName);
  // Reports the configurable total from setDeviceMemoryTotal, 16 GiB by default, not free memory
  // or physical RAM.
  prop->totalGlobalMem = cudahost::detail::deviceMemoryTotal();
  prop->sharedMemPerBlock = limits::kSharedBytesPerBlock;
  prop->regsPerBlock = 65536;
  prop->warpSize = limits::kWarpSize;
  prop->memPitch = 2147483647;
  prop->maxThreadsPerBlock = limits::kThreadsPerBlock;
  prop->maxThreadsDim[0] = limits::kBlockDimX;
  prop->maxThreadsDim[1] = limits::kBlockDimY;
  prop->maxThreadsDim[2] = limits::kBlockDimZ;
  prop->maxGridSize[0] = limits::kGridDimX;
  prop->maxGridSize[1] = limits::kGridDimY;
  prop->maxGridSize[2] = limits::kGridDimZ;
  prop->clockRate = 1000000;
  prop->totalConstMem = limits::kConstantBytes;
  prop->major = 8;
  prop->minor = 6;
  prop->textureAlignment = 512;
  // Multiprocessors are the worker threads, so this follows the worker count at the time of the
  // call.
  prop->multiProcessorCount = static_cast<int>(cudahost::workerCount());
  prop->integrated = 1;
  prop->canMapHostMemory = 1;
  prop->maxTexture1DLinear = 1 << 28;
  prop->maxTexture2D[0] = limits::kArrayExtent;
  prop->maxTexture2D[1] = limits::kArrayExtent;
  prop->concurrentKernels = 0;
  prop->unifiedAddressing = 1;
  prop->maxThreadsPerMultiProcessor = 1536;
  prop->sharedMemPerMultiprocessor = 102400;
  prop->regsPerMultiprocessor = 65536;
  prop->maxBlocksPerMultiProcessor = 16;
  // Kernels are host code: they read and write any host memory as it is.
  prop->pageableMemoryAccess = pageableAccess.load(std::memory_order_relaxed) ? 1 : 0;
  return cudaSuccess;
}

// Answers from a freshly filled properties struct, so attribute and property queries agree;
// cudaDevAttrMultiProcessorCount, for example, returns the same worker count as
// multiProcessorCount.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  ApiScope scope;
  if (!value) return record(cudaErrorInvalidValue);
  if (!validDevice(device)) return record(cudaErrorInvalidDevice);
  cudaDeviceProp p;
  // The result is not checked: with a valid pointer and device 0 this call can only succeed.
  cudaGetDeviceProperties(&p, 0);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock:
      *value = p.maxThreadsPerBlock;
      break;
    case cudaDevAttrMaxBlockDimX:
      *value = p.maxThreadsDim[0];
      break;
    case cudaDevAttrMaxBlockDimY:
      *value = p.maxThreadsDim[1];
      break;
    case cudaDevAttrMaxBlockDimZ:
      *value = p.maxThreadsDim[2];
      break;
    case cudaDevAttrMaxGridDimX:
      *value = p.maxGridSize[0];
      break;
    case cudaDevAttrMaxGridDimY:
      *value = p.maxGridSize[1];
      break;
    case cudaDevAttrMaxGridDimZ:
      *value = p.maxGridSize[2];
      break;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = static_cast<int>(p.sharedMemPerBlock);
      break;
    case cudaDevAttrTotalConstantMemory:
      *value = static_cast<int>(p.totalConstMem);
      break;
    case cudaDevAttrWarpSize:
      *value = p.warpSize;
      break;
    // memPitch is 2147483647, the largest int, so the cast keeps its value.
    case cudaDevAttrMaxPitch:
      *value = static_cast<int>(p.memPitch);
      break;
    case cudaDevAttrMaxRegistersPerBlock:
      *value = p.regsPerBlock;
      break;
    case cudaDevAttrClockRate:
      *value = p.clockRate;
      break;
    case cudaDevAttrTextureAlignment:
      *value = static_cast<int>(p.textureAlignment);
      break;
    case cudaDevAttrMultiProcessorCount:
      *value = p.multiProcessorCount;
      break;
    case cudaDevAttrMaxTexture2DWidth:
      *value = p.maxTexture2D[0];
      break;
    case cudaDevAttrMaxTexture2DHeight:
      *value = p.maxTexture2D[1];
      break;
    case cudaDevAttrMaxThreadsPerMultiProcessor:
      *value = p.maxThreadsPerMultiProcessor;
      break;
    case cudaDevAttrUnifiedAddressing:
      *value = p.unifiedAddressing;
      break;
    case cudaDevAttrMaxTexture1DLinearWidth:
      *value = p.maxTexture1DLinear;
      break;
    case cudaDevAttrComputeCapabilityMajor:
      *value = p.major;
      break;
    case cudaDevAttrComputeCapabilityMinor:
      *value = p.minor;
      break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
      *value = static_cast<int>(p.sharedMemPerMultiprocessor);
      break;
    case cudaDevAttrMaxBlocksPerMultiprocessor:
      *value = p.maxBlocksPerMultiProcessor;
      break;
    case cudaDevAttrPageableMemoryAccess:
      *value = p.pageableMemoryAccess;
      break;
    // Attributes with no case are reported as invalid values rather than 0, even ones the struct
    // holds, such as the integrated flag.
    default:
      return record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

// Launches finish before they return, so there is never anything to wait for.
cudaError_t cudaDeviceSynchronize() {
  ApiScope scope;
  return cudaSuccess;
}

// Accepts and ignores the preference: only a null function or a value outside the cache
// enumeration's range fails.
cudaError_t cudaFuncSetCacheConfig(const void* func, cudaFuncCache cacheConfig) {
  ApiScope scope;
  if (!func) return record(cudaErrorInvalidDeviceFunction);
  if (cacheConfig < cudaFuncCachePreferNone || cacheConfig > cudaFuncCachePreferEqual)
    return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

// Every argument is checked first; blockSize and dynamicSMemSize then only choose between
// kBlocksPerWorker and 0, and the kernel itself is never inspected.
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func, int blockSize,
                                                                   size_t dynamicSMemSize, unsigned int flags) {
  ApiScope scope;
  // Only the caching-override bit may be set; any other bit, or a block size of 0 or less, is an
  // invalid value.
  if (!numBlocks || blockSize <= 0 || (flags & ~unsigned(cudaOccupancyDisableCachingOverride)))
    return record(cudaErrorInvalidValue);
  if (!func) return record(cudaErrorInvalidDeviceFunction);
  // A block that asks for more threads or dynamic shared bytes than a launch allows gets 0 blocks
  // with success, not an error.
  bool launchable = blockSize <= limits::kThreadsPerBlock && dynamicSMemSize <= limits::kSharedBytesPerBlock;
  *numBlocks = launchable ? kBlocksPerWorker : 0;
  return cudaSuccess;
}

// Forwards to the form with flags, passing cudaOccupancyDefault, which the flag mask accepts.
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize, dynamicSMemSize,
                                                                cudaOccupancyDefault);
}
