// Distance kernels and the block schedule of the distance matrix.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "vexext/vexdist.h"
#include "inc/vexlaunch.h"

namespace vexdist {

namespace {

const char* const METRIC_NAMES[] = {"euclidean", "maximum", "manhattan", "canberra", "binary", "minkowski"};

// Smallest positive subnormal float: sums and differences at or below it
// count as zero for the Canberra metric.
constexpr float TINY = 1.40129846e-45f;
// Half the single-precision range (2^127): a sum or difference of two finite
// values below it cannot overflow.
constexpr float HUGE_HALF = 1.70141183e38f;

// A thread computes a TILE x TILE square of pairs: every value it fetches
// serves TILE pairs, and the pairs of one row of the square are independent
// lanes of the same steps (vector lanes on the host backend). A block of
// THREADS x THREADS threads covers SPAN x SPAN pairs.
constexpr unsigned TILE = 8;
constexpr unsigned THREADS = 16;
constexpr unsigned SPAN = TILE * THREADS;
// Components fetched into the thread's arrays before they are added.
constexpr unsigned CHUNK = 8;
// Components whose terms a pair sums in single precision before the sum joins
// the pair's double-precision total: a float sum of m terms loses up to m
// units of its last place (3e-3 at 5 million components), a run of FLUSH
// terms at most FLUSH, and the double total nothing that shows in a float.
// A row of at most FLUSH components is one run: its sums are the
// single-precision ones, to the bit. A run's end costs a pair one addition
// in double per FLUSH terms.
constexpr unsigned FLUSH = 256;
static_assert(FLUSH % CHUNK == 0, "a run of components ends with a chunk");

// The fetches of a component are unrolled over the rows of the square, so
// that each row's coordinate is converted once per thread, not once per fetch.
#if defined(__CUDACC__)
#define VEXDIST_UNROLL _Pragma("unroll")
#else
#define VEXDIST_UNROLL _Pragma("GCC unroll 8")
#endif
static_assert(TILE == 8, "VEXDIST_UNROLL unrolls the rows of the square");

template <typename T>
__device__ __forceinline__ bool isNaN(T v) {
  return v != v;
}

template <typename T>
__device__ __forceinline__ bool isInf(T v) {
  return fabsf(v) == INFINITY;
}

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

// Metrics whose distance is a root of a sum of powers of the differences.
template <VEXDIST_TYPE K>
constexpr bool hasPowerSum = K == VEXDIST_EUCLIDEAN || K == VEXDIST_MINKOWSKI;

// A difference to the metric's power (the square for "euclidean").
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ T power(T dev, T p) {
  if constexpr (K == VEXDIST_EUCLIDEAN) return dev * dev;
  return exp2f(p * __log2f(dev));
}

// The metric's root of a power sum (the square root for "euclidean").
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ T root(T sum, T p) {
  if constexpr (K == VEXDIST_EUCLIDEAN) return sqrtf(sum);
  return exp2f(__log2f(sum) * (T(1) / p));
}

// One component (x of the first observation, y of the second) added to the
// state of a pair: the metric's accumulator, the count of components it took
// and, for "binary", the count of finite components ("canberra": of those
// with an infinite sum). A missing value makes the difference NaN, so the
// metrics built on the difference alone need no separate test. The steps are
// selects rather than branches, and conditions are joined with & and | (not
// && and ||, which branch), so that the lanes of a row of pairs stay in step;
// a skipped component adds +0, which leaves every sum as it was (sums start
// at +0 and never become -0).
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ void accumulate(T x, T y, T p, T& acc, unsigned& count, unsigned& usable) {
  if constexpr (K == VEXDIST_EUCLIDEAN) {
    T const diff = x - y;
    const bool take = !isNaN(diff);
    // A skipped component adds 0 * 0 (the sum is never -0). The GPU
    // contracts the step to a fused multiply-add.
    T const d = take ? diff : T(0);
    acc = acc + d * d;
    count += take;
  } else if constexpr (K == VEXDIST_MAXIMUM) {
    T const dev = fabsf(x - y);
    acc = dev > acc ? dev : acc;
    count += !isNaN(dev);
  } else if constexpr (K == VEXDIST_MANHATTAN) {
    T const dev = fabsf(x - y);
    const bool take = !isNaN(dev);
    acc += take ? dev : T(0);
    count += take;
  } else if constexpr (K == VEXDIST_CANBERRA) {
    T const sum = fabsf(x) + fabsf(y);
    T const diff = fabsf(x - y);
    T const q = diff / sum;
    // q is NaN when a value is missing (skipped), for 0/0 (skipped) and for
    // an infinite difference over an equal sum (one infinity, or two of
    // opposite signs), which counts 1.
    const bool whole = !isNaN(q);
    const bool tiny = (sum <= TINY) & (diff <= TINY);
    const bool take = (whole | (isInf(diff) & (diff == sum))) & !tiny;
    acc += take ? (whole ? q : T(1)) : T(0);
    count += take;
    // Infinite sums, of infinite values or of finite ones that overflow:
    // the pair is computed again by rescaleCanberra.
    usable += sum == T(INFINITY);
  } else if constexpr (K == VEXDIST_BINARY) {
    const bool finite = (fabsf(x) < INFINITY) & (fabsf(y) < INFINITY);
    const bool zeroX = x == 0, zeroY = y == 0;
    const bool take = finite & !(zeroX & zeroY);
    usable += finite;
    count += take;
    acc += take & (zeroX | zeroY) ? T(1) : T(0);
  } else {
    T const dev = fabsf(x - y);
    if (!isNaN(dev)) {
      acc += power<T, K>(dev, p);
      ++count;
    }
  }
}

// Metrics whose step on two finite values needs no test: with every value of
// a run of components finite, a difference is never NaN, every pair takes
// every component, and the step is the bare arithmetic of accumulate.
template <VEXDIST_TYPE K>
constexpr bool hasBareStep = K == VEXDIST_EUCLIDEAN || K == VEXDIST_MAXIMUM || K == VEXDIST_MANHATTAN;

template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ void bareStep(T x, T y, T& acc) {
  if constexpr (K == VEXDIST_EUCLIDEAN) {
    T const diff = x - y;
    acc = acc + diff * diff;
  } else if constexpr (K == VEXDIST_MAXIMUM) {
    T const dev = fabsf(x - y);
    acc = dev > acc ? dev : acc;
  } else {
    acc += fabsf(x - y);
  }
}

// The distance of a pair from its state. Sums are rescaled to all m
// components (by exactly 1 when every component was taken). The maximum has
// no such scale, and "binary" is the proportion of mismatches among the
// components where either value is non-zero (0 when there is none), NaN only
// when no component is usable. Selects, not branches: the pairs of a row are
// finished as lanes too.
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ T distance(T acc, unsigned count, unsigned usable, unsigned long long m, T p) {
  if constexpr (K == VEXDIST_BINARY) {
    T const share = acc / T(count);
    return usable == 0 ? T(NAN) : count == 0 ? T(0) : share;
  } else if constexpr (K == VEXDIST_MAXIMUM) {
    return count == 0 ? T(NAN) : acc;
  } else {
    acc *= T(m) / T(count);
    if constexpr (hasPowerSum<K>) return root<T, K>(acc, p);
    return acc;
  }
}

// Metrics that add their components' terms (all but the maximum): their
// runs of FLUSH terms join a double-precision total.
template <VEXDIST_TYPE K>
constexpr bool hasSum = K != VEXDIST_MAXIMUM;

// Ends a run of a row of pairs after component k (every FLUSH-th, and the
// last of m): its single-precision sums join the totals. Chunks end where
// runs do (FLUSH is a multiple of CHUNK).
template <typename T>
__device__ __forceinline__ void endRun(unsigned long long k, unsigned long long m, T (&run)[TILE],
                                       double (&total)[TILE]) {
  if ((k + 1) % FLUSH != 0 && k + 1 != m) return;
  for (unsigned c = 0; c < TILE; ++c) {
    total[c] += run[c];
    run[c] = 0;
  }
}

// The power sum of a pair overflows when a difference is large for the
// power (1e20 squared, 500^100 in single precision) and underflows to a
// subnormal or to 0 when every difference is small for it (1e-25 squared),
// although the distance itself is in range. Such a pair is computed again
// scaled by its largest difference, as top * root(sum power(dev / top)),
// whose sum lies between 1 and m. A sum from FLT_MIN up is as accurate as
// single precision allows, and that distance stays exactly as the plain sum
// gave it. The row's pairs share its fetches: one pass for the largest
// differences and, when a pair needs it, one for the sums. `rescale` marks
// the pairs whose sums are out of range.
template <typename T, VEXDIST_TYPE K>
__device__ void rescalePowerSum(cudaTextureObject_t a, cudaTextureObject_t b, float xa, const float (&xb)[TILE],
                                unsigned long long m, T p, bool (&rescale)[TILE], T (&d)[TILE]) {
  T top[TILE] = {};
  unsigned count[TILE] = {};
  for (unsigned long long k = 0; k < m; ++k) {
    const float yk = float(int(k));
    T const x = tex2D<T>(a, xa, yk);
    for (unsigned c = 0; c < TILE; ++c) {
      T const dev = fabsf(x - tex2D<T>(b, xb[c], yk));
      top[c] = dev > top[c] ? dev : top[c];
      count[c] += !isNaN(dev);
    }
  }
  // Pairs whose differences are all 0 or whose largest is infinite keep the
  // plain result, which is then exact (identical rows need no second pass).
  bool any = false;
  for (unsigned c = 0; c < TILE; ++c) {
    rescale[c] &= (top[c] > 0) & !isInf(top[c]);
    any |= rescale[c];
  }
  if (!any) return;
  T run[TILE] = {};
  double sum[TILE] = {};
  for (unsigned long long k = 0; k < m; ++k) {
    const float yk = float(int(k));
    T const x = tex2D<T>(a, xa, yk);
    for (unsigned c = 0; c < TILE; ++c) {
      T const ratio = fabsf(x - tex2D<T>(b, xb[c], yk)) / top[c];
      run[c] += isNaN(ratio) ? T(0) : power<T, K>(ratio, p);
    }
    endRun(k, m, run, sum);
  }
  for (unsigned c = 0; c < TILE; ++c)
    if (rescale[c]) d[c] = top[c] * root<T, K>(T(sum[c]) * (T(m) / T(count[c])), p);
}

// A Canberra pair with an infinite sum |x| + |y| is computed again with the
// components whose values reach 2^127 halved, exactly, so that two finite
// values do not overflow: their quotient stays the same. Every other
// component, and every other pair, stays as it was computed. `again` marks
// the pairs with such a component.
template <typename T>
__device__ void rescaleCanberra(cudaTextureObject_t a, cudaTextureObject_t b, float xa, const float (&xb)[TILE],
                                unsigned long long m, const bool (&again)[TILE], T (&d)[TILE]) {
  T run[TILE] = {};
  double acc[TILE] = {};
  unsigned count[TILE] = {}, unused[TILE] = {};
  for (unsigned long long k = 0; k < m; ++k) {
    const float yk = float(int(k));
    T const x = tex2D<T>(a, xa, yk);
    for (unsigned c = 0; c < TILE; ++c) {
      T const y = tex2D<T>(b, xb[c], yk);
      T const half = (fabsf(x) >= HUGE_HALF) | (fabsf(y) >= HUGE_HALF) ? T(0.5) : T(1);
      accumulate<T, VEXDIST_CANBERRA>(x * half, y * half, T(0), run[c], count[c], unused[c]);
    }
    endRun(k, m, run, acc);
  }
  for (unsigned c = 0; c < TILE; ++c)
    if (again[c]) d[c] = distance<T, VEXDIST_CANBERRA>(T(acc[c]), count[c], 0, m, T(0));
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
      finite = true;
      for (unsigned r = 0; r < TILE; ++r) finite &= !isNaN(probe[r]);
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
          again[c] = (sum[c] < FLT_MIN) | isInf(sum[c]);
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
        if constexpr (K == VEXDIST_CANBERRA)
          rescaleCanberra<T>(a, second, xa[r], xb, m, again, d);
        else
          rescalePowerSum<T, K>(a, second, xa[r], xb, m, p, again, d);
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
