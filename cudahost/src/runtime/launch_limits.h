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
// Texels per dimension of a CUDA array: fetch coordinates are floats, which
// hold every integer up to 2^24 and no odd one beyond, so a larger array
// would have texels that no coordinate reaches.
constexpr int kArrayExtent = 1 << 24;
}  // namespace limits
}  // namespace detail
}  // namespace cudahost
