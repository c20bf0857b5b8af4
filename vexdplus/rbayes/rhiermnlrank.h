// Whether stacked choice data determine a unique maximum of the
// multinomial-logit likelihood, and the size of each attribute as the
// likelihood sees it. The likelihood sees an attribute only through its
// differences between the alternatives of a situation: an attribute without
// such differences, or whose differences are a linear combination of other
// attributes' differences, leaves a direction of coefficients along which it
// is flat. That is a property of the data alone, so it is decided on the
// data, not on the sign of a pivot of the fitted Hessian, which is a rounding
// residue in such a direction.
#pragma once

#include <vector>

namespace rbayes {

// Relative size under which the part of an attribute's differences outside
// the span of the earlier attributes' differences counts as rounding: the
// tolerance of R's qr(), so that qr() of the differences tells the same.
constexpr double COLLINEARITY_TOLERANCE = 1e-7;

struct AttributeSurvey {
  enum Kind { NONE, CONSTANT, COLLINEAR };
  // The first attribute, in column order, that leaves the likelihood flat.
  Kind kind = NONE;
  // 0-based index of that attribute.
  unsigned long attribute = 0;
  // COLLINEAR: the earlier attributes of the combination, ascending.
  std::vector<unsigned long> combination;
  // Per attribute: the root mean square of its differences is
  // rmsFraction * 2^rmsExponent with rmsFraction in [0.5, 1), exact in scale
  // even where the value itself would leave the double range (both 0 when
  // the attribute has no differences).
  std::vector<double> rmsFraction;
  std::vector<int> rmsExponent;
};

// x: rows x nvar attributes, column-major with leading dimension ld, p rows
// per choice situation; the differences are those from the situation's first
// alternative. CONSTANT: every difference of the attribute is exactly 0 (so
// with p = 1 every attribute). COLLINEAR: the attribute's differences, less
// their least-squares fit by the earlier attributes' differences, keep at
// most COLLINEARITY_TOLERANCE of their norm.
template <typename T>
AttributeSurvey surveyAttributes(const T* x, unsigned long rows, unsigned long ld, unsigned long nvar, unsigned long p);

}  // namespace rbayes
