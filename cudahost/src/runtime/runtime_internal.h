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
size_t deviceMemoryTotal();

// The reserved region of guard mode. Accessible while any API scope is open.
void guardEnter();
void guardLeave();
bool guardEnabled();

}  // namespace detail
}  // namespace cudahost
