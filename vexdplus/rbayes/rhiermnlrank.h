// Whether stacked choice data determine a unique maximum of the
// multinomial-logit likelihood. The likelihood sees an attribute only through
// its differences between the alternatives of a situation: an attribute
// without such differences, or whose differences are a linear combination of
// other attributes' differences, leaves a direction of coefficients along
// which it is flat. That is a property of the data alone, so it is decided on
// the data, not on the sign of a pivot of the fitted Hessian, which is a
// rounding residue in such a direction.
#pragma once

#include <vector>

namespace rbayes {

// Relative size under which the part of an attribute's differences outside
// the span of the earlier attributes' differences counts as rounding: the
// tolerance of R's qr(), so that qr() of the differences tells the same.
constexpr double COLLINEARITY_TOLERANCE = 1e-7;

// The first attribute, in column order, that leaves the likelihood flat.
struct FlatAttribute {
  enum Kind { NONE, CONSTANT, COLLINEAR };
  Kind kind = NONE;
  // 0-based index of the attribute.
  unsigned long attribute = 0;
  // COLLINEAR: the earlier attributes of the combination, ascending.
  std::vector<unsigned long> combination;
};

// x: rows x nvar attributes, column-major with leading dimension ld, p rows
// per choice situation. CONSTANT: every difference of the attribute between
// two alternatives of a situation is exactly 0 (so with p = 1 every
// attribute). COLLINEAR: the attribute's differences from the situation's
// first alternative, less their least-squares fit by the earlier attributes'
// differences, keep at most COLLINEARITY_TOLERANCE of their norm.
template <typename T>
FlatAttribute findFlatAttribute(const T* x, unsigned long rows, unsigned long ld, unsigned long nvar, unsigned long p);

}  // namespace rbayes
