// Which mixture component each unit belongs to, how many units each component
// holds and where each component's units start in component order.
#pragma once

#include "inc/vexhostmatrix.h"
#include "inc/vexvectors.h"

namespace rbayes {

template <typename T>
class RHierMnlIndex {
public:
  // Units start in blocks of nlgt / ncomp for components 1 .. ncomp - 1; the
  // rest (at least one block) go to component ncomp. ncomp >= 1.
  RHierMnlIndex(unsigned long nlgt, unsigned long ncomp);
  virtual ~RHierMnlIndex() {}

  // Regroups the columns of M (one per unit, c rows) into one counts[k] x c
  // column-major block per component at out[c * offsets[k]], units in
  // increasing order. out holds at least c * nlgt elements.
  void tsort(const vex::MathVector<T>& out, const vex::HostMatrix<T>& M) const;

  // counts := histogram of assign, offsets := its running sum.
  void recount() const;

  vex::MathVector<unsigned long> assign;   // component of each unit, 1 .. ncomp
  vex::MathVector<unsigned long> counts;   // units of each component
  vex::MathVector<unsigned long> offsets;  // ncomp + 1 running sums of counts
  vex::MathVector<unsigned long> cursors;  // scratch of tsort
};

}  // namespace rbayes
