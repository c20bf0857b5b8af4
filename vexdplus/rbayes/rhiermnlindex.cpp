/*
 * Keeps each unit's component, the per-component counts and start offsets, and regroups per-unit
 * columns into per-component blocks.
 */
#include "rbayes/rhiermnlindex.h"

namespace rbayes {

template <typename T>
RHierMnlIndex<T>::RHierMnlIndex(unsigned long nlgt, unsigned long ncomp)
    : assign(nlgt, ncomp, vex::MEM_HOST),
      counts(ncomp, 0ul, vex::MEM_HOST),
      offsets(ncomp + 1, 0ul, vex::MEM_HOST),
      cursors(ncomp, 0ul, vex::MEM_HOST) {
  // For nlgt = 10 and ncomp = 3, q = 3 puts units 0-2 in component 1, 3-5 in 2 and 6-9 in 3.
  const unsigned long q = nlgt / ncomp;
  if (ncomp > 1 && q > 0)
    for (unsigned long j = 1; j < ncomp; ++j)
      for (unsigned long u = (j - 1) * q; u < j * q; ++u) assign.data[u] = j;
  recount();
}

template <typename T>
void RHierMnlIndex<T>::recount() const {
  const unsigned long ncomp = counts.length();
  for (unsigned long k = 0; k < ncomp; ++k) counts.data[k] = 0;
  for (unsigned long u = 0; u < assign.length(); ++u) ++counts.data[assign.data[u] - 1];
  // offsets[0] stays 0, so counts {3, 3, 4} give offsets {0, 3, 6, 10}.
  for (unsigned long k = 0; k < ncomp; ++k) offsets.data[k + 1] = offsets.data[k] + counts.data[k];
}

template <typename T>
void RHierMnlIndex<T>::tsort(const vex::MathVector<T>& out, const vex::HostMatrix<T>& M) const {
  const unsigned long c = M.rows;
  for (unsigned long k = 0; k < cursors.length(); ++k) cursors.data[k] = 0;
  for (unsigned long j = 0; j < M.cols; ++j) {
    // counts and offsets must match assign, so recount must run after the assignments change.
    const unsigned long k = assign.data[j] - 1;
    const unsigned long pos = cursors.data[k]++;
    T* block = out.data + c * offsets.data[k] + pos;
    const T* column = M.data.data + j * c;
    for (unsigned long r = 0; r < c; ++r) block[r * counts.data[k]] = column[r];
  }
}

template class RHierMnlIndex<double>;

}  // namespace rbayes
