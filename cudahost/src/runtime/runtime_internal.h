// Shared state of the runtime implementation.
#pragma once

#include <cstddef>

#include "driver_types.h"

namespace cudahost {
namespace detail {

// Records a failing status as the calling thread's last error and returns it.
cudaError_t record(cudaError_t status);

// Device memory: allocation with accounting against the configured total.
cudaError_t deviceAllocate(void** ptr, size_t size);
cudaError_t deviceRelease(void* ptr);
size_t deviceBytesInUse();
// Gives the device blocks kept for reuse back to the system: whatever fails
// to get memory calls it before trying once more.
void releaseCachedMemory();
// The limit on the address space (getrlimit), or SIZE_MAX when there is
// none. What the platform keeps between calls (pool threads, linear algebra
// work buffers, device blocks kept for reuse) stays within a share of it.
size_t addressSpaceLimit();
// Whether bytes more fit in the address space now, mapped as a private
// writable block (as a thread's stack or another library's buffer is),
// after releasing the kept device blocks if need be.
bool addressSpaceHas(size_t bytes);
size_t deviceMemoryTotal();

// height rows of width bytes from src (spitch apart) to dst (dpitch apart),
// as memmove would copy them one after another. A copy of 1 MiB or more
// whose two extents do not overlap is split over the worker pool: one
// thread does not draw as much from memory as several.
void copyRows(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height);

// The reserved region of guard mode. Accessible while any API scope is open.
void guardEnter();
void guardLeave();
bool guardEnabled();

}  // namespace detail
}  // namespace cudahost
