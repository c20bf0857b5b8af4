// Entry point of the hierarchical clustering.
#include <cstddef>
#include <cstdint>

#include "inc/vexentry.h"
#include "vexext/vexhclust.h"

extern "C" VEX_EXPORT void vexHclust(char** method, float* diss, int* n, int* first, int* second, int* order,
                                     float* height, float* weight) {
  vex::entry([&] {
    if (n == nullptr || *n < 2) vex::fault("At least two observations are required for clustering");
    uint64_t const rows = static_cast<uint64_t>(*n);
    // The packed lower triangle holds n(n - 1)/2 dissimilarities; for n = 4 that is 6 values.
    uint64_t const packed = rows * (rows - 1) / 2;
    vex::HVector<float> d(diss, packed, vex::MEM_HOST);
    vex::HVector<int> firstv(first, rows, vex::MEM_HOST);
    vex::HVector<int> secondv(second, rows, vex::MEM_HOST);
    vex::HVector<int> orderv(order, rows, vex::MEM_HOST);
    vex::HVector<float> heightv(height, rows, vex::MEM_HOST);
    vex::HVector<float> weightv(weight, rows, vex::MEM_HOST);
    // A missing method array passes a null name on, and the constructor fails on any name it does
    // not recognise.
    vexhclust::VEXHclust<float> hclust(d, rows, method == nullptr ? nullptr : method[0]);
    // Results go into the caller's arrays, and the weights are accumulated in place.
    hclust.find(firstv, secondv, orderv, heightv, weightv);
  });
}
