// The unit-to-component index: the starting block assignment, the recount and
// the regrouping of per-unit columns into per-component blocks.
#include <gtest/gtest.h>

#include <vector>

#include "rbayes/rhiermnlindex.h"

namespace {

std::vector<unsigned long> values(const vex::MathVector<unsigned long>& v) {
  return std::vector<unsigned long>(v.data, v.data + v.length());
}

TEST(MnlIndex, StartsInBlocksWithTheRestInTheLastComponent) {
  struct Case {
    unsigned long nlgt, ncomp;
    std::vector<unsigned long> assign, counts, offsets;
  };
  const std::vector<Case> cases = {
      {4, 1, {1, 1, 1, 1}, {4}, {0, 4}},
      {10, 3, {1, 1, 1, 2, 2, 2, 3, 3, 3, 3}, {3, 3, 4}, {0, 3, 6, 10}},
      {2, 5, {5, 5}, {0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 2}},
      {7, 2, {1, 1, 1, 2, 2, 2, 2}, {3, 4}, {0, 3, 7}},
      {0, 2, {}, {0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    rbayes::RHierMnlIndex<double> index(c.nlgt, c.ncomp);
    EXPECT_EQ(values(index.assign), c.assign) << c.nlgt << " units, " << c.ncomp << " components";
    EXPECT_EQ(values(index.counts), c.counts) << c.nlgt << " units, " << c.ncomp << " components";
    EXPECT_EQ(values(index.offsets), c.offsets) << c.nlgt << " units, " << c.ncomp << " components";
  }
}

TEST(MnlIndex, RecountsAndGroupsColumnsByComponent) {
  rbayes::RHierMnlIndex<double> index(4, 3);
  const unsigned long assign[] = {2, 1, 2, 1};
  for (int u = 0; u < 4; ++u) index.assign.data[u] = assign[u];
  index.recount();
  EXPECT_EQ(values(index.counts), (std::vector<unsigned long>{2, 2, 0}));
  EXPECT_EQ(values(index.offsets), (std::vector<unsigned long>{0, 2, 4, 4}));

  // M(r, j) = 10 j + r: two rows, one column per unit.
  std::vector<double> m = {0, 1, 10, 11, 20, 21, 30, 31};
  const vex::HostMatrix<double> M(m.data(), 2, 4);
  std::vector<double> out(8, -1);
  index.tsort(vex::MathVector<double>(out.data(), out.size(), vex::MEM_HOST), M);
  // Component 1 (units 1, 3) then component 2 (units 0, 2), each a units x
  // rows column-major block; the empty component 3 owns nothing.
  EXPECT_EQ(out, (std::vector<double>{10, 30, 11, 31, 0, 20, 1, 21}));
}

}  // namespace
