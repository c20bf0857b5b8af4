// Limits of the host device, shared by launch checks and device queries.
#pragma once

#include <cstddef>

namespace cudahost {
namespace detail {
namespace limits {
constexpr int kThreadsPerBlock = 1024;
constexpr int kBlockDimX = 1024, kBlockDimY = 1024, kBlockDimZ = 64;
constexpr int kGridDimX = 2147483647, kGridDimY = 65535, kGridDimZ = 65535;
constexpr int kWarpSize = 32;
constexpr size_t kSharedBytesPerBlock = 48 * 1024;
constexpr size_t kConstantBytes = 64 * 1024;
}  // namespace limits
}  // namespace detail
}  // namespace cudahost
