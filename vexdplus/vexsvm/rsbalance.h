// The coefficients of a linear model trained about a centre, made to sum to
// zero exactly, so that it is the same function about any centre, the
// origin where it is written among them.
#pragma once

#include <vector>

#include "vexsvm/rsmodel.h"

namespace vexsvm {

// The residue s of a function's coefficient sum, left by the solver's
// roundings, weighs every sample x by s (m . (x - m)) where the model is
// written about the origin (m the centre it was trained about), which
// changes with x. It is taken off free coefficients (between 0 and the
// largest magnitude of their sign, which the bounded ones hold), each kept
// within its box:
// - where it is beyond the roundings of the coefficients themselves (a
//   long solve's drift: coefficients that are differences of multipliers
//   far larger than they are), as s times an affine combination of their
//   vectors that is the centre, in the columns where it matters: then the
//   function's weights sum_i c_i (x_i - m) stay as they are;
// - what remains, or all of it, from the coefficient of its sign larger
//   than it and of the least magnitude (the finest step), until the exact
//   sum is 0 or no coefficient can take what remains (below half a unit of
//   the last place of each).
template <typename T>
void balanceCoefficients(GenericModel<T>& model, const std::vector<T>& centre);

}  // namespace vexsvm
