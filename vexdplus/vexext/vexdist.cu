// Distance kernels and the block schedule of the distance matrix.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "inc/vexlaunch.h"
#include "vexext/vexdist.h"
#include "vexext/vexdistmetric.cuh"

namespace vexdist {

namespace {

const char* const METRIC_NAMES[] = {"euclidean", "maximum", "manhattan", "canberra", "binary", "minkowski"};

// A block of THREADS x THREADS threads covers SPAN x SPAN pairs, each thread
// a TILE x TILE square of them: every value it fetches serves TILE pairs.
constexpr unsigned THREADS = 16;
constexpr unsigned SPAN = TILE * THREADS;

}  // namespace

int32_t metricCode(const char* name) {
  if (name == nullptr) return 0;
  for (int32_t c = 0; c < int32_t(sizeof METRIC_NAMES / sizeof METRIC_NAMES[0]); ++c)
    if (std::strcmp(name, METRIC_NAMES[c]) == 0) return c + 1;
  return 0;
}

size_t blockRows(size_t n, size_t m, size_t bytes, size_t budget) {
  size_t rows = n < DIST_BLOCK ? n : DIST_BLOCK;
  const size_t rowBytes = m * bytes;
  if (rowBytes != 0 && rows > budget / rowBytes) rows = budget / rowBytes;
  return rows == 0 ? 1 : rows;
}

// Each thread computes the pairs (i0 + r, j0 + c), r, c < TILE, of position
// i of block a and position j of block b, components in ascending order, and
// stores the distance of (i, j) at out[i * side + j]. On a diagonal block
// (b not read) only the pairs i < j are stored.
template <typename T, VEXDIST_TYPE K>
__global__ void distanceKernel(cudaTextureObject_t a, cudaTextureObject_t b, T* out, unsigned long long m,
                               unsigned long long side, unsigned long long rowsA, unsigned long long rowsB,
                               bool offDiagonal, T p) {
  const unsigned i0 = (blockIdx.x * blockDim.x + threadIdx.x) * TILE;
  const unsigned j0 = (blockIdx.y * blockDim.y + threadIdx.y) * TILE;
  if (i0 >= rowsA || j0 >= rowsB || (!offDiagonal && i0 + 1 >= j0 + TILE)) return;
  const cudaTextureObject_t second = offDiagonal ? b : a;
  // Coordinates convert from int: m and the block positions are int-sized,
  // and int converts to float in one instruction.
  float xa[TILE], xb[TILE];
  for (unsigned r = 0; r < TILE; ++r) {
    xa[r] = float(int(i0 + r));
    xb[r] = float(int(j0 + r));
  }
  // The counts start at 0 with the first chunk that needs them (every chunk
  // of a metric without bare steps), and the totals serve rows of more than
  // one run: few components need neither.
  T acc[TILE][TILE];
  double total[TILE][TILE];
  unsigned count[TILE][TILE], usable[TILE][TILE];
  for (unsigned r = 0; r < TILE; ++r)
    for (unsigned c = 0; c < TILE; ++c) acc[r][c] = 0;
  const bool runs = hasSum<K> && m > FLUSH;
  if (runs)
    for (unsigned r = 0; r < TILE; ++r)
      for (unsigned c = 0; c < TILE; ++c) total[r][c] = 0;
  // Components are fetched CHUNK at a time, then added in order. A chunk
  // whose values are all finite takes the bare steps, and `bare` counts its
  // components for every pair at once.
  unsigned bare = 0;
  bool counted = false;
  for (unsigned long long k0 = 0; k0 < m; k0 += CHUNK) {
    const unsigned steps = m - k0 < CHUNK ? unsigned(m - k0) : CHUNK;
    T va[CHUNK][TILE], vb[CHUNK][TILE];
    // One texture at a time: a loop over one texture's rows keeps its
    // converted coordinates in registers.
    for (unsigned s = 0; s < steps; ++s) {
      const float yk = float(int(k0 + s));
      VEXDIST_UNROLL
      for (unsigned r = 0; r < TILE; ++r) va[s][r] = tex2D<T>(a, xa[r], yk);
    }
    for (unsigned s = 0; s < steps; ++s) {
      const float yk = float(int(k0 + s));
      VEXDIST_UNROLL
      for (unsigned r = 0; r < TILE; ++r) vb[s][r] = tex2D<T>(second, xb[r], yk);
    }
    bool finite = false;
    if constexpr (hasBareStep<K>) {
      // v - v is +0 for a finite v and NaN otherwise: a lane of the probe
      // becomes NaN when any value of its rows is not finite.
      T probe[TILE] = {};
      for (unsigned s = 0; s < steps; ++s)
        for (unsigned r = 0; r < TILE; ++r) probe[r] += (va[s][r] - va[s][r]) + (vb[s][r] - vb[s][r]);
      finite = noLaneIsNaN(probe);
    }
    if (finite) {
      for (unsigned s = 0; s < steps; ++s)
        for (unsigned r = 0; r < TILE; ++r) {
          T const x = va[s][r];
          for (unsigned c = 0; c < TILE; ++c) bareStep<T, K>(x, vb[s][c], acc[r][c]);
        }
      bare += steps;
    } else {
      if (!counted)
        for (unsigned r = 0; r < TILE; ++r)
          for (unsigned c = 0; c < TILE; ++c) {
            count[r][c] = 0;
            usable[r][c] = 0;
          }
      counted = true;
      for (unsigned s = 0; s < steps; ++s)
        for (unsigned r = 0; r < TILE; ++r) {
          T const x = va[s][r];
          for (unsigned c = 0; c < TILE; ++c) accumulate<T, K>(x, vb[s][c], p, acc[r][c], count[r][c], usable[r][c]);
        }
    }
    if (runs)
      for (unsigned r = 0; r < TILE; ++r) endRun(k0 + steps - 1, m, acc[r], total[r]);
  }
  // A square inside both blocks (and off the diagonal) stores whole rows.
  const bool whole = i0 + TILE <= rowsA && j0 + TILE <= rowsB && (offDiagonal || i0 + TILE <= j0);
  for (unsigned r = 0; r < TILE; ++r) {
    T sum[TILE], d[TILE];
    for (unsigned c = 0; c < TILE; ++c) sum[c] = runs ? T(total[r][c]) : acc[r][c];
    unsigned taken[TILE], usables[TILE];
    for (unsigned c = 0; c < TILE; ++c) {
      taken[c] = counted ? count[r][c] + bare : bare;
      usables[c] = counted ? usable[r][c] : 0;
    }
    for (unsigned c = 0; c < TILE; ++c) d[c] = distance<T, K>(sum[c], taken[c], usables[c], m, p);
    const unsigned i = i0 + r;
    if constexpr (hasPowerSum<K> || K == VEXDIST_CANBERRA) {
      // Pairs whose sum is out of range (power sums) or holds an infinite
      // term (Canberra) are computed again, those of them that are stored.
      bool again[TILE];
      unsigned any = 0;
      for (unsigned c = 0; c < TILE; ++c) {
        if constexpr (K == VEXDIST_CANBERRA)
          again[c] = usables[c] != 0;
        else
          again[c] = powerSumOutOfRange(sum[c], m);
        any |= again[c];
      }
      if (any != 0) {
        any = 0;
        for (unsigned c = 0; c < TILE; ++c) {
          again[c] &= i < rowsA && j0 + c < rowsB && (offDiagonal || i < j0 + c);
          any |= again[c];
        }
      }
      if (any != 0) {
        const TextureRows<T> rows{a, second, xa[r], xb};
        if constexpr (K == VEXDIST_CANBERRA)
          rescaleCanberra<T>(rows, m, again, d);
        else
          rescalePowerSum<T, K>(rows, m, p, again, d);
      }
    }
    const size_t row = size_t(i) * side + j0;
    if (whole) {
      for (unsigned c = 0; c < TILE; ++c) out[row + c] = d[c];
    } else {
      for (unsigned c = 0; c < TILE; ++c)
        if (i < rowsA && j0 + c < rowsB && (offDiagonal || i < j0 + c)) out[row + c] = d[c];
    }
  }
}

// Each metric's kernel is launched by a constant name, so the host backend
// can inline it into its loop over the threads of a block.
template <typename T>
void VEXDist<T>::invokeKernel(vex::ArrayTexture<T>& a, vex::ArrayTexture<T>& b, vex::DeviceVector<T>& out, size_t side,
                              size_t rowsA, size_t rowsB, bool offDiagonal) {
  const dim3 grid(unsigned((rowsA + SPAN - 1) / SPAN), unsigned((rowsB + SPAN - 1) / SPAN));
  const dim3 block(THREADS, THREADS);
  switch (type) {
#define VEXDIST_LAUNCH(K)                                                                                   \
  case K: {                                                                                                 \
    constexpr auto kernel = distanceKernel<T, K>;                                                           \
    VEX_LAUNCH(kernel, grid, block)(a.texture, b.texture, out.data, m, side, rowsA, rowsB, offDiagonal, p); \
    return;                                                                                                 \
  }
    VEXDIST_LAUNCH(VEXDIST_EUCLIDEAN)
    VEXDIST_LAUNCH(VEXDIST_MAXIMUM)
    VEXDIST_LAUNCH(VEXDIST_MANHATTAN)
    VEXDIST_LAUNCH(VEXDIST_CANBERRA)
    VEXDIST_LAUNCH(VEXDIST_BINARY)
    VEXDIST_LAUNCH(VEXDIST_MINKOWSKI)
#undef VEXDIST_LAUNCH
    default:
      return;
  }
}

template <typename T>
void VEXDist<T>::loadBlock(vex::Array2D<T>& array, size_t row, size_t rows) {
  __vexSafeCall(
      cudaMemcpy2DToArray(array.array, 0, 0, x.data + row, n * sizeof(T), rows * sizeof(T), m, cudaMemcpyHostToDevice),
      __FILE__, __LINE__);
}

template <typename T>
void VEXDist<T>::copyDataBlock(vex::HVector<T>& d, vex::DeviceVector<T>& out, size_t side, size_t rowA, size_t rowB,
                               size_t countA, size_t countB) {
  // For a fixed first observation the packed order runs over consecutive
  // second observations, so each row of the result block is one copy.
  auto packed = [this](size_t r, size_t s) { return r * n - r * (r + 1) / 2 + (s - r - 1); };
  if (rowA != rowB) {
    for (size_t a = 0; a < countA; ++a) d.copy(out, packed(rowA + a, rowB), a * side, countB);
  } else {
    for (size_t a = 0; a + 1 < countA; ++a)
      d.copy(out, packed(rowA + a, rowA + a + 1), a * side + a + 1, countA - 1 - a);
  }
}

namespace {

// Rows of the current device's 2-D arrays.
size_t arrayHeight() {
  int device = 0, height = 0;
  __vexSafeCall(cudaGetDevice(&device), __FILE__, __LINE__);
  __vexSafeCall(cudaDeviceGetAttribute(&height, cudaDevAttrMaxTexture2DHeight, device), __FILE__, __LINE__);
  return size_t(height);
}

// Device storage of one computation: the row blocks, their textures and the
// result block. The second block exists only when there are two blocks.
template <typename T>
struct Workspace {
  Workspace(size_t side, size_t m, bool twoBlocks) : arrayA(side, m), textureA(arrayA), out(side * side) {
    if (twoBlocks) {
      arrayB = std::make_unique<vex::Array2D<T>>(side, m);
      textureB = std::make_unique<vex::ArrayTexture<T>>(*arrayB);
    }
  }
  vex::Array2D<T> arrayA;
  vex::ArrayTexture<T> textureA;
  vex::DeviceVector<T> out;
  std::unique_ptr<vex::Array2D<T>> arrayB;
  std::unique_ptr<vex::ArrayTexture<T>> textureB;
};

}  // namespace

template <typename T>
void VEXDist<T>::find(vex::HVector<T>& d) {
  if (n < 2) return;  // no pair
  if (n <= FEW_ROWS && m > FLUSH) return findFewRows(d);
  // A row block's array holds a variable in each of its rows: more variables
  // than the device's arrays have rows would be read from the wrong ones.
  const size_t height = arrayHeight();
  if (m > height)
    vex::fault(
        "Too many variables for the distances of more than %zu observations: %zu (at most %zu, the rows of the "
        "device's arrays)",
        FEW_ROWS, m, height);
  const size_t side = blockRows(n, m, sizeof(T), blockBytes);
  const bool twoBlocks = n > side;
  std::unique_ptr<Workspace<T>> work;
  try {
    work = std::make_unique<Workspace<T>>(side, m, twoBlocks);
  } catch (const vex::RuntimeException&) {
    cudaGetLastError();  // the failed allocation is reported here
    const size_t blocks = twoBlocks ? 2 : 1;
    vex::fault(
        "Unable to allocate %zu bytes of device memory for the distances: %zu row block%s of %zu x %zu values "
        "and a %zu x %zu result block",
        (blocks * side * m + side * side) * sizeof(T), blocks, blocks == 1 ? "" : "s", side, m, side, side);
  }
  vex::ArrayTexture<T>& textureA = work->textureA;
  for (size_t i = 0; i < n; i += side) {
    const size_t rowsA = n - i < side ? n - i : side;
    loadBlock(work->arrayA, i, rowsA);
    invokeKernel(textureA, textureA, work->out, side, rowsA, rowsA, false);
    __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
    copyDataBlock(d, work->out, side, i, i, rowsA, rowsA);
    for (size_t j = i + side; j < n; j += side) {
      const size_t rowsB = n - j < side ? n - j : side;
      loadBlock(*work->arrayB, j, rowsB);
      invokeKernel(textureA, *work->textureB, work->out, side, rowsA, rowsB, true);
      __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
      copyDataBlock(d, work->out, side, i, j, rowsA, rowsB);
      vex::checkUserInterrupt();
    }
  }
}

template class VEXDist<float>;

}  // namespace vexdist
