// The clustering's merge loop against a plain transcription of its rules on a
// full matrix (every method, data full of ties), the bound on n, and the
// interrupt polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testbind.h"
#include "vexext/vexhclust.h"

namespace {

using vexhclust::packedIndex;
constexpr float INF = std::numeric_limits<float>::infinity();
const char* const METHODS[] = {"ward", "single", "complete", "average", "mcquitty", "median", "centroid"};

struct Result {
  std::vector<int> first, second, order;
  std::vector<float> height, weight, diss;
};

// Among equal minima the initial search keeps the column whose residue
// modulo 32 has the smallest bit-reversed value, then the smallest column.
unsigned slotRank(size_t c) {
  unsigned s = c % 32, r = 0;
  for (int b = 0; b < 5; ++b) r |= ((s >> b) & 1u) << (4 - b);
  return r;
}

bool closer(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

float lanceWilliams(const std::string& m, float dik, float djk, float dij, float wi, float wj, float wk) {
  if (m == "ward") return (djk * (wk + wj) + dik * (wi + wk) - dij * wk) / (wk + (wj + wi));
  if (m == "single") return djk < dik ? djk : dik;
  if (m == "complete") return djk > dik ? djk : dik;
  if (m == "average") return (djk * wj + dik * wi) / (wj + wi);
  if (m == "mcquitty") return (djk + dik) * 0.5f;
  if (m == "median") return (djk + dik) * 0.5f - 0.25f * dij;
  return (djk * wj + dik * wi - (wj * wi * dij) / (wi + wj)) / (wi + wj);
}

// The nearest-neighbour-list algorithm step by step on a full symmetric
// matrix: the closest pair of the list (lowest observation on ties), the
// update of the survivor's row, the repair of the list.
Result reference(const std::vector<float>& packed, size_t n, const std::string& m, std::vector<float> w) {
  std::vector<float> D(n * n);
  for (size_t r = 0; r < n; ++r)
    for (size_t s = r + 1; s < n; ++s) D[r * n + s] = D[s * n + r] = packed[packedIndex(r, s, n)];
  auto at = [&](size_t a, size_t b) -> float& { return D[a * n + b]; };
  std::vector<bool> active(n, true);
  std::vector<int> nn(n, 0), label(n, 0);
  std::vector<float> nnDist(n, INF);
  // A row scan as the merge loop does it: the first active observation to the
  // right is taken whatever its value, later ones only when closer.
  auto rescan = [&](size_t k) {
    nn[k] = -1;
    nnDist[k] = INF;
    for (size_t t = k + 1; t < n; ++t)
      if (active[t] && (nn[k] < 0 || closer(at(k, t), nnDist[k]))) {
        nn[k] = static_cast<int>(t);
        nnDist[k] = at(k, t);
      }
  };
  for (size_t r = 0; r < n; ++r) {
    for (size_t c = r + 1; c < n; ++c) {
      const float v = at(r, c);
      if (v < nnDist[r] || (v == nnDist[r] && (slotRank(c) < slotRank(nn[r]) ||
                                               (slotRank(c) == slotRank(nn[r]) && static_cast<int>(c) < nn[r])))) {
        nnDist[r] = v;
        nn[r] = static_cast<int>(c);
      }
    }
    if (!(nnDist[r] < INF)) rescan(r);
  }
  Result out;
  out.first.assign(n, 0);
  out.second.assign(n, 0);
  out.height.assign(n, 0);
  for (size_t s = 0; s + 1 < n; ++s) {
    long x = -1;
    for (size_t k = 0; k < n; ++k)
      if (active[k] && nn[k] >= 0 && (x < 0 || closer(nnDist[k], nnDist[x]))) x = static_cast<long>(k);
    const size_t i = std::min<size_t>(x, nn[x]), j = std::max<size_t>(x, nn[x]);
    const int a = label[i] > 0 ? label[i] : -static_cast<int>(i + 1);
    const int b = label[j] > 0 ? label[j] : -static_cast<int>(j + 1);
    out.first[s] = a < 0 && b < 0 ? a : std::min(a, b);
    out.second[s] = a < 0 && b < 0 ? b : std::max(a, b);
    out.height[s] = nnDist[x];
    label[i] = static_cast<int>(s + 1);
    active[j] = false;
    for (size_t k = 0; k < n; ++k)
      if (active[k] && k != i) at(i, k) = at(k, i) = lanceWilliams(m, at(i, k), at(j, k), at(i, j), w[i], w[j], w[k]);
    w[i] = w[i] + w[j];
    for (size_t k = 0; k < n; ++k) {
      if (!active[k]) continue;
      if (k == i || nn[k] == static_cast<int>(i) || nn[k] == static_cast<int>(j)) {
        rescan(k);
      } else if (m != "single" && k < i && closer(at(k, i), nnDist[k])) {
        nnDist[k] = at(k, i);
        nn[k] = static_cast<int>(i);
      }
    }
  }
  std::vector<int> pending{static_cast<int>(n) - 1};
  while (!pending.empty()) {
    const int v = pending.back();
    pending.pop_back();
    if (v < 0) {
      out.order.push_back(-v);
    } else {
      pending.push_back(out.second[v - 1]);
      pending.push_back(out.first[v - 1]);
    }
  }
  out.weight = w;
  out.diss.assign(packed.size(), 0);
  for (size_t r = 0; r < n; ++r)
    for (size_t s = r + 1; s < n; ++s) out.diss[packedIndex(r, s, n)] = at(r, s);
  return out;
}

Result cluster(std::vector<float> packed, size_t n, const char* method, std::vector<float> w) {
  Result out;
  out.first.assign(n, 0);
  out.second.assign(n, 0);
  out.order.assign(n, 0);
  out.height.assign(n, 0);
  vex::HVector<float> diss(packed.data(), packed.size(), vex::MEM_HOST);
  vex::HVector<int> first(out.first.data(), n, vex::MEM_HOST), second(out.second.data(), n, vex::MEM_HOST),
      order(out.order.data(), n, vex::MEM_HOST);
  vex::HVector<float> height(out.height.data(), n, vex::MEM_HOST), weight(w.data(), n, vex::MEM_HOST);
  vexhclust::VEXHclust<float> h(diss, n, method);
  h.find(first, second, order, height, weight);
  out.weight = w;
  out.diss = packed;
  return out;
}

// Bit for bit, but any NaN equals any NaN (which operand's NaN an operation
// passes on is the compiler's choice).
bool sameBits(const std::vector<float>& a, const std::vector<float>& b, size_t count) {
  for (size_t k = 0; k < count; ++k)
    if (!(std::isnan(a[k]) && std::isnan(b[k])) && std::memcmp(&a[k], &b[k], sizeof(float)) != 0) return false;
  return true;
}

void expectSame(const Result& got, const Result& want, size_t n, const std::string& what,
                const std::vector<float>& diss) {
  const size_t merges = n - 1;
  EXPECT_EQ(std::vector<int>(got.first.begin(), got.first.begin() + merges),
            std::vector<int>(want.first.begin(), want.first.begin() + merges))
      << what << ": first members";
  EXPECT_EQ(std::vector<int>(got.second.begin(), got.second.begin() + merges),
            std::vector<int>(want.second.begin(), want.second.begin() + merges))
      << what << ": second members";
  EXPECT_TRUE(sameBits(got.height, want.height, merges)) << what << ": heights";
  EXPECT_EQ(got.order, want.order) << what << ": order";
  EXPECT_TRUE(sameBits(got.weight, want.weight, n)) << what << ": weights";
  EXPECT_TRUE(sameBits(got.diss, diss, diss.size())) << what << ": dissimilarities";
}

struct Fixture {
  std::string name;
  size_t n;
  std::vector<float> diss, weight;
  // Whether single linkage can follow a minimum spanning tree, which leaves
  // the dissimilarities as they were.
  bool byTree;
};

// Random values; pairs of observations all at the same distance, the pairs
// far apart (equal values in a tree, each joining two other observations);
// chains of equal values;
// a few distinct values (ties everywhere); duplicate points on a small grid
// (zero distances and many equal ones); a size whose initial search takes
// several launches; coarse values (equal distances between growing clusters);
// NaN values; negative zeros; blocks of rows without usable values.
std::vector<Fixture> fixtures() {
  std::mt19937 rng(3);
  std::vector<Fixture> out;
  auto add = [&](const std::string& name, size_t n, bool byTree, auto value) {
    Fixture f{name, n, std::vector<float>(n * (n - 1) / 2), std::vector<float>(n), byTree};
    for (size_t r = 0; r < n; ++r)
      for (size_t s = r + 1; s < n; ++s) f.diss[packedIndex(r, s, n)] = value(r, s);
    for (float& w : f.weight) w = static_cast<float>(1 + rng() % 3);
    out.push_back(f);
  };
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  add("random", 150, true, [&](size_t, size_t) { return unit(rng); });
  std::vector<size_t> pairOf(140);
  for (size_t k = 0; k < pairOf.size(); ++k) pairOf[k] = k / 2;
  std::shuffle(pairOf.begin(), pairOf.end(), rng);
  add("equal pairs", 140, true, [&](size_t r, size_t s) { return pairOf[r] == pairOf[s] ? 0.5f : 1 + unit(rng); });
  // Triples at distances 1, 1 and 2: the equal values chain three clusters;
  // with the smallest observation in the middle, the list chooses by its
  // history.
  std::vector<size_t> order(150);
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<int> place(150);
  for (size_t t = 0; t < 50; ++t) {
    std::sort(order.begin() + 3 * t, order.begin() + 3 * t + 3);
    const size_t middle = 3 * t + rng() % 3;
    for (size_t k = 3 * t, end = 0; k < 3 * t + 3; ++k) place[order[k]] = k == middle ? 1 : 2 * end++;
  }
  auto triple = [&](size_t r) { return std::find(order.begin(), order.end(), r) - order.begin(); };
  add("equal chains", 150, true, [&](size_t r, size_t s) {
    return triple(r) / 3 == triple(s) / 3 ? static_cast<float>(std::abs(place[r] - place[s])) : 3 + unit(rng);
  });
  add("few values", 130, false, [&](size_t, size_t) { return static_cast<float>(1 + rng() % 5); });
  std::vector<int> px(120), py(120);
  for (size_t k = 0; k < px.size(); ++k) px[k] = rng() % 5, py[k] = rng() % 5;
  add("duplicate points", 120, false,
      [&](size_t r, size_t s) { return static_cast<float>(std::abs(px[r] - px[s]) + std::abs(py[r] - py[s])); });
  add("several launches", 1100, false, [&](size_t, size_t) { return static_cast<float>(1 + rng() % 40); });
  // Whole numbers up to 2000: few repeats in any one row, yet clusters often
  // meet two others at the same distance after long histories of merges.
  add("coarse values", 200, true, [&](size_t, size_t) { return static_cast<float>(1 + rng() % 2000); });
  // Values that the list orders by its own comparisons: NaN (never taken
  // while a number is there) and -0.
  add("missing values", 100, false, [&](size_t, size_t) {
    return rng() % 50 == 0 ? std::numeric_limits<float>::quiet_NaN() : unit(rng);
  });
  add("negative zeros", 100, false, [&](size_t, size_t) { return rng() % 300 == 0 ? -0.0f : unit(rng); });
  // More than one block of 256 observations whose smallest nearest distance
  // is kept: the first block's rows hold nothing but NaN, the rest few
  // numbers among infinities, so that blocks without a usable distance come
  // before the one that holds the closest pair.
  add("missing rows before infinite ones", 300, false, [&](size_t r, size_t) {
    return r < 256 ? std::numeric_limits<float>::quiet_NaN() : rng() % 4 == 0 ? static_cast<float>(1 + rng() % 3) : INF;
  });
  return out;
}

TEST(HclustMerges, EveryMethodMatchesTheStepByStepRules) {
  for (const Fixture& f : fixtures()) {
    for (const char* m : METHODS) {
      for (bool weighted : {false, true}) {
        if (weighted && f.n > 500) continue;
        const std::vector<float> w = weighted ? f.weight : std::vector<float>(f.n, 1.0f);
        const std::string what = f.name + ", " + m + (weighted ? ", weighted" : "");
        const Result want = reference(f.diss, f.n, m, w);
        const Result got = cluster(f.diss, f.n, m, w);
        expectSame(got, want, f.n, what, std::string(m) == "single" && f.byTree ? f.diss : want.diss);
      }
    }
  }
}

TEST(HclustMerges, TooManyObservationsAreRefusedBeforeAnyDataIsRead) {
  vex::HVector<float> none(vex::MEM_HOST);
  for (size_t n : {vexhclust::MAX_OBSERVATIONS + 1, size_t(1) << 31})
    EXPECT_EQ(vextest::messageOf([&] { vexhclust::VEXHclust<float> h(none, n, "average"); }),
              "Too many observations for clustering: " + std::to_string(n) + " (at most 1048576)");
}

TEST(HclustMerges, PollsForInterruptsAlongTheWay) {
  const size_t n = 3000;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> d(n * (n - 1) / 2);
  for (float& v : d) v = unit(rng);
  // Single linkage by the spanning tree, average by the neighbour list.
  for (const char* m : {"single", "average"}) {
    vextest::setInterrupted(true);
    EXPECT_EQ(vextest::messageOf([&] { cluster(d, n, m, std::vector<float>(n, 1.0f)); }), "Caught user interruption!")
        << m;
    vextest::setInterrupted(false);
    // Several polls, but not one per merge.
    const long before = vextest::interruptPolls();
    cluster(d, n, m, std::vector<float>(n, 1.0f));
    const long polls = vextest::interruptPolls() - before;
    EXPECT_GE(polls, 2) << m;
    EXPECT_LE(polls, static_cast<long>(n / 16)) << m;
  }
}

}  // namespace
