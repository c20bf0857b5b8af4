// Distances between all pairs of rows of a column-major matrix, on the GPU in
// single precision (a long row's sum in runs that join a double total),
// written in packed lower-triangle order (d(r, s), r < s, at
// r*n - r(r+1)/2 + s - r - 1). The matrix is cut into blocks of rows (at most
// 4096, fewer when the variables are so many that two blocks would not fit
// the memory budget); each pair of blocks is computed by one launch into a
// square result block on the device and copied from there into the packed
// output. A few long rows have too few pairs for that to keep the workers
// busy: their components are split among them instead, read where they lie
// (or from a device copy), so that no array limits their length.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "inc/vexvectors.h"
#include "inc/vextexture_v2.h"

// Metric codes.
enum VEXDIST_TYPE : int32_t {
  VEXDIST_EUCLIDEAN = 1,
  VEXDIST_MAXIMUM = 2,
  VEXDIST_MANHATTAN = 3,
  VEXDIST_CANBERRA = 4,
  VEXDIST_BINARY = 5,
  VEXDIST_MINKOWSKI = 6
};

namespace vexdist {

// Most observations per row block (and the side of the result block).
constexpr size_t DIST_BLOCK = 4096;
// Bytes one row block may take on the device: beyond it the block holds
// fewer observations.
constexpr size_t DIST_BLOCK_BYTES = size_t(256) << 20;
// Observations up to which rows longer than a run of components (see
// vexdistmetric.cuh) are split among the workers (vexdistlong.cu), however
// much memory they take.
constexpr size_t FEW_ROWS = 8;

// Code of a metric name (exact, case-sensitive match); 0 when none matches.
int32_t metricCode(const char* name);

// Observations per row block for n observations of m variables of `bytes`
// each: all of them up to DIST_BLOCK, fewer when a block would exceed
// `budget` bytes, and at least one.
size_t blockRows(size_t n, size_t m, size_t bytes, size_t budget = DIST_BLOCK_BYTES);

// One distance computation; the caller fills the fields.
template <typename T>
class VEXDist {
public:
  vex::HVector<T>& x;  // n x m, column-major
  size_t n;
  size_t m;
  VEXDIST_TYPE type;
  T p;                                   // power of the Minkowski metric
  size_t blockBytes = DIST_BLOCK_BYTES;  // most bytes of one row block

  // Computes all distances into d (n(n-1)/2 values).
  void find(vex::HVector<T>& d);

  // Launches the metric's kernel for one block pair into out (a square of
  // side `side`); neither synchronises nor checks. rowsA and rowsB are the
  // observations of the two blocks. Off the diagonal, b holds the second
  // block; on it, b is not read.
  void invokeKernel(vex::ArrayTexture<T>& a, vex::ArrayTexture<T>& b, vex::DeviceVector<T>& out, size_t side,
                    size_t rowsA, size_t rowsB, bool offDiagonal);

  // Copies the valid part of a result block of side `side` into d: rowA and
  // rowB are the first observations of the two blocks, countA and countB
  // their sizes.
  void copyDataBlock(vex::HVector<T>& d, vex::DeviceVector<T>& out, size_t side, size_t rowA, size_t rowB,
                     size_t countA, size_t countB);

private:
  void loadBlock(vex::Array2D<T>& array, size_t row, size_t rows);
  // All distances of at most FEW_ROWS observations in one block, each row's
  // components split into stretches computed side by side.
  void findFewRows(vex::HVector<T>& d);
};

}  // namespace vexdist
