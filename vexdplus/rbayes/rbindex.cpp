#include "rbayes/rbindex.h"

#include <cmath>

#include "inc/vexexcept.h"

namespace rbayes {

template <typename T>
void initIndex(const vex::HostMatrix<T>& data, uint64_t units, vex::HVector<unsigned long>& index) {
  const uint64_t rows = data.rows;
  index.alloc(units + 1);
  index.data[0] = 0;
  uint64_t current = 0, count = 1;
  for (uint64_t r = 0; r < rows; ++r) {
    const T v = data.data.data[r];
    // Whole numbers in [0, 2^64) only (this also turns away NaN); the range
    // test comes first because converting anything else is undefined.
    if (!(v >= T(0) && v < T(18446744073709551616.0)) || v != std::floor(v))
      throw vex::AppException("Invalid regression index data value");
    const uint64_t id = static_cast<uint64_t>(v);
    if (id <= current) throw vex::AppException("Invalid regression index data value");
    if (id - 1 > current && count < units) {
      index.data[count++] = r;
      current = id - 1;
    }
  }
  if (count != units) throw vex::AppException("Inconsistent regression index value");
  index.data[units] = rows;
}

template void initIndex<double>(const vex::HostMatrix<double>&, uint64_t, vex::HVector<unsigned long>&);

}  // namespace rbayes
