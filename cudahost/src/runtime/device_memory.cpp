// Device and page-locked host memory, the guard mode and API scopes.
#include <sys/mman.h>
#include <sys/resource.h>

#include <thread>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>
#include <atomic>

#include "cuda.h"
#include "cuda_runtime_api.h"
#include "cudahost/api_scope.h"
#include "cudahost/control.h"
#include "guard_region.h"
#include "pointer_table.h"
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

// Each shared state on cache lines of its own: every API call reads the
// guard flag, and every allocation writes the allocation state's lock.
struct alignas(64) GuardState {
  std::mutex mutex;
  std::atomic<bool> on{false};
  std::atomic<bool> made{false};  // the region exists (it is never removed)
  int depth = 0;                  // open scopes counted while guard mode was on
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

// The lock of the allocation state: held for a few list or table
// operations at a time, by every allocation and release of every thread.
// Tasks side by side allocate and free small blocks thousands of times a
// second each; a sleeping lock then put a thread to sleep and woke it
// through the kernel at almost every collision, which cost more than the
// work it waited for. A holder that the system has descheduled is waited
// for by yielding.
class SpinLock {
public:
  void lock() {
    for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

private:
  static constexpr unsigned kSpins = 256;
  std::atomic<bool> held_{false};
};

struct Block {
  size_t requested;  // what the caller asked for: the accounted size
  size_t capacity;   // what the block holds
  bool small;        // from the small blocks
};

// Blocks in use and small blocks are kept in shards, each under a lock of
// its own, and a thread allocates from a shard of its own: tasks side by
// side allocate and free small blocks thousands of times a second each, and
// one lock for all of them kept them waiting for each other most of the
// time. A block is released to the shard that made it (its own shard is
// looked at first). The kept large blocks have one lock; the accounting is
// atomic.
constexpr unsigned kShards = 8;

struct alignas(64) Shard {
  SpinLock lock;
  PointerTable<Block> device;
  PointerTable<size_t> host;  // page-locked block -> its small class size, 0 for its own allocation
  SmallBlocks small;
};

struct Allocations {
  SpinLock mutex;                       // the kept large blocks
  std::multimap<size_t, void*> cached;  // capacity -> free block
  size_t cachedBytes = 0;
  alignas(64) std::atomic<size_t> inUse{0};
  std::atomic<size_t> total{kDefaultTotal};
  Shard shards[kShards];

  // Accounts size more bytes in use unless that exceeds the total.
  bool reserve(size_t size) {
    size_t used = inUse.load(std::memory_order_relaxed);
    do {
      const size_t limit = total.load(std::memory_order_relaxed);
      if (used > limit || size > limit - used) return false;
    } while (!inUse.compare_exchange_weak(used, used + size, std::memory_order_relaxed));
    return true;
  }
  void unreserve(size_t size) { inUse.fetch_sub(size, std::memory_order_relaxed); }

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

  // The calling thread's shard.
  Shard& own() {
    static std::atomic<unsigned> threads{0};
    thread_local const unsigned index = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards[index];
  }

  // Runs take(shard) on each shard under its lock, the caller's own first,
  // until one returns true; false when none does.
  template <class Take>
  bool findShard(Take take) {
    Shard& first = own();
    if (std::lock_guard<SpinLock> lock(first.lock); take(first)) return true;
    for (Shard& shard : shards) {
      if (&shard == &first) continue;
      std::lock_guard<SpinLock> lock(shard.lock);
      if (take(shard)) return true;
    }
    return false;
  }
};

Allocations& allocations() {
  static Allocations* state = new Allocations;
  return *state;
}

// A small block of the calling thread's shard, recorded there by
// record(shard, block, capacity) under the shard's lock (false when it could
// not be). Gives back the kept large blocks when the system has no memory for
// a new slab, and tries once more; null when that fails too.
template <class Record>
void* takeSmall(size_t size, size_t* capacity, Record record) {
  Allocations& a = allocations();
  Shard& shard = a.own();
  std::lock_guard<SpinLock> lock(shard.lock);
  void* p = shard.small.take(size, capacity);
  if (p == nullptr) {
    {
      std::lock_guard<SpinLock> kept(a.mutex);
      a.dropCached();
    }
    p = shard.small.take(size, capacity);
  }
  if (p != nullptr && !record(shard, p, *capacity)) {
    shard.small.give(p, *capacity);
    p = nullptr;
  }
  return p;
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

namespace {
// A large device block back to the guard region that made it, or to the
// kept blocks, or to the system.
void giveBack(void* p, size_t requested, size_t capacity) {
  GuardState& g = guard();
  if (g.made.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> glock(g.mutex);
    if (g.region->contains(p)) {
      g.region->release(p, requested);
      return;
    }
  }
  Allocations& a = allocations();
  std::lock_guard<SpinLock> kept(a.mutex);
  if (!a.keep(p, capacity)) std::free(p);
}
}  // namespace

cudaError_t deviceAllocate(void** ptr, size_t size) {
  Allocations& a = allocations();
  if (!a.reserve(size)) return cudaErrorMemoryAllocation;
  void* p = nullptr;
  size_t capacity = size;
  if (guardEnabled()) {
    GuardState& g = guard();
    std::lock_guard<std::mutex> glock(g.mutex);
    if (!g.region) {
      try {
        g.region.reset(new GuardRegion);
      } catch (const std::bad_alloc&) {
        a.unreserve(size);
        return cudaErrorMemoryAllocation;
      }
      g.made.store(true, std::memory_order_release);
      g.apply();
    }
    p = g.region->allocate(size);
  } else if (kPoolSmallBlocks && size < kCachedMinimum) {
    p = takeSmall(size, &capacity, [size](Shard& shard, void* block, size_t held) {
      return shard.device.insert(block, Block{size, held, true});
    });
    if (p == nullptr) {
      a.unreserve(size);
      return cudaErrorMemoryAllocation;
    }
    *ptr = p;
    return cudaSuccess;
  } else {
    std::lock_guard<SpinLock> kept(a.mutex);
    if (!(p = a.takeCached(size, &capacity)) && !(p = systemAllocate(size, &capacity))) {
      a.dropCached();
      p = systemAllocate(size, &capacity);
    }
  }
  if (!p) {
    a.unreserve(size);
    return cudaErrorMemoryAllocation;
  }
  Shard& shard = a.own();
  bool recorded;
  {
    std::lock_guard<SpinLock> lock(shard.lock);
    recorded = shard.device.insert(p, Block{size, capacity, false});
  }
  if (!recorded) {
    giveBack(p, size, capacity);
    a.unreserve(size);
    return cudaErrorMemoryAllocation;
  }
  *ptr = p;
  return cudaSuccess;
}

cudaError_t deviceRelease(void* ptr) {
  Allocations& a = allocations();
  Block block{};
  const bool known = a.findShard([&](Shard& shard) {
    const Block* found = shard.device.find(ptr);
    if (found == nullptr) return false;
    block = *found;
    shard.device.erase(ptr);
    if (block.small) shard.small.give(ptr, block.capacity);
    return true;
  });
  if (!known) return cudaErrorInvalidValue;
  a.unreserve(block.requested);
  if (!block.small) giveBack(ptr, block.requested, block.capacity);
  return cudaSuccess;
}

void releaseCachedMemory() {
  Allocations& a = allocations();
  std::lock_guard<SpinLock> lock(a.mutex);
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

size_t deviceBytesInUse() { return allocations().inUse.load(std::memory_order_relaxed); }

size_t deviceMemoryTotal() { return allocations().total.load(std::memory_order_relaxed); }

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

void setDeviceMemoryTotal(size_t bytes) { detail::allocations().total.store(bytes, std::memory_order_relaxed); }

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
    size_t small = 0;
    p = detail::takeSmall(
        size, &small, [](detail::Shard& shard, void* block, size_t held) { return shard.host.insert(block, held); });
    if (!p) return record(cudaErrorMemoryAllocation);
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
  detail::Shard& shard = a.own();
  bool recorded;
  {
    std::lock_guard<detail::SpinLock> lock(shard.lock);
    recorded = shard.host.insert(p, 0);
  }
  if (!recorded) {
    std::free(p);
    return record(cudaErrorMemoryAllocation);
  }
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
  ApiScope scope;
  if (!ptr) return cudaSuccess;
  size_t small = 0;
  const bool known = cudahost::detail::allocations().findShard([&](cudahost::detail::Shard& shard) {
    const size_t* found = shard.host.find(ptr);
    if (found == nullptr) return false;
    small = *found;
    shard.host.erase(ptr);
    if (small) shard.small.give(ptr, small);
    return true;
  });
  if (!known) return record(cudaErrorInvalidValue);
  if (!small) std::free(ptr);
  return cudaSuccess;
}

CUresult cuMemGetInfo(size_t* free, size_t* total) {
  ApiScope scope;
  if (!free || !total) return CUDA_ERROR_INVALID_VALUE;
  auto& a = cudahost::detail::allocations();
  const size_t inUse = a.inUse.load(std::memory_order_relaxed);
  *total = a.total.load(std::memory_order_relaxed);
  *free = *total > inUse ? *total - inUse : 0;
  return CUDA_SUCCESS;
}
