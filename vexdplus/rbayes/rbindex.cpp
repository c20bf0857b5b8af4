/*
 * Reads only column 0, the first rows values of the column-major data, as unit ids. initIndex
 * turns each rise of the id into a recorded unit start, and checkUnitIds then demands the stricter
 * sequence 1..units. The sampler calls checkUnitIds after the index is built. Both functions are
 * instantiated for double only.
 */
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
    // A start is recorded when the id rises past the last recorded one; e.g. ids 1,1,2,2,3 with
    // units 3 record rows 2 and 4, giving the index 0,2,4,5.
    if (id - 1 > current && count < units) {
      index.data[count++] = r;
      current = id - 1;
    }
  }
  if (count != units) throw vex::AppException("Inconsistent regression index value");
  index.data[units] = rows;
}

template <typename T>
void checkUnitIds(const vex::HostMatrix<T>& data, uint64_t units) {
  const T* const id = data.data.data;
  T expected = 1;
  for (uint64_t r = 0; r < data.rows; ++r) {
    // Repeats of the previous id are skipped, so ids 1,1,3 fail at row 3, where 2 was expected.
    if (r > 0 && id[r] == id[r - 1]) continue;
    if (id[r] != expected)
      vex::fault("Invalid unit id %g at row %llu: the ids must run from 1 to %llu without gaps", (double)id[r],
                 (unsigned long long)r + 1, (unsigned long long)units);
    ++expected;
  }
  // The last id must also equal units; an empty matrix passes without any check.
  if (data.rows > 0 && id[data.rows - 1] != T(units))
    vex::fault("Invalid unit id %g at row %llu: the ids must run from 1 to %llu without gaps",
               (double)id[data.rows - 1], (unsigned long long)data.rows, (unsigned long long)units);
}

template void initIndex<double>(const vex::HostMatrix<double>&, uint64_t, vex::HVector<unsigned long>&);
template void checkUnitIds<double>(const vex::HostMatrix<double>&, uint64_t);

}  // namespace rbayes
