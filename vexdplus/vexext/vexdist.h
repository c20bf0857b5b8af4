// Distances between all pairs of rows of a column-major matrix, on the GPU in
// single precision, written in packed lower-triangle order (d(r, s), r < s, at
// r*n - r(r+1)/2 + s - r - 1). The matrix is cut into blocks of 4096 rows;
// each pair of blocks is computed by one launch into a 4096 x 4096 result
// block on the device and copied from there into the packed output.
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

// Observations per row block (and the side of the result block).
constexpr size_t DIST_BLOCK = 4096;

// Code of a metric name (exact, case-sensitive match); 0 when none matches.
int32_t metricCode(const char* name);

// One distance computation; the caller fills the fields.
template <typename T>
class VEXDist {
public:
  vex::HVector<T>& x;  // n x m, column-major
  size_t n;
  size_t m;
  dim3 gridSize;   // always (128, 128, 1)
  dim3 blockSize;  // always (32, 32, 1)
  VEXDIST_TYPE type;
  T p;  // power of the Minkowski metric

  // Computes all distances into d (n(n-1)/2 values).
  void find(vex::HVector<T>& d);

  // Launches the metric's kernel for one block pair; neither synchronises nor
  // checks. Off the diagonal, b holds the second block; on it, b is not read.
  void invokeKernel(vex::ArrayTexture<T>& a, vex::ArrayTexture<T>& b, vex::DeviceVector<T>& out, size_t rows,
                    bool offDiagonal);

  // Copies the valid part of a result block into d: rowA and rowB are the
  // first observations of the two blocks, count the size of the second.
  void copyDataBlock(vex::HVector<T>& d, vex::DeviceVector<T>& out, size_t rowA, size_t rowB, size_t count);

private:
  void loadBlock(vex::Array2D<T>& array, size_t row, size_t rows);
};

}  // namespace vexdist
