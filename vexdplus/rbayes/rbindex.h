// The unit index of stacked regression data: where the rows of each unit
// start, from the unit ids in column 0.
#pragma once

#include <cstdint>

#include "inc/vexhostmatrix.h"
#include "inc/vexvectors.h"

namespace rbayes {

// index gets units + 1 entries: unit u owns rows [index[u], index[u + 1]).
// The ids must be whole numbers, at least 1 and never below the id of the
// last recorded unit start; one start is recorded per increase of the id
// until there are `units` of them (later rows join the last unit).
template <typename T>
void initIndex(const vex::HostMatrix<T>& data, uint64_t units, vex::HVector<unsigned long>& index);

// Raises AppException unless the ids of column 0 are exactly 1..units in
// ascending order without gaps. The samplers address their per-unit arrays
// by id - 1, while the unit index alone lets ids skip values or run past the
// unit count; both samplers check their ids this way.
template <typename T>
void checkUnitIds(const vex::HostMatrix<T>& data, uint64_t units);

}  // namespace rbayes
