// Concordance counting on the GPU. Variables go in groups of four and
// observations in blocks of 4096. For a pair of observation blocks, one
// kernel writes a sign record per observation pair for an x group, and again
// for each y group; a second kernel compares the two record arrays and sums
// concordant minus discordant pairs for all 4 x 4 variable pairs at once,
// each block in shared memory, the blocks' sums by the last block to finish.
// Device memory stays bounded whatever the size of the data: the data stay on
// the host and reach the device one block of one group at a time. The work is
// O(n^2) per pair of groups: the GPU's width, not the algorithm, makes it fast.
#include <cuda_runtime.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"
#include "inc/vextexture_v2.h"
#include "vexext/vexcor.h"

namespace vexcdn {

// Texture objects of the current blocks: the x group's first and second
// observation block, then the y group's.
__constant__ cudaTextureObject_t tx_ref[4];
enum TX_SLOT : unsigned int { tx_x1 = 0, tx_y1 = 1, tx_x2 = 2, tx_y2 = 3 };

// Sign code of the step from va to vb. A NaN compares false both ways, so a
// missing value gives 0 like a tie; so do two equal infinities, whose
// difference would be NaN. Written without branches: the signs of random
// data are unpredictable.
template <typename T>
__device__ __forceinline__ unsigned int signCode(T va, T vb) {
  return unsigned(vb > va) | (unsigned(vb < va) << 1);
}

// One thread per observation pair (i, j): i of the first block, j of the
// second (crossBlocks), or both of the first block with j < i; its record is
// at j * stride + i, where stride is the first block's size rounded up to
// whole thread blocks (a first block followed by a second is full). The grid
// covers the stride columns and the rows j below the width, rounded up to
// whole thread blocks; every thread writes its record, so a launch clears the
// records of its rows that it does not fill, and the counting, which reads
// those rows only, never sees a record of an earlier launch.
template <typename T, typename C, bool xSet, bool crossBlocks>
__global__ void correlationConcordanceKernel(C* codes, unsigned int width, unsigned int vars, unsigned int stride) {
  const unsigned int i = blockIdx.x * 32 + threadIdx.x;
  const unsigned int j = blockIdx.y * 32 + threadIdx.y;
  unsigned int bits = 0;
  if (vars != 0 && (crossBlocks ? j < width : (i < width && j < i))) {
    const cudaTextureObject_t first = tx_ref[xSet ? tx_x1 : tx_x2];
    const cudaTextureObject_t second = crossBlocks ? tx_ref[xSet ? tx_y1 : tx_y2] : first;
    for (unsigned int k = 0; k < CDN_SLOTS && k < vars; ++k) {
      const T va = tex2D<T>(first, float(i), float(k));
      const T vb = tex2D<T>(second, float(j), float(k));
      bits |= signCode(va, vb) << (2 * k);
    }
  }
  codes[size_t(j) * stride + i].bits = static_cast<unsigned char>(bits);
}

// The sign records of one block of few observations (width) for many
// variable groups at once: group g = blockIdx.z reads rows 4g ... 4g + 3
// (below vars) of the texture, observation o at column o, and writes its
// records (i, j), j < i, at g * stride^2 + j * stride + i. The grid covers
// stride x stride records per group, so every record of a group's square is
// written (0 where there is no pair).
template <typename T, typename C>
__global__ void batchConcordanceKernel(cudaTextureObject_t values, C* codes, unsigned int width, unsigned int stride,
                                       unsigned int vars) {
  const unsigned int i = blockIdx.x * 32 + threadIdx.x;
  const unsigned int j = blockIdx.y * 32 + threadIdx.y;
  const unsigned int first = blockIdx.z * CDN_SLOTS;
  unsigned int bits = 0;
  if (i < width && j < i)
    for (unsigned int k = 0; k < CDN_SLOTS && first + k < vars; ++k) {
      const T va = tex2D<T>(values, float(i), float(first + k));
      const T vb = tex2D<T>(values, float(j), float(first + k));
      bits |= signCode(va, vb) << (2 * k);
    }
  codes[(size_t(blockIdx.z) * stride + j) * stride + i].bits = static_cast<unsigned char>(bits);
}

}  // namespace vexcdn

namespace vexcor {

using vexcdn::CDN_BLOCK;
using vexcdn::CDN_RECORDS;
using vexcdn::CDN_SLOTS;

// Ticket counter of the counting kernel's last-block reduction; 0 between
// launches.
__device__ unsigned int vexcor_reduction_sem;

namespace {

constexpr unsigned int COUNT_THREADS = 128;
constexpr unsigned int COUNT_PAIRS = CDN_SLOTS * CDN_SLOTS;

// Sums the COUNT_THREADS rows of a block into row 0.
template <typename R>
__device__ __forceinline__ void reduceRows(R* rows) {
  vex::blockReduce<COUNT_THREADS>(rows, [](R& a, const R& b) {
    for (unsigned int c = 0; c < std::extent<R>::value; ++c) a[c] += b[c];
  });
}

}  // namespace

// The last block to finish sums the records of all blocks into counts[0].
template <typename R>
__device__ void reduceKendallGrids(R* counts, R* rows) {
  __shared__ bool isLast;
  if (gridDim.x < 2) return;
  constexpr unsigned int width = std::extent<R>::value;
  const unsigned int t = threadIdx.x;
  __threadfence();
  if (t == 0) isLast = atomicInc(&vexcor_reduction_sem, gridDim.x) == gridDim.x - 1;
  __syncthreads();
  if (!isLast) return;
  for (unsigned int c = 0; c < width; ++c) rows[t][c] = t < gridDim.x ? ((volatile int*)counts[t])[c] : 0;
  reduceRows(rows);
  if (t == 0) {
    for (unsigned int c = 0; c < width; ++c) counts[0][c] = rows[0][c];
    vexcor_reduction_sem = 0;
  }
}

// Records travel in aligned groups of 16: one wide load per thread and array
// on the GPU, and consecutive threads share cache lines on the host.
struct alignas(16) CdnQuad {
  unsigned long long lo;
  unsigned long long hi;
};
constexpr unsigned int QUAD_RECORDS = sizeof(CdnQuad);
// Quads per tally: a byte lane of a tally gains at most 1 per word, so after
// 15 quads (30 words) the 8 lanes sum to at most 240 and fit one byte.
constexpr unsigned int TALLY_QUADS = 15;
constexpr unsigned long long LANE_BITS = 0x0101010101010101ull;

// Sum of the eight byte lanes of a tally.
__device__ __forceinline__ int laneSum(unsigned long long tally) { return int((tally * LANE_BITS) >> 56); }

// Eight records at once, one per byte lane. For slot k of every record of a
// word: the lanes whose code is 1 (increase), 2 (decrease) and either, as
// bit 0.
struct SlotSigns {
  unsigned long long up[CDN_SLOTS];
  unsigned long long down[CDN_SLOTS];
  unsigned long long untied[CDN_SLOTS];
  __device__ __forceinline__ explicit SlotSigns(unsigned long long w) {
    for (unsigned int k = 0; k < CDN_SLOTS; ++k) {
      up[k] = (w >> (2 * k)) & LANE_BITS;
      down[k] = (w >> (2 * k + 1)) & LANE_BITS;
      untied[k] = up[k] | down[k];
    }
  }
};

// Per variable pair (p, q) at p * 4 + q, tallies in byte lanes: the record
// pairs where both codes are non-zero and those where the two codes are
// opposite (or, with countPairs, only the former). Concordant minus
// discordant is then untied - 2 * opposite. A word with no record in use on
// either side adds nothing.
template <bool countPairs>
__device__ __forceinline__ void tallyWord(unsigned long long wx, unsigned long long wy,
                                          unsigned long long (&untied)[16], unsigned long long (&opposite)[16]) {
  if (wx == 0 || wy == 0) return;
  const SlotSigns x(wx);
  const SlotSigns y(wy);
  for (unsigned int p = 0; p < CDN_SLOTS; ++p)
    for (unsigned int q = 0; q < CDN_SLOTS; ++q) {
      untied[p * CDN_SLOTS + q] += x.untied[p] & y.untied[q];
      if (!countPairs) opposite[p * CDN_SLOTS + q] += (x.up[p] & y.down[q]) | (x.down[p] & y.up[q]);
    }
}

// Tallies (tallyWord) of the quads e, e + step, ... below `quads`, at most
// TALLY_QUADS of them, so that no byte lane overflows; returns the quad after
// the last one taken.
template <bool countPairs>
__device__ __forceinline__ unsigned long tallyQuads(const CdnQuad* qx, const CdnQuad* qy, unsigned long e,
                                                    unsigned long quads, unsigned long step,
                                                    unsigned long long (&untied)[16],
                                                    unsigned long long (&opposite)[16]) {
  for (unsigned int r = 0; r < TALLY_QUADS && e < quads; ++r, e += step) {
    const CdnQuad wx = qx[e];
    const CdnQuad wy = qy[e];
    tallyWord<countPairs>(wx.lo, wy.lo, untied, opposite);
    tallyWord<countPairs>(wx.hi, wy.hi, untied, opposite);
  }
  return e;
}

// Over n record pairs (a multiple of 16): concordant minus discordant
// observation pairs of x variable p and y variable q at p * 4 + q, or with
// countPairs the pairs untied in both. A record with a zero slot adds nothing
// to that slot's pairs, so ties, missing values and unused records drop out
// by themselves.
template <typename C, bool countPairs>
__global__ void correlationKendallKernel(C* x, C* y, int (*counts)[16], unsigned long n) {
  static_assert(sizeof(C) == 1, "one byte per record");
  VEX_DYNAMIC_SHARED(int, cdnBlock);
  int(*rows)[16] = reinterpret_cast<int(*)[16]>(cdnBlock);
  int c[COUNT_PAIRS] = {0};
  const CdnQuad* qx = reinterpret_cast<const CdnQuad*>(x);
  const CdnQuad* qy = reinterpret_cast<const CdnQuad*>(y);
  const unsigned long quads = n / QUAD_RECORDS;
  const unsigned long stride = (unsigned long)gridDim.x * blockDim.x;
  unsigned long e = (unsigned long)blockIdx.x * blockDim.x + threadIdx.x;
  while (e < quads) {
    unsigned long long untied[COUNT_PAIRS] = {0};
    unsigned long long opposite[COUNT_PAIRS] = {0};
    e = tallyQuads<countPairs>(qx, qy, e, quads, stride, untied, opposite);
    for (unsigned int k = 0; k < COUNT_PAIRS; ++k)
      c[k] += countPairs ? laneSum(untied[k]) : laneSum(untied[k]) - 2 * laneSum(opposite[k]);
  }
  const unsigned int t = threadIdx.x;
  for (unsigned int k = 0; k < COUNT_PAIRS; ++k) rows[t][k] = c[k];
  reduceRows(rows);
  if (t == 0)
    for (unsigned int k = 0; k < COUNT_PAIRS; ++k) counts[blockIdx.x][k] = rows[0][k];
  reduceKendallGrids(counts, rows);
}

// Counts of one pair of variable groups: concordant minus discordant
// observation pairs (S) and pairs untied in both (N) of x variable p and y
// variable q at p * 4 + q.
struct GroupPairCounts {
  int s[COUNT_PAIRS];
  int n[COUNT_PAIRS];
};

// Lanes that count one pair of variable groups together.
constexpr unsigned int BATCH_LANES = 32;

// One block per pair of variable groups (x group a = blockIdx.x, y group
// b = blockIdx.y) of a batch: the records of group a in x and of group b in
// y, `records` each (a multiple of 16), give the pair's counts at
// counts[b * xGroups + a]. With `upper` (a group set paired with itself) only
// b >= a is counted. The lanes take every BATCH_LANES-th quad and their
// counts are summed in shared memory.
template <typename C>
__global__ void batchKendallKernel(const C* x, const C* y, GroupPairCounts* counts, unsigned int xGroups,
                                   unsigned long records, bool upper) {
  static_assert(sizeof(C) == 1, "one byte per record");
  __shared__ GroupPairCounts rows[BATCH_LANES];
  const unsigned int a = blockIdx.x, b = blockIdx.y;
  if (upper && b < a) return;
  const CdnQuad* qx = reinterpret_cast<const CdnQuad*>(x + a * records);
  const CdnQuad* qy = reinterpret_cast<const CdnQuad*>(y + b * records);
  const unsigned long quads = records / QUAD_RECORDS;
  vex::forEachLane<BATCH_LANES>([&](unsigned int lane) {
    GroupPairCounts c = {};
    for (unsigned long e = lane; e < quads;) {
      unsigned long long untied[COUNT_PAIRS] = {0};
      unsigned long long opposite[COUNT_PAIRS] = {0};
      e = tallyQuads<false>(qx, qy, e, quads, BATCH_LANES, untied, opposite);
      for (unsigned int k = 0; k < COUNT_PAIRS; ++k) {
        c.n[k] += laneSum(untied[k]);
        c.s[k] += laneSum(untied[k]) - 2 * laneSum(opposite[k]);
      }
    }
    rows[lane] = c;
  });
  vex::laneReduce<BATCH_LANES>(rows, [](GroupPairCounts& into, const GroupPairCounts& from) {
    for (unsigned int k = 0; k < COUNT_PAIRS; ++k) {
      into.s[k] += from.s[k];
      into.n[k] += from.n[k];
    }
  });
  if (vex::leadLane()) counts[size_t(b) * xGroups + a] = rows[0];
}

template <typename C>
void preferL1Cache() {
  __vexSafeCall(cudaFuncSetCacheConfig(correlationKendallKernel<C, true>, cudaFuncCachePreferL1), __FILE__, __LINE__);
  __vexSafeCall(cudaFuncSetCacheConfig(correlationKendallKernel<C, false>, cudaFuncCachePreferL1), __FILE__, __LINE__);
}

namespace {

// Each instance is launched by a constant name, so the host backend can
// inline it into its loop over the threads of a block.
template <typename T, typename C, bool xSet, bool crossBlocks>
void launchConcordance(C* codes, unsigned int width, unsigned int vars, unsigned int stride) {
  constexpr auto kernel = vexcdn::correlationConcordanceKernel<T, C, xSet, crossBlocks>;
  VEX_LAUNCH(kernel, dim3(stride / 32, (width + 31) / 32), dim3(32, 32))(codes, width, vars, stride);
}

// Variables of the group that starts at variable `start` of a set of `vars`.
unsigned int groupSize(uint64_t vars, uint64_t start) {
  return static_cast<unsigned int>(vars - start < CDN_SLOTS ? vars - start : CDN_SLOTS);
}

// Observations per row of records: a block's size rounded up to whole thread
// blocks.
unsigned int strideOf(unsigned int width) { return (width + 31) / 32 * 32; }

// Records in the rows that the concordance launches of a block pair write
// (j below the width of its second block, rounded up to whole thread blocks).
size_t recordsOf(unsigned int width, unsigned int stride) { return size_t(strideOf(width)) * stride; }

}  // namespace

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::findDataBlock(vex::DeviceVector<C>& codes, unsigned int width, unsigned int vars,
                                                     bool xSet, bool crossBlocks, unsigned int stride) {
  vex::checkUserInterrupt();
  if (xSet)
    crossBlocks ? launchConcordance<T, C, true, true>(codes.data, width, vars, stride)
                : launchConcordance<T, C, true, false>(codes.data, width, vars, stride);
  else
    crossBlocks ? launchConcordance<T, C, false, true>(codes.data, width, vars, stride)
                : launchConcordance<T, C, false, false>(codes.data, width, vars, stride);
  __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
}

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::correlateDataBlocks(long long (&acc)[16], vex::DeviceVector<C>& xCodes,
                                                           vex::DeviceVector<C>& yCodes, size_t records,
                                                           bool countPairs) {
  const size_t shared = COUNT_THREADS * sizeof(int[16]);
  if (countPairs) {
    constexpr auto kernel = correlationKendallKernel<C, true>;
    VEX_LAUNCH(kernel, reduceGrid, dim3(COUNT_THREADS), shared)(xCodes.data, yCodes.data, blockCounts.data, records);
  } else {
    constexpr auto kernel = correlationKendallKernel<C, false>;
    VEX_LAUNCH(kernel, reduceGrid, dim3(COUNT_THREADS), shared)(xCodes.data, yCodes.data, blockCounts.data, records);
  }
  __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
  int total[16];
  __vexSafeCall(cudaMemcpy(total, blockCounts.data, sizeof total, cudaMemcpyDeviceToHost), __FILE__, __LINE__);
  for (unsigned int k = 0; k < COUNT_PAIRS; ++k) acc[k] += total[k];
}

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::loadBlock(cudaArray_t array, const T* values, uint64_t var, unsigned int vars,
                                                 uint64_t start, unsigned int width) {
  __vexSafeCall(cudaMemcpy2DToArray(array, 0, 0, values + var * usedObs + start, usedObs * sizeof(T), width * sizeof(T),
                                    vars, cudaMemcpyHostToDevice),
                __FILE__, __LINE__);
}

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::correlateAllPairs(vex::HVector<T>& r, vex::HVector<T>& test) {
  if (usedObs <= BATCH_OBS) {
    correlateBatched(r, test);
    return;
  }
  const unsigned int zero = 0;
  __vexSafeCall(cudaMemcpyToSymbol(vexcor_reduction_sem, &zero, sizeof zero), __FILE__, __LINE__);
  vex::Array2D<T> x1(CDN_BLOCK, CDN_SLOTS), y1(CDN_BLOCK, CDN_SLOTS);
  vex::Array2D<T> x2(CDN_BLOCK, CDN_SLOTS), y2(CDN_BLOCK, CDN_SLOTS);
  vex::ArrayTexture<T> tx1(x1), ty1(y1), tx2(x2), ty2(y2);
  const cudaTextureObject_t handles[4] = {tx1.texture, ty1.texture, tx2.texture, ty2.texture};
  __vexSafeCall(cudaMemcpyToSymbol(vexcdn::tx_ref, handles, sizeof handles), __FILE__, __LINE__);
  vex::DeviceVector<C> xCodes(CDN_RECORDS);
  vex::DeviceVector<C> yCodes(CDN_RECORDS);
  // S (and N) of the group pairs of one x group, summed over the block pairs.
  const uint64_t yGroups = (yVars + CDN_SLOTS - 1) / CDN_SLOTS;
  std::unique_ptr<long long[][16]> S(new long long[yGroups][16]);
  std::unique_ptr<long long[][16]> N(new long long[yGroups][16]);

  for (uint64_t vi = 0; vi < xVars; vi += CDN_SLOTS) {
    const unsigned int xc = groupSize(xVars, vi);
    // The self form is symmetric: the group pairs below the diagonal are
    // mirrored from those above.
    const uint64_t vjFirst = twoSets ? 0 : vi;
    std::fill(&S[0][0], &S[0][0] + yGroups * 16, 0ll);
    std::fill(&N[0][0], &N[0][0] + yGroups * 16, 0ll);
    // Pairs within one block are counted once on its diagonal block pair
    // (b0 = a0), pairs across two blocks once with the earlier block first.
    // The x group's records of a block pair serve all its group pairs.
    for (uint64_t a0 = 0; a0 < usedObs; a0 += CDN_BLOCK) {
      const unsigned int w = static_cast<unsigned int>(usedObs - a0 < CDN_BLOCK ? usedObs - a0 : CDN_BLOCK);
      const unsigned int stride = strideOf(w);
      for (uint64_t b0 = a0; b0 < usedObs; b0 += CDN_BLOCK) {
        const bool cross = b0 != a0;
        const unsigned int width =
            cross ? static_cast<unsigned int>(usedObs - b0 < CDN_BLOCK ? usedObs - b0 : CDN_BLOCK) : w;
        loadBlock(x1.array, xValues, vi, xc, a0, w);
        if (cross) loadBlock(y1.array, xValues, vi, xc, b0, width);
        findDataBlock(xCodes, width, xc, true, cross, stride);
        for (uint64_t vj = vjFirst; vj < yVars; vj += CDN_SLOTS) {
          const unsigned int yc = groupSize(yVars, vj);
          // A group paired with itself has the same records on both sides.
          const bool sameGroup = !twoSets && vj == vi;
          if (!sameGroup) {
            loadBlock(x2.array, yValues, vj, yc, a0, w);
            if (cross) loadBlock(y2.array, yValues, vj, yc, b0, width);
            findDataBlock(yCodes, width, yc, false, cross, stride);
          }
          vex::DeviceVector<C>& ys = sameGroup ? xCodes : yCodes;
          const uint64_t g = vj / CDN_SLOTS;
          correlateDataBlocks(S[g], xCodes, ys, recordsOf(width, stride), false);
          if (useGamma) correlateDataBlocks(N[g], xCodes, ys, recordsOf(width, stride), true);
        }
      }
    }
    for (uint64_t vj = vjFirst; vj < yVars; vj += CDN_SLOTS) {
      const uint64_t g = vj / CDN_SLOTS;
      storeGroupPair(S[g], N[g], vi, xc, vj, groupSize(yVars, vj), r, test);
    }
  }
}

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::storeGroupPair(long long (&S)[16], long long (&N)[16], uint64_t vi,
                                                      unsigned int xc, uint64_t vj, unsigned int yc,
                                                      vex::HVector<T>& r, vex::HVector<T>& test) {
  const bool withTest = test.data != nullptr;
  for (unsigned int p = 0; p < xc; ++p)
    for (unsigned int q = 0; q < yc; ++q) {
      const std::pair<T, T> v = findCorrelationValue(S[p * CDN_SLOTS + q], N[p * CDN_SLOTS + q], vi + p, vj + q,
                                                     withTest);
      const uint64_t at = (vi + p) + (vj + q) * xVars;
      r.data[at] = v.first;
      if (withTest) test.data[at] = v.second;
      if (!twoSets && vj != vi) {
        const uint64_t mirror = (vj + q) + (vi + p) * xVars;
        r.data[mirror] = v.first;
        if (withTest) test.data[mirror] = v.second;
      }
    }
}

// Groups per batch: the records of a batch fill at most the 16 MiB of one
// block pair's records, and the counts of a pair of batches take 8 MiB.
constexpr uint64_t BATCH_GROUPS = 256;

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::correlateBatched(vex::HVector<T>& r, vex::HVector<T>& test) {
  const unsigned int width = static_cast<unsigned int>(usedObs);
  const unsigned int stride = strideOf(width);
  const size_t records = recordsOf(width, stride);
  const uint64_t batch = std::min<uint64_t>(BATCH_GROUPS, CDN_RECORDS / records);
  const uint64_t xGroups = (xVars + CDN_SLOTS - 1) / CDN_SLOTS;
  const uint64_t yGroups = (yVars + CDN_SLOTS - 1) / CDN_SLOTS;
  vex::Array2D<T> xArray(width, batch * CDN_SLOTS), yArray(width, batch * CDN_SLOTS);
  vex::ArrayTexture<T> xTexture(xArray), yTexture(yArray);
  vex::DeviceVector<C> xCodes(batch * records), yCodes(batch * records);
  vex::DeviceVector<GroupPairCounts> counts(batch * batch);
  std::vector<GroupPairCounts> host(batch * batch);
  // The records of groups g0 ... g0 + groups - 1 of one variable set.
  auto signs = [&](vex::Array2D<T>& array, vex::ArrayTexture<T>& texture, vex::DeviceVector<C>& codes,
                   const T* values, uint64_t setVars, uint64_t g0, uint64_t groups) {
    const uint64_t first = g0 * CDN_SLOTS;
    const unsigned int vars = static_cast<unsigned int>(std::min<uint64_t>(groups * CDN_SLOTS, setVars - first));
    loadBlock(array.array, values, first, vars, 0, width);
    vex::checkUserInterrupt();
    constexpr auto kernel = vexcdn::batchConcordanceKernel<T, C>;
    VEX_LAUNCH(kernel, dim3(stride / 32, stride / 32, unsigned(groups)), dim3(32, 32))(texture.texture, codes.data,
                                                                                       width, stride, vars);
    __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
  };
  const T* ySet = twoSets ? yValues : xValues;
  for (uint64_t gx = 0; gx < xGroups; gx += batch) {
    const uint64_t xn = std::min(batch, xGroups - gx);
    signs(xArray, xTexture, xCodes, xValues, xVars, gx, xn);
    // The self form is symmetric: batches and group pairs below the diagonal
    // are mirrored from those above.
    for (uint64_t gy = twoSets ? 0 : gx; gy < yGroups; gy += batch) {
      const uint64_t yn = std::min(batch, yGroups - gy);
      const bool same = !twoSets && gy == gx;
      if (!same) signs(yArray, yTexture, yCodes, ySet, yVars, gy, yn);
      constexpr auto kernel = batchKendallKernel<C>;
      VEX_LAUNCH(kernel, dim3(unsigned(xn), unsigned(yn)), vex::laneThreads<BATCH_LANES>)(
          xCodes.data, same ? xCodes.data : yCodes.data, counts.data, unsigned(xn), records, same);
      __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
      __vexSafeCall(cudaMemcpy(host.data(), counts.data, xn * yn * sizeof(GroupPairCounts), cudaMemcpyDeviceToHost),
                    __FILE__, __LINE__);
      for (uint64_t b = 0; b < yn; ++b)
        for (uint64_t a = 0; a < xn && (!same || a <= b); ++a) {
          const GroupPairCounts& c = host[b * xn + a];
          long long S[COUNT_PAIRS], N[COUNT_PAIRS];
          std::copy(c.s, c.s + COUNT_PAIRS, S);
          std::copy(c.n, c.n + COUNT_PAIRS, N);
          const uint64_t vi = (gx + a) * CDN_SLOTS, vj = (gy + b) * CDN_SLOTS;
          storeGroupPair(S, N, vi, groupSize(xVars, vi), vj, groupSize(yVars, vj), r, test);
        }
    }
  }
}

template void preferL1Cache<vexcdn::CdnBitField>();
template void AbstractKendallCorrelation<float, vexcdn::CdnBitField>::correlateAllPairs(vex::HVector<float>&,
                                                                                        vex::HVector<float>&);

}  // namespace vexcor
