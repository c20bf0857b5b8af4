// Initial nearest-neighbour search of the clustering on the GPU: the packed
// dissimilarities reach the device in strips of whole rows through a fixed
// staging buffer, and one 32-thread block reduces each row to its minimum.
#include <cmath>

#include "vexext/vexhclust.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

namespace vexhclust {

namespace {

constexpr size_t SEARCH_ROWS = 1024;      // rows per launch, at most
constexpr size_t STAGING_SIZE = 1 << 20;  // staging buffer, in elements
constexpr unsigned SEARCH_LANES = 32;     // threads per row

}  // namespace

// Block b reduces row start + b. Lane t scans the columns congruent to t
// modulo 32; the tree reduction keeps the lower slot on equal values. The
// block runs as lanes (vex::forEachLane): on the host backend one thread
// walks the lanes between barriers instead of 32 threads meeting at each.
template <typename T>
__global__ void fetchHclustKernel(cudaTextureObject_t tex, int* nnBlock, T* distBlock, T* /* read through tex */,
                                  unsigned long long n, unsigned long long start, unsigned long long offset) {
  __shared__ T smin_dist[SEARCH_LANES];
  __shared__ int smin_row[SEARCH_LANES];
  const unsigned r = static_cast<unsigned>(start) + blockIdx.x;
  // Staging element of d(r, c) is rowBase + c.
  const unsigned long long rowBase =
      static_cast<unsigned long long>(r) * n - static_cast<unsigned long long>(r) * (r + 1) / 2 - r - 1 - offset;
  vex::forEachLane<SEARCH_LANES>([&](unsigned t) {
    T min = INFINITY;
    int col = 0;
    for (unsigned long long c = (r & ~31u) + t; c < n; c += SEARCH_LANES) {
      if (c <= r) continue;
      T const v = tex1Dfetch<T>(tex, static_cast<int>(rowBase + c));
      if (min > v) {
        min = v;
        col = static_cast<int>(c);
      }
    }
    smin_dist[t] = min;
    smin_row[t] = col;
  });
  for (unsigned stride = SEARCH_LANES / 2; stride > 0; stride >>= 1) {
    vex::laneBarrier();
    vex::forEachLane<SEARCH_LANES>([&](unsigned t) {
      if (t < stride && smin_dist[t] > smin_dist[t + stride]) {
        smin_dist[t] = smin_dist[t + stride];
        smin_row[t] = smin_row[t + stride];
      }
    });
  }
  vex::laneBarrier();
  if (vex::leadLane()) {
    distBlock[blockIdx.x] = smin_dist[0];
    nnBlock[blockIdx.x] = smin_row[0];
  }
}

template <typename T>
size_t VEXHclust<T>::findColumnMinimum(vex::HVector<int>& nn, vex::HVector<T>& nnDist, vex::DeviceVector<int>& nnBlock,
                                       vex::DeviceVector<T>& distBlock, vex::DeviceVector<T>& staging,
                                       vex::LinearTexture<T>& texture, size_t start, size_t count) {
  if (count == 0) return start;
  const size_t end = start + count;
  const size_t offset = start * (n + 1) - (start + 1) * (start + 2) / 2 + 1;
  const size_t entries = end * n - end * (end + 1) / 2 - offset;
  if (entries > 0 && diss.length() > 0) staging.copy(diss, 0, offset, entries);
  auto kernel = fetchHclustKernel<T>;
  VEX_LAUNCH(kernel, dim3(static_cast<unsigned>(count)), dim3(vex::laneThreads<SEARCH_LANES>))
  (texture.texture, nnBlock.data, distBlock.data, staging.data, n, start, offset);
  __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
  nnDist.copy(distBlock, start, 0, count);
  nn.copy(nnBlock, start, 0, count);
  return end;
}

// Launches are sized so that each holds at most 1024 rows and its strip at
// most STAGING_SIZE values: the long first rows go in small launches, and the
// launches grow as the rows get shorter.
template <typename T>
void VEXHclust<T>::findNearestNeighbor(vex::HVector<int>& nn, vex::HVector<T>& nnDist) {
#if defined(VEX_BACKEND_CUDA)
  searchByBands(nn, nnDist);
#else
  // The device is the host's CPUs: staging the rows would only copy them.
  searchInPlace(nn, nnDist);
#endif
}

template <typename T>
void VEXHclust<T>::searchByBands(vex::HVector<int>& nn, vex::HVector<T>& nnDist) {
  vex::DeviceVector<int> nnBlock(SEARCH_ROWS);
  vex::DeviceVector<T> distBlock(SEARCH_ROWS);
  vex::DeviceVector<T> staging(STAGING_SIZE);
  vex::LinearTexture<T> texture(staging);
  InterruptPoll poll(POLL_WORK);
  auto launch = [&](size_t start, size_t count) {
    poll.add(count * (n - start));
    return findColumnMinimum(nn, nnDist, nnBlock, distBlock, staging, texture, start, count);
  };
  const size_t o = (n + SEARCH_ROWS - 1) / SEARCH_ROWS;
  if (o <= 1) {
    size_t row = launch(0, n % SEARCH_ROWS);
    if (n == SEARCH_ROWS) launch(row, SEARCH_ROWS);
    return;
  }
  size_t t = 1;
  while (2 * t < o) t *= 2;
  size_t u = 1;
  for (size_t v = t; v > 1; v /= 2) ++u;
  size_t c = (SEARCH_ROWS / 2) / t;
  size_t bandRows = SEARCH_ROWS * t;
  const size_t firstRows = n - bandRows;
  size_t row = launch(0, firstRows % c);
  for (size_t k = 0; k < firstRows / c; ++k) row = launch(row, c);
  for (size_t band = 1; band < u; ++band) {
    bandRows /= 2;
    c *= 2;
    for (size_t k = 0; k < bandRows / c; ++k) row = launch(row, c);
  }
  launch(row, SEARCH_ROWS);
}

template size_t VEXHclust<float>::findColumnMinimum(vex::HVector<int>&, vex::HVector<float>&, vex::DeviceVector<int>&,
                                                    vex::DeviceVector<float>&, vex::DeviceVector<float>&,
                                                    vex::LinearTexture<float>&, size_t, size_t);
template void VEXHclust<float>::findNearestNeighbor(vex::HVector<int>&, vex::HVector<float>&);
template void VEXHclust<float>::searchByBands(vex::HVector<int>&, vex::HVector<float>&);

}  // namespace vexhclust
