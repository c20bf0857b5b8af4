// Agglomerative hierarchical clustering of packed single-precision
// dissimilarities by the nearest-neighbour-list algorithm: every active
// observation keeps its nearest active neighbour with a larger index; each
// step merges the closest such pair, updates the merged cluster's
// dissimilarities by the method's Lance-Williams formula and repairs the
// neighbour list. The initial neighbour list is computed on the GPU (on the
// host backend by the CPUs, on the rows where they lie); the merge loop is
// host code working in place on the caller's dissimilarities. Single
// linkage gets the same merges from a minimum spanning tree, wherever the
// tree settles them, and then leaves the dissimilarities as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <cuda_runtime.h>

#include "inc/vexexcept.h"
#include "inc/vexpoll.h"
#include "inc/vextexture_v2.h"
#include "inc/vexvectors.h"

namespace vexhclust {

// Linkage methods, by the codes the clustering dispatches on.
enum HCLUST_METHOD : uint32_t {
  HCLUST_WARD = 1,
  HCLUST_SINGLE = 2,
  HCLUST_COMPLETE = 3,
  HCLUST_AVERAGE = 4,
  HCLUST_MCQUITTY = 5,
  HCLUST_MEDIAN = 6,
  HCLUST_CENTROID = 7
};

// Code of a method name (exact, case-sensitive match); 0 when none matches.
uint32_t methodCode(const char* name);

// The initial search's band schedule covers at most 1024 launches of 1024
// rows.
constexpr size_t MAX_OBSERVATIONS = size_t(1) << 20;

// Values visited between two polls for a user interrupt, so that a long
// clustering stays interruptible without a poll in the loops over values.
constexpr size_t POLL_WORK = size_t(1) << 22;
using vex::InterruptPoll;

// Position of d(r, s), r < s, in the packed lower triangle of n observations.
inline size_t packedIndex(size_t r, size_t s, size_t n) { return r * n - r * (r + 1) / 2 + (s - r - 1); }

// Packed position of d(k, s) for s > k is rowStart(k, n) + s (modulo 2^64).
inline size_t rowStart(size_t k, size_t n) { return k * n - k * (k + 1) / 2 - k - 1; }

// Records merge `step` of the clusters represented by observations i < j at
// height h, by their labels (label[x] when positive, else -(x + 1)): two
// single observations in the order of their numbers, otherwise the smaller
// label first. i then represents the new cluster, labelled step + 1.
template <typename T>
inline void recordMerge(size_t step, size_t i, size_t j, T h, int* label, int* first, int* second, T* height) {
  const int a = label[i] > 0 ? label[i] : -static_cast<int>(i + 1);
  const int b = label[j] > 0 ? label[j] : -static_cast<int>(j + 1);
  first[step] = a < 0 && b < 0 ? a : (a < b ? a : b);
  second[step] = a < 0 && b < 0 ? b : (a < b ? b : a);
  label[i] = static_cast<int>(step + 1);
  height[step] = h;
}

template <typename T>
class BlockMinima;

template <typename T>
class VEXHclust {
public:
  // Fails on an unknown method name, on fewer than two or more than
  // MAX_OBSERVATIONS observations and when the CUDA device cannot be queried.
  VEXHclust(const vex::HVector<T>& diss, size_t n, const char* method);

  // Runs the clustering: merge members, leaf order (1-based), merge heights;
  // accumulates the weights of surviving representatives in place. Fails on
  // a negative or non-finite weight, on weights whose sum leaves single
  // precision (methods that add them), on a merge into a cluster of weight
  // 0 that leaves the method's weighted update undefined (0 / 0), and on a
  // Ward update beyond single precision.
  void find(vex::HVector<int>& first, vex::HVector<int>& second, vex::HVector<int>& order, vex::HVector<T>& height,
            vex::HVector<T>& weight);

  // For every row r, the smallest d(r, s) over s > r and that s; among equal
  // minima the column whose residue modulo 32 has the smallest bit-reversed
  // value, then the smallest column. A row without a usable value gets
  // +infinity and index 0. A GPU searches by bands of rows staged on the
  // device; on the host backend, whose device is the host's CPUs, the rows
  // are searched in place, with the same result.
  void findNearestNeighbor(vex::HVector<int>& nn, vex::HVector<T>& nnDist);
  void searchByBands(vex::HVector<int>& nn, vex::HVector<T>& nnDist);
  void searchInPlace(vex::HVector<int>& nn, vex::HVector<T>& nnDist);

  // One search launch for rows start ... start + count - 1; returns
  // start + count.
  size_t findColumnMinimum(vex::HVector<int>& nn, vex::HVector<T>& nnDist, vex::DeviceVector<int>& nnBlock,
                           vex::DeviceVector<T>& distBlock, vex::DeviceVector<T>& staging,
                           vex::LinearTexture<T>& texture, size_t start, size_t count);

  // Chooses and records merge `step`; returns the smaller observation index
  // of the pair in the low and the larger in the high 32 bits.
  // gone[x] is 0 while observation x is active and NaN once it has been
  // absorbed (the larger observation of the pair becomes NaN here); minima
  // keeps the smallest nearest distances of blocks of observations.
  uint64_t findNearestCluster(size_t step, T* nnDist, int* nn, int* first, int* second, int* label, T* height, T* gone,
                              BlockMinima<T>& minima);

  // Writes the leaves (1-based) of the cluster formed by merge `step` to out;
  // returns the position after the last one written.
  int traverseTree(int step, int* first, int* second, int* out);

private:
  // Fails when merge `step` of clusters of weights wi and wj leaves a
  // weighted update undefined: others tells whether clusters remain to
  // update, zeros counts the active clusters of weight 0.
  void checkWeights(size_t step, T wi, T wj, bool others, size_t zeros) const;

  // Single linkage through a minimum spanning tree; false, with nothing
  // written, when its edge weights do not settle the merges.
  bool spanningTreeMerges(int* first, int* second, T* height, T* weight, InterruptPoll& poll) const;

  // The pass of one merge over the active observations in ascending order:
  // updates and neighbour repairs; collects the rows to scan again.
  void mergePass(T* d, size_t i, size_t j, T const* w, const std::vector<uint32_t>& alive, T const* gone, int* nn,
                 T* nnDist, std::vector<size_t>& rescans, BlockMinima<T>& minima) const;
  void rescanRow(T const* d, size_t k, size_t from, int* nn, T* nnDist, const std::vector<uint32_t>& alive,
                 T const* gone) const;

  const vex::HVector<T>& diss;
  size_t n;
  uint32_t method;
};

}  // namespace vexhclust
