// Entry point of the distance matrix.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vexext/vexdist.h"
#include "inc/vexentry.h"

extern "C" VEX_EXPORT void vexDistance(char** method, float* x, int* n, int* m, float* p, float* d) {
  vex::entry([&] {
    // No observations, or one, is no pair: nothing is computed or written.
    uint64_t const rows = vex::nonNegativeArg(n, "n"), cols = vex::positiveArg(m, "m");
    // Two int sizes can name more bytes than any object may hold (the packed
    // distances of int-sized n always fit a 64-bit address space).
    if (rows * cols > PTRDIFF_MAX / sizeof(float))
      vex::fault("A data matrix of %d x %d values does not fit in memory", *n, *m);
    uint64_t const packed = rows * (rows - 1) / 2;
    int32_t const code = vexdist::metricCode(method == nullptr ? nullptr : method[0]);
    if (code == 0) throw vex::AppException("Undefined distance type");
    if (p == nullptr || (code == VEXDIST_MINKOWSKI && !(*p > 0))) vex::fault("Invalid positive real %s parameter", "p");
    // The power's limit is the maximum metric, which is a metric of its own:
    // an infinite power would only give NaN and infinities.
    if (code == VEXDIST_MINKOWSKI && std::isinf(*p))
      vex::fault("Invalid finite real p parameter: use the maximum distance for an infinite power");
    vex::HVector<float> data(x, rows * cols, vex::MEM_HOST);
    vex::HVector<float> out(d, packed, vex::MEM_HOST);
    vexdist::VEXDist<float> dist{data, rows, cols, static_cast<VEXDIST_TYPE>(code), *p};
    dist.find(out);
  });
}
