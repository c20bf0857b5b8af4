// Kernel products about a centre. Rows far from the origin, compared with
// the distances between them, lose their digits in the products: the
// radial kernel's squared distance ||x||^2 + ||y||^2 - 2<x, y> cancels to
// noise, and so do the linear kernel's products in a decision function
// whose coefficients sum to zero. Both are the same about any centre (the
// radial kernel for every problem, the linear kernel for those whose
// coefficients sum to zero), so training and prediction form them from the
// rows less a centre, which the same rows held dense or compressed share:
// the means of the columns whose values are all non-zero, and of a column
// with a few zeros the mean of its other values where these gather far
// out. No centre brings near rows that lie apart in a column, as the rows
// at 0 of such a column, or of one near 1e8 that some compressed rows leave
// out (or any column whose values gather about two places far apart):
// there the radial kernel takes the column's squared differences from its
// values, as they stand (the matrix keeps it apart), and the expansion of
// the distance only from the other columns. Rows whose products and
// squared norms are exact (small integers, such as indicators and counts,
// or such integers times one power of two) lose nothing in the expansion,
// and no centre or column kept apart could keep more: they stay as they
// are.
#pragma once

#include <memory>
#include <vector>

#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rsterms.h"

namespace vexsvm {

template <typename T>
struct Centring {
  std::vector<T> centre;
  std::vector<unsigned long> apart;                 // the columns kept apart
  std::unique_ptr<vexmag::AbstractMatrix<T>> rows;  // the rows less the centre; none: as they stand
  // None as the radial expansion of the rows' products is exact: of the
  // rows asked about alone (another's products with them may not be),
  // every value a multiple of 2^grid.
  bool exact = false;
  int grid = 0;
  bool empty() const { return rows == nullptr; }
};

// The centring of x's products under the kernel (gamma as the radial
// kernel takes it, positive), or none where the products keep their
// digits: a radial kernel whose exponent the rows' squared norms can put
// off by no more than 2^10 roundings, or whose expansion is exact for the
// rows of x and of others (the samples a model's vectors meet, when
// given), or linear products of rows whose squared norms the centre
// shrinks by less than 2^10 (rows this far out lose fewer than 10 of the
// 53 bits; decided before any copy is made). The radial kernel keeps
// apart each column whose values less the centre can put its exponent off
// by more than 2^20 roundings, about 1e-10: below that (ordinary unscaled
// data, which a centre leaves as spread as the data) a sum of differences
// in every kernel value would buy digits that no tolerance reads; and a
// column centred on its non-zero values whose rows at 0 would lose a bit
// (it keeps the others as they stand). Other kernels change with a shift:
// never centred.
template <typename T>
Centring<T> centreProducts(const vexmag::AbstractMatrix<T>& x, int kernel, T gamma,
                           const vexmag::AbstractMatrix<T>* others = nullptr);

// Whether every squared norm and inner product of the rows of a and b
// (each with itself and with the other), and the squared distance formed
// from them, are exact: every value a multiple of one power of two 2^q
// with the largest squared norm at most 2^(51 + 2q), so that every partial
// sum is a multiple of 2^2q below 2^53 of them (the distance at most four
// times that norm).
template <typename T>
bool expansionExact(const vexmag::AbstractMatrix<T>& a, const vexmag::AbstractMatrix<T>& b);

// Whether the rows that c left as they stand, their expansion being exact,
// keep it exact with the rows of others too: others' values on the same
// grid, their squared norms asking for none coarser. (Where not,
// centreProducts with others decides.)
template <typename T>
bool staysExact(const Centring<T>& c, const vexmag::AbstractMatrix<T>& others);

// Of each decision function of the model (in the predictor's order), rho
// + direction * sum over its vectors x_i (rows of sv, in the model's order)
// of coefficient times x_i . c: the offset moved from about the centre c to
// the rows as they stand (direction +1) or back (-1), in twice the working
// precision (exactly where the coefficients do not sum to zero), formed
// from the differences x_i - c and the coefficients' exact sum: where the
// vectors lie far out its terms are far larger than the offset, which is
// to be rounded once. When coefficientSums is given, it receives each
// function's coefficient sum.
template <typename T>
std::vector<TwoFold<T>> offsetsAbout(const GenericModel<T>& model, const vexmag::AbstractMatrix<T>& sv,
                                     const std::vector<T>& centre, const T* rho, T direction,
                                     std::vector<TwoFold<T>>* coefficientSums = nullptr);

}  // namespace vexsvm
