#include "guard_region.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "runtime_internal.h"

namespace cudahost {
namespace detail {

namespace {
// Address space only: nothing is committed until allocations touch it.
// Under a limit on the address space a quarter of it, so that the process
// keeps room for everything else (a reservation beyond the limit would fail
// every allocation).
constexpr size_t kReservedBytes = size_t(64) << 30;
// The region is managed in huge-page units: protecting a range of huge
// pages changes one entry per 2 MiB instead of one per 4 KiB page, which
// keeps the protection switch at every API call cheap even when kernels
// have touched hundreds of megabytes.
constexpr size_t kUnit = size_t(2) << 20;

size_t roundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }
}  // namespace

GuardRegion::GuardRegion() : reserved_(std::min(kReservedBytes, addressSpaceLimit() / 4 / kUnit * kUnit)) {
  void* p = mmap(nullptr, reserved_ + kUnit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mapping_ = static_cast<unsigned char*>(p);
  base_ = reinterpret_cast<unsigned char*>(roundUp(reinterpret_cast<size_t>(p), kUnit));
  madvise(base_, reserved_, MADV_HUGEPAGE);  // a hint: without it only speed differs
}

GuardRegion::~GuardRegion() { munmap(mapping_, reserved_ + kUnit); }

bool GuardRegion::contains(const void* ptr) const {
  auto p = static_cast<const unsigned char*>(ptr);
  return p >= base_ && p < base_ + reserved_;
}

void* GuardRegion::allocate(size_t size) {
  size = roundUp(size == 0 ? 1 : size, kAlignment);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < size) continue;
    size_t offset = it->first;
    size_t rest = it->second - size;
    free_.erase(it);
    if (rest) free_.emplace(offset + size, rest);
    return base_ + offset;
  }
  // Grow the extent; a free block at its end is absorbed.
  size_t start = extent_;
  if (!free_.empty()) {
    auto last = std::prev(free_.end());
    if (last->first + last->second == extent_) {
      start = last->first;
      free_.erase(last);
    }
  }
  size_t end = roundUp(start + size, kUnit);
  if (end > reserved_) {
    if (start != extent_) free_.emplace(start, extent_ - start);
    return nullptr;
  }
  if (accessible_) protect(extent_, end, true);
  if (end > start + size) free_.emplace(start + size, end - start - size);
  extent_ = end;
  return base_ + start;
}

void GuardRegion::release(void* ptr, size_t size) {
  size = roundUp(size == 0 ? 1 : size, kAlignment);
  size_t offset = static_cast<size_t>(static_cast<unsigned char*>(ptr) - base_);
  size_t end = offset + size;
  auto next = free_.lower_bound(offset);
  if (next != free_.end() && next->first == end) {
    end += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      free_.erase(prev);
    }
  }
  // Give whole units back so that the populated size stays small (partial
  // units stay populated rather than split into small pages).
  size_t from = roundUp(offset, kUnit), to = end / kUnit * kUnit;
  if (to > from) madvise(base_ + from, to - from, MADV_DONTNEED);
  if (end == extent_) {
    size_t newExtent = roundUp(offset, kUnit);
    if (newExtent < extent_) {
      protect(newExtent, extent_, false);
      extent_ = newExtent;
    }
    if (offset < newExtent) free_.emplace(offset, newExtent - offset);
  } else {
    free_.emplace(offset, end - offset);
  }
}

void GuardRegion::setAccessible(bool accessible) {
  if (accessible == accessible_) return;
  accessible_ = accessible;
  protect(0, extent_, accessible);
}

void GuardRegion::protect(size_t from, size_t to, bool accessible) {
  if (to <= from) return;
  if (mprotect(base_ + from, to - from, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) != 0) {
    std::fprintf(stderr, "cudahost: cannot change the protection of device memory\n");
    std::abort();
  }
}

}  // namespace detail
}  // namespace cudahost
