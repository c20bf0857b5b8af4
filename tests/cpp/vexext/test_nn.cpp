// The clustering's initial nearest-neighbour search, by bands staged on the
// device and in place on the host's CPUs, against a plain scan with the same
// tie rule, and the leaf order of a deeply chained tree.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vexext/vexhclust.h"

namespace {

using vexhclust::packedIndex;
constexpr float INF = std::numeric_limits<float>::infinity();

// Among equal minima the search keeps the column whose residue modulo 32 has
// the smallest bit-reversed value, then the smallest column.
unsigned slotRank(size_t c) {
  unsigned s = c % 32, r = 0;
  for (int b = 0; b < 5; ++b) r |= ((s >> b) & 1u) << (4 - b);
  return r;
}

struct Neighbor {
  float dist;
  int index;
};

std::vector<Neighbor> hostScan(const std::vector<float>& d, size_t n) {
  std::vector<Neighbor> out(n, Neighbor{INF, 0});
  for (size_t r = 0; r < n; ++r) {
    for (size_t c = r + 1; c < n; ++c) {
      float v = d[packedIndex(r, c, n)];
      Neighbor& best = out[r];
      if (std::isnan(v) || !(v <= best.dist) || v == INF) continue;
      if (v < best.dist || slotRank(c) < slotRank(best.index) ||
          (slotRank(c) == slotRank(best.index) && static_cast<int>(c) < best.index))
        best = Neighbor{v, static_cast<int>(c)};
    }
  }
  return out;
}

using Search = void (vexhclust::VEXHclust<float>::*)(vex::HVector<int>&, vex::HVector<float>&);
struct Path {
  const char* name;
  Search search;
};
const Path PATHS[] = {{"by bands", &vexhclust::VEXHclust<float>::searchByBands},
                      {"in place", &vexhclust::VEXHclust<float>::searchInPlace}};

std::vector<Neighbor> search(std::vector<float>& d, size_t n, Search how) {
  vex::HVector<float> diss(d.data(), d.size(), vex::MEM_HOST);
  vexhclust::VEXHclust<float> h(diss, n, "single");
  vex::HVector<int> nn(n, vex::MEM_PINNED);
  vex::HVector<float> nnDist(n, vex::MEM_PINNED);
  (h.*how)(nn, nnDist);
  std::vector<Neighbor> out(n);
  for (size_t r = 0; r < n; ++r) out[r] = Neighbor{nnDist.data[r], nn.data[r]};
  return out;
}

void expectSame(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].index, want[r].index) << what << ": row " << r;
    ASSERT_EQ(got[r].dist, want[r].dist) << what << ": row " << r;
  }
}

TEST(NearestNeighborSearch, MatchesHostScanAcrossBandSchedules) {
  // Few distinct values, so that ties are everywhere; some NaN, and zeros of
  // both signs, which tie with each other.
  std::mt19937 rng(5);
  for (size_t n : {2u, 33u, 1024u, 1025u, 3000u}) {
    std::vector<float> d(n * (n - 1) / 2);
    for (float& v : d) {
      unsigned u = rng() % 256;
      v = u == 0 ? NAN : u == 1 ? -0.0f : u == 2 ? 0.0f : static_cast<float>(1 + u % 7);
    }
    for (const Path& p : PATHS)
      expectSame(search(d, n, p.search), hostScan(d, n), (std::string(p.name) + ", n = " + std::to_string(n)).c_str());
  }
}

TEST(NearestNeighborSearch, TieRuleAndRowsWithoutValues) {
  for (const Path& p : PATHS) {
    const size_t n = 40;
    std::vector<float> base(n * (n - 1) / 2, 9.0f);
    struct Case {
      size_t a, b;
      int want;
    };
    // Slot 16 before slot 1; slot 2 before slot 1; same slot: smaller column.
    for (Case c : {Case{1, 16, 16}, Case{2, 33, 2}, Case{2, 34, 2}}) {
      std::vector<float> d = base;
      d[packedIndex(0, c.a, n)] = 1.0f;
      d[packedIndex(0, c.b, n)] = 1.0f;
      auto got = search(d, n, p.search);
      EXPECT_EQ(got[0].index, c.want) << p.name << ": tie of columns " << c.a << " and " << c.b;
      EXPECT_EQ(got[0].dist, 1.0f);
    }
    // A row of NaN and a row of infinities to the right, and the last row.
    std::vector<float> d = base;
    for (size_t s = 4; s < n; ++s) d[packedIndex(3, s, n)] = NAN;
    for (size_t s = 6; s < n; ++s) d[packedIndex(5, s, n)] = INF;
    auto got = search(d, n, p.search);
    for (size_t r : {size_t(3), size_t(5), n - 1}) {
      EXPECT_EQ(got[r].dist, INF) << p.name << ": row " << r;
      EXPECT_EQ(got[r].index, 0) << p.name << ": row " << r;
    }
  }
}

TEST(NearestNeighborSearch, TwoObservations) {
  std::vector<float> d{2.5f};
  for (const Path& p : PATHS) {
    auto got = search(d, 2, p.search);
    EXPECT_EQ(got[0].dist, 2.5f) << p.name;
    EXPECT_EQ(got[0].index, 1) << p.name;
    EXPECT_EQ(got[1].dist, INF) << p.name;
    EXPECT_EQ(got[1].index, 0) << p.name;
  }
}

// A chain: each merge adds one observation to the cluster of the previous
// merge. The leaf order must not need stack space in proportion to n, so it
// runs on a thread with a small stack.
struct ChainJob {
  std::vector<int> first, second, order;
  int written = 0;
};

void* traverseChain(void* arg) {
  auto& job = *static_cast<ChainJob*>(arg);
  vex::HVector<float> none(vex::MEM_HOST);
  vexhclust::VEXHclust<float> h(none, job.order.size(), "single");
  job.written =
      h.traverseTree(static_cast<int>(job.order.size()) - 2, job.first.data(), job.second.data(), job.order.data());
  return nullptr;
}

TEST(HclustLeafOrder, DeepChainOnSmallStack) {
  const int n = 60000;
  ChainJob job;
  job.first.assign(n, 0);
  job.second.assign(n, 0);
  job.order.assign(n, 0);
  job.first[0] = -1;
  job.second[0] = -2;
  for (int s = 1; s < n - 1; ++s) {
    job.first[s] = -(s + 2);
    job.second[s] = s;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, traverseChain, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(job.written, n);
  // Newest leaf first, down to the first pair.
  for (int k = 0; k < n - 2; ++k) ASSERT_EQ(job.order[k], n - k) << "position " << k;
  EXPECT_EQ(job.order[n - 2], 1);
  EXPECT_EQ(job.order[n - 1], 2);
}

}  // namespace
