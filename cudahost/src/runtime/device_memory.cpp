// Device and page-locked host memory, the guard mode and API scopes.
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>
#include <atomic>

#include "cuda.h"
#include "cuda_runtime_api.h"
#include "cudahost/api_scope.h"
#include "cudahost/control.h"
#include "guard_region.h"
#include "runtime_internal.h"

namespace cudahost {
namespace detail {

namespace {

constexpr size_t kDefaultTotal = size_t(16) << 30;
constexpr size_t kDeviceAlignment = 256;
constexpr size_t kHostAlignment = 64;
// Blocks from this size on are made of whole huge pages: a large buffer that
// many workers touch for the first time at once (a kernel row cache) would
// otherwise take a page fault per 4 KiB page, all contending on the same
// page-table locks, and a read before the first write costs one more fault
// and a TLB flush on every core.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeMinimum = 2 * kHugePage;

// A fresh block of at least size bytes; its capacity in *capacity.
void* systemAllocate(size_t size, size_t* capacity) {
  void* p = nullptr;
  if (size < kHugeMinimum) {
    *capacity = size;
    return posix_memalign(&p, kDeviceAlignment, size) == 0 ? p : nullptr;
  }
  *capacity = (size + kHugePage - 1) & ~(kHugePage - 1);
  if (posix_memalign(&p, kHugePage, *capacity) != 0) return nullptr;
  madvise(p, *capacity, MADV_HUGEPAGE);  // advice only: without it the block still works
  return p;
}

struct GuardState {
  std::mutex mutex;
  std::atomic<bool> on{false};
  int depth = 0;  // open scopes counted while guard mode was on
  std::unique_ptr<GuardRegion> region;

  // Call with the mutex held.
  void apply() {
    if (region) region->setAccessible(!on.load(std::memory_order_relaxed) || depth > 0);
  }
};

// CUDAHOST_GUARD=1 in the environment starts the process in guard mode, so
// that whole test runs (R scripts included) can use it without code changes.
GuardState* newGuardState() {
  auto* state = new GuardState;
  const char* env = std::getenv("CUDAHOST_GUARD");
  state->on.store(env && std::strcmp(env, "1") == 0, std::memory_order_relaxed);
  return state;
}

GuardState& guard() {
  static GuardState* state = newGuardState();  // outlives every static destructor
  return *state;
}

// Large device blocks are kept for reuse when freed: fresh memory from the
// system costs a page fault per page at first touch, which dominated code
// that allocates and frees work buffers per call. A block serves a request
// of at least half its size; what exceeds the cap goes back to the system.
// Under a limit on the address space (batch schedulers set one) the cap is
// a sixteenth of it, so that what is kept between calls leaves room for
// everything else; and whatever fails to get memory in this layer first
// gives back every kept block.
constexpr size_t kCachedMinimum = size_t(64) << 10;
constexpr size_t kCacheCapacity = size_t(1) << 30;

// Small blocks (device and page-locked alike) are cut from slabs and kept,
// by size class, for the next request of their class when freed. Work
// buffers made and dropped per call, thousands of them a second with many
// small problems, then cost a list operation instead of an aligned
// allocation, whose split chunks also scattered the process heap until it
// held many times the memory in use (how much depended on the order of
// unrelated allocations, so peak memory changed from run to run). The slabs
// stay with the process: as much as the small blocks in use at once at most.
// Under the address sanitizer every block is its own allocation, so that it
// sees each one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolSmallBlocks = false;
#else
constexpr bool kPoolSmallBlocks = true;
#endif
constexpr size_t kSmallMinimum = 256;  // the smallest class; every class keeps the device alignment
constexpr unsigned kSmallClasses = 9;  // 256 B .. 64 KiB, so that every size below kCachedMinimum has one
constexpr size_t kSlabBytes = size_t(64) << 10;
static_assert(kSmallMinimum << (kSmallClasses - 1) >= kCachedMinimum, "a class for every small size");

class SmallBlocks {
public:
  // A block of at least size bytes (size < kCachedMinimum), its class size
  // in *capacity; null when the system has no memory for a new slab.
  void* take(size_t size, size_t* capacity) {
    const unsigned c = classOf(size);
    *capacity = kSmallMinimum << c;
    std::vector<void*>& list = free_[c];
    if (list.empty() && !refill(c)) return nullptr;
    void* p = list.back();
    list.pop_back();
    return p;
  }

  // Never fails: the list has room for every block of its class's slabs.
  void give(void* p, size_t capacity) { free_[classOf(capacity)].push_back(p); }

private:
  static unsigned classOf(size_t size) {
    unsigned c = 0;
    while ((kSmallMinimum << c) < size) ++c;
    return c;
  }

  bool refill(unsigned c) {
    const size_t block = kSmallMinimum << c;
    const size_t count = kSlabBytes / block;
    void* slab = nullptr;
    if (posix_memalign(&slab, kDeviceAlignment, kSlabBytes) != 0) return false;
    try {
      capacity_[c] += count;
      free_[c].reserve(capacity_[c]);
    } catch (const std::bad_alloc&) {
      capacity_[c] -= count;
      std::free(slab);
      return false;
    }
    // Handed out from the slab's start on.
    for (size_t i = count; i-- > 0;) free_[c].push_back(static_cast<unsigned char*>(slab) + i * block);
    return true;
  }

  std::vector<void*> free_[kSmallClasses];
  size_t capacity_[kSmallClasses] = {};  // blocks of the class's slabs
};

size_t cacheCapacity() { return std::min(kCacheCapacity, addressSpaceLimit() / 16); }

struct Block {
  size_t requested;  // what the caller asked for: the accounted size
  size_t capacity;   // what the block holds
  bool small;        // from the small blocks
};

struct Allocations {
  std::mutex mutex;
  std::unordered_map<void*, Block> device;
  std::multimap<size_t, void*> cached;  // capacity -> free block
  size_t cachedBytes = 0;
  SmallBlocks small;
  std::unordered_map<void*, size_t> host;  // page-locked block -> its small class size, 0 for its own allocation
  size_t inUse = 0;
  size_t total = kDefaultTotal;

  // Call with the mutex held.
  void* takeCached(size_t size, size_t* capacity) {
    if (size < kCachedMinimum) return nullptr;
    auto it = cached.lower_bound(size);
    if (it == cached.end() || it->first / 2 > size) return nullptr;
    void* p = it->second;
    *capacity = it->first;
    cachedBytes -= it->first;
    cached.erase(it);
    return p;
  }

  // Call with the mutex held. Returns false when the block is not kept.
  bool keep(void* p, size_t capacity) {
    if (capacity < kCachedMinimum || cachedBytes + capacity > cacheCapacity()) return false;
    cached.emplace(capacity, p);
    cachedBytes += capacity;
    return true;
  }

  // Call with the mutex held.
  void dropCached() {
    for (auto& block : cached) std::free(block.second);
    cached.clear();
    cachedBytes = 0;
  }
};

Allocations& allocations() {
  static Allocations* state = new Allocations;
  return *state;
}

}  // namespace

bool guardEnabled() { return guard().on.load(std::memory_order_relaxed); }

void guardEnter() {
  GuardState& g = guard();
  std::lock_guard<std::mutex> lock(g.mutex);
  ++g.depth;
  g.apply();
}

void guardLeave() {
  GuardState& g = guard();
  std::lock_guard<std::mutex> lock(g.mutex);
  --g.depth;
  g.apply();
}

cudaError_t deviceAllocate(void** ptr, size_t size) {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.inUse > a.total || size > a.total - a.inUse) return cudaErrorMemoryAllocation;
  void* p = nullptr;
  size_t capacity = size;
  bool small = false;
  if (guardEnabled()) {
    GuardState& g = guard();
    std::lock_guard<std::mutex> glock(g.mutex);
    if (!g.region) {
      try {
        g.region.reset(new GuardRegion);
      } catch (const std::bad_alloc&) {
        return cudaErrorMemoryAllocation;
      }
      g.apply();
    }
    p = g.region->allocate(size);
  } else if (kPoolSmallBlocks && size < kCachedMinimum) {
    small = true;
    if (!(p = a.small.take(size, &capacity))) {
      a.dropCached();
      p = a.small.take(size, &capacity);
    }
  } else if (!(p = a.takeCached(size, &capacity)) && !(p = systemAllocate(size, &capacity))) {
    a.dropCached();
    p = systemAllocate(size, &capacity);
  }
  if (!p) return cudaErrorMemoryAllocation;
  a.device.emplace(p, Block{size, capacity, small});
  a.inUse += size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t deviceRelease(void* ptr) {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.device.find(ptr);
  if (it == a.device.end()) return cudaErrorInvalidValue;
  const Block block = it->second;
  a.device.erase(it);
  a.inUse -= block.requested;
  GuardState& g = guard();
  std::lock_guard<std::mutex> glock(g.mutex);
  if (g.region && g.region->contains(ptr))
    g.region->release(ptr, block.requested);
  else if (block.small)
    a.small.give(ptr, block.capacity);
  else if (!a.keep(ptr, block.capacity))
    std::free(ptr);
  return cudaSuccess;
}

void releaseCachedMemory() {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.dropCached();
}

size_t addressSpaceLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

bool addressSpaceHas(size_t bytes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      munmap(p, bytes);
      return true;
    }
    if (attempt == 0) releaseCachedMemory();
  }
  return false;
}

size_t deviceBytesInUse() {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.inUse;
}

size_t deviceMemoryTotal() {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.total;
}

}  // namespace detail

ApiScope::ApiScope() : guarded_(detail::guardEnabled()) {
  if (guarded_) detail::guardEnter();
}

ApiScope::~ApiScope() {
  if (guarded_) detail::guardLeave();
}

void setGuardMode(bool on) {
  detail::GuardState& g = detail::guard();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.on.store(on, std::memory_order_relaxed);
  g.apply();
}

bool guardMode() { return detail::guardEnabled(); }

void setDeviceMemoryTotal(size_t bytes) {
  detail::Allocations& a = detail::allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.total = bytes;
}

}  // namespace cudahost

using cudahost::ApiScope;
using cudahost::detail::record;

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  ApiScope scope;
  if (!devPtr) return record(cudaErrorInvalidValue);
  *devPtr = nullptr;
  if (size == 0) return cudaSuccess;
  return record(cudahost::detail::deviceAllocate(devPtr, size));
}

cudaError_t cudaFree(void* devPtr) {
  ApiScope scope;
  if (!devPtr) return cudaSuccess;
  return record(cudahost::detail::deviceRelease(devPtr));
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  ApiScope scope;
  const unsigned known = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
  if (!pHost || (flags & ~known)) return record(cudaErrorInvalidValue);
  *pHost = nullptr;
  if (size == 0) return cudaSuccess;
  namespace detail = cudahost::detail;
  auto& a = detail::allocations();
  void* p = nullptr;
  if (detail::kPoolSmallBlocks && size < detail::kCachedMinimum) {
    std::lock_guard<std::mutex> lock(a.mutex);
    size_t small = 0;
    if (!(p = a.small.take(size, &small))) {
      a.dropCached();
      p = a.small.take(size, &small);
    }
    if (!p) return record(cudaErrorMemoryAllocation);
    a.host.emplace(p, small);
    *pHost = p;
    return cudaSuccess;
  }
  // A large page-locked buffer (a whole data set read from a file) is first
  // touched page by page: huge pages, as for large device blocks.
  const bool huge = size >= detail::kHugeMinimum;
  const size_t align = huge ? detail::kHugePage : detail::kHostAlignment;
  if (posix_memalign(&p, align, size) != 0) {
    detail::releaseCachedMemory();
    if (posix_memalign(&p, align, size) != 0) return record(cudaErrorMemoryAllocation);
  }
  if (huge) madvise(p, size, MADV_HUGEPAGE);  // advice only
  std::lock_guard<std::mutex> lock(a.mutex);
  a.host.emplace(p, 0);
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
  ApiScope scope;
  if (!ptr) return cudaSuccess;
  auto& a = cudahost::detail::allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.host.find(ptr);
  if (it == a.host.end()) return record(cudaErrorInvalidValue);
  const size_t small = it->second;
  a.host.erase(it);
  if (small)
    a.small.give(ptr, small);
  else
    std::free(ptr);
  return cudaSuccess;
}

CUresult cuMemGetInfo(size_t* free, size_t* total) {
  ApiScope scope;
  if (!free || !total) return CUDA_ERROR_INVALID_VALUE;
  auto& a = cudahost::detail::allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  *total = a.total;
  *free = a.total > a.inUse ? a.total - a.inUse : 0;
  return CUDA_SUCCESS;
}
