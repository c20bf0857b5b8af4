// Single linkage through a minimum spanning tree. Every merge of the
// neighbour-list algorithm joins two clusters at the smallest distance h
// between any two, and with single linkage any two clusters at that distance
// are in one chain of the tree's edges of weight h. The list merges the
// lowest representative that has a larger one at distance h with that one:
// when there is only one such each time, the merges follow from the tree's
// edges in ascending order of weight, however the list breaks other ties.
// When there are two, the list's choice depends on its history, which is
// replayed for that observation. NaN or -0 values, whose order the list
// settles by its own comparisons, go the neighbour-list way, and so do inputs
// whose replays would cost more than the list itself. The tree is grown by
// Boruvka's algorithm, in passes that stream through the dissimilarities and
// write none.
#include "vexext/vexhclust.h"
#include "vexext/vexhclust_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace vexhclust {

namespace {

template <typename T>
struct Edge {
  T weight;
  uint32_t a, b;
};

// Union-find over observations; each root knows the smallest observation of
// its set, which is the set's representative in the merge loop, and the list
// of its members.
class Clusters {
public:
  static constexpr uint32_t NONE = ~0u;

  explicit Clusters(size_t n) : parent(n), smallest(n), next(n, NONE), last(n) {
    std::iota(parent.begin(), parent.end(), 0u);
    std::iota(smallest.begin(), smallest.end(), 0u);
    std::iota(last.begin(), last.end(), 0u);
  }
  uint32_t root(uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  uint32_t representative(uint32_t x) { return smallest[root(x)]; }
  void join(uint32_t a, uint32_t b) {
    a = root(a);
    b = root(b);
    parent[b] = a;
    smallest[a] = std::min(smallest[a], smallest[b]);
    next[last[a]] = b;
    last[a] = last[b];
  }
  // Calls f(member) for every member of x's set; stops when f returns true.
  template <typename F>
  bool anyMember(uint32_t x, F f) {
    for (uint32_t m = root(x); m != NONE; m = next[m])
      if (f(m)) return true;
    return false;
  }

private:
  std::vector<uint32_t> parent, smallest, next, last;
};

using Pair = std::pair<uint32_t, uint32_t>;

// NaN or -0 among the values of a row: values whose order the merge loop
// settles in ways a sorted list of weights cannot reproduce.
__attribute__((target_clones("avx2", "default"))) bool unorderedIn(const float* v, size_t from, size_t to) {
  RowMask found = RowMask{} == 1;
  size_t t = from;
  for (; t + ROW_LANES <= to; t += ROW_LANES) {
    RowMask bits;
    loadLanes(bits, v + t);
    found |= (bits == static_cast<int32_t>(0x80000000u)) | ((bits & 0x7fffffff) > 0x7f800000);
  }
  bool any = false;
  for (size_t l = 0; l < ROW_LANES; ++l) any |= found[l] != 0;
  for (; t < to; ++t) any |= v[t] != v[t] || (v[t] == 0 && std::signbit(v[t]));
  return any;
}

// Row r's share of a pass, over the observations s in [from, to) whose
// component is not r's (c): the nearest of them to r, the lowest s among
// equal values, into best and bestAt (untouched when there is none); and,
// for each s, r as its nearest observation from the left when d(r, s) is
// below what s holds (near[s] NaN for none yet; the first r on equal
// values). A NaN best takes any value: !(x >= NaN).
__attribute__((target_clones("avx2", "default"))) void nearestOtherRun(const float* v, const uint32_t* comp, uint32_t c,
                                                                       uint32_t r, float* near, uint32_t* nearAt,
                                                                       size_t from, size_t to, float& best,
                                                                       uint32_t& bestAt) {
  const float none = std::numeric_limits<float>::quiet_NaN();
  RowLanes m = RowLanes{} + none;
  RowMask at = RowMask{};
  RowMask index = RowMask{0, 1, 2, 3, 4, 5, 6, 7} + static_cast<int32_t>(from);
  const RowMask own = RowMask{} + static_cast<int32_t>(c), row = RowMask{} + static_cast<int32_t>(r);
  size_t t = from;
  for (; t + ROW_LANES <= to; t += ROW_LANES, index += static_cast<int32_t>(ROW_LANES)) {
    RowLanes x, held;
    RowMask group, heldAt;
    loadLanes(x, v + t);
    loadLanes(held, near + t);
    loadLanes(group, comp + t);
    loadLanes(heldAt, nearAt + t);
    const RowMask other = group != own;
    const RowMask lower = other & ~(x >= m), below = other & ~(x >= held);
    m = lower ? x : m;
    at = lower ? index : at;
    const RowLanes nearer = below ? x : held;
    const RowMask nearerAt = below ? row : heldAt;
    storeLanes(near + t, nearer);
    storeLanes(nearAt + t, nearerAt);
  }
  for (size_t l = 0; l < ROW_LANES; ++l)
    if (m[l] == m[l] && (!(m[l] >= best) || (m[l] == best && static_cast<uint32_t>(at[l]) < bestAt)))
      best = m[l], bestAt = static_cast<uint32_t>(at[l]);
  for (; t < to; ++t) {
    if (comp[t] == c) continue;
    if (!(v[t] >= best)) best = v[t], bestAt = static_cast<uint32_t>(t);
    if (!(v[t] >= near[t])) near[t] = v[t], nearAt[t] = r;
  }
}

// Edge e is lighter than f: by weight, then by the smaller observation, then
// by the larger one, a strict order even among equal weights.
template <typename T>
inline bool lighter(const Edge<T>& e, const Edge<T>& f) {
  return e.weight < f.weight || (e.weight == f.weight && (e.a < f.a || (e.a == f.a && e.b < f.b)));
}

// A minimum spanning tree by Boruvka's algorithm: each pass finds, for every
// component of the tree so far, its lightest edge to another component, and
// adds those edges. A pass reads the packed values row by row, in the order
// they lie, so the memory streams (a tree grown one observation at a time
// reads a column of the packed values per observation, a cache line and
// often a page per value); each pass at least halves the number of
// components. The strict order of `lighter` keeps the added edges free of
// cycles. false, with the edges unfinished, when the values hold NaN or -0.
bool spanningTree(const float* d, size_t n, std::vector<Edge<float>>& edges, InterruptPoll& poll) {
  using T = float;
  constexpr uint32_t NONE = Clusters::NONE;
  Clusters parts(n);
  std::vector<uint32_t> comp(n), nearAt(n), rowAt(n), root(n);
  std::iota(comp.begin(), comp.end(), 0u);
  std::vector<T> near(n), rowBest(n);
  std::vector<Edge<T>> lightest;
  edges.reserve(n - 1);
  for (size_t components = n, pass = 0; components > 1; ++pass) {
    std::fill(near.begin(), near.end(), std::numeric_limits<T>::quiet_NaN());
    std::fill(nearAt.begin(), nearAt.end(), NONE);
    std::fill(rowBest.begin(), rowBest.end(), std::numeric_limits<T>::quiet_NaN());
    std::fill(rowAt.begin(), rowAt.end(), NONE);
    for (size_t r = 0; r + 1 < n; ++r) {
      poll.add(n - r);
      T const* const v = d + rowStart(r, n);
      if (pass == 0 && unorderedIn(v, r + 1, n)) return false;
      nearestOtherRun(v, comp.data(), comp[r], static_cast<uint32_t>(r), near.data(), nearAt.data(), r + 1, n,
                      rowBest[r], rowAt[r]);
    }
    lightest.assign(components, Edge<T>{T(0), NONE, NONE});
    auto offer = [&](const Edge<T>& e, uint32_t c) {
      if (lightest[c].a == NONE || lighter(e, lightest[c])) lightest[c] = e;
    };
    for (uint32_t x = 0; x < n; ++x) {
      if (nearAt[x] != NONE) offer(Edge<T>{near[x], nearAt[x], x}, comp[x]);
      if (rowAt[x] != NONE) offer(Edge<T>{rowBest[x], x, rowAt[x]}, comp[x]);
    }
    for (const Edge<T>& e : lightest)
      if (parts.root(e.a) != parts.root(e.b)) {
        parts.join(e.a, e.b);
        edges.push_back(e);
      }
    // Components numbered again from 0, by their roots.
    std::fill(root.begin(), root.end(), NONE);
    components = 0;
    for (uint32_t x = 0; x < n; ++x) {
      uint32_t& id = root[parts.root(x)];
      if (id == NONE) id = static_cast<uint32_t>(components++);
      comp[x] = id;
    }
  }
  return true;
}

// Clusters in one chain of equal values, at most.
constexpr size_t MAX_CHAIN = 64;

// Rank of column c among equal minima of the initial search: the slot
// c mod 32 with its five bits read backwards (the search's reduction tree).
inline unsigned searchSlotRank(uint32_t c) {
  unsigned r = 0;
  for (unsigned b = 0; b < 5; ++b) r |= ((c >> b) & 1u) << (4 - b);
  return r;
}

// Values of the packed matrix that fit one cache line: reading values one by
// one, far apart, costs about as much as reading this many in a row.
constexpr size_t LINE_VALUES = 16;

// The neighbour that the list holds for observation x after `merges`, when
// x's cluster is at distance h from the clusters of `partners` (larger
// representatives) and from none closer. While x's cluster does not change,
// its smallest distance to the rest stays h whatever the other clusters do:
// every scan of x's row finds h, at the clusters that hold a witness (an
// observation at distance h from x's cluster; all lie in the partners'
// clusters), and keeps the lowest representative among them. The list scans
// the row after x's last merge (or holds what the initial search found when
// x never merged) and again whenever the neighbour it held was merged: the
// replay follows the representatives of the witnesses through the merges.
// The witnesses are found value by value between the two sets of members,
// or, when they are large, in one pass over the packed values; either is
// charged to `budget`. Clusters::NONE when the budget does not reach.
template <typename T>
uint32_t recordedNeighbour(uint32_t x, T h, const std::vector<uint32_t>& partners, T const* d, size_t n,
                           Clusters& clusters, const std::vector<Pair>& merges, size_t& budget, InterruptPoll& poll) {
  std::vector<uint32_t> own, near;
  clusters.anyMember(x, [&](uint32_t m) {
    own.push_back(m);
    return false;
  });
  for (uint32_t p : partners)
    clusters.anyMember(p, [&](uint32_t m) {
      near.push_back(m);
      return false;
    });
  const size_t packed = n * (n - 1) / 2;
  const size_t oneByOne = own.size() * near.size() * LINE_VALUES;
  std::vector<uint32_t> witnesses;
  if (oneByOne <= packed) {
    if (budget < oneByOne) return Clusters::NONE;
    budget -= oneByOne;
    poll.add(oneByOne);
    for (uint32_t y : near)
      for (uint32_t m : own)
        if (d[packedIndex(std::min(m, y), std::max(m, y), n)] == h) {
          witnesses.push_back(y);
          break;
        }
  } else {
    if (budget < packed) return Clusters::NONE;
    budget -= packed;
    // Row r of the packed values holds d(r, c) for c > r: a member's row
    // lowers the distances to every c, another row gives the distance of r
    // to the members among its c.
    std::vector<T> inside(n, std::numeric_limits<T>::quiet_NaN());
    for (uint32_t m : own) inside[m] = 0;
    std::vector<T> row(n, std::numeric_limits<T>::infinity());
    for (size_t r = 0; r + 1 < n; ++r) {
      poll.add(n - r);
      T const* const v = d + rowStart(r, n);
      if (inside[r] == 0) {
        lowerTo(row.data(), v, r + 1, n);
      } else {
        T const m = smallestActive(v, inside.data(), r + 1, n);
        row[r] = m < row[r] ? m : row[r];
      }
    }
    for (uint32_t y : near)
      if (row[y] == h) witnesses.push_back(y);
  }
  // The replay joins up to n - 1 clusters.
  if (witnesses.empty() || budget < n) return Clusters::NONE;
  budget -= n;
  poll.add(n);
  long last = -1;
  for (size_t s = 0; s < merges.size(); ++s)
    if (merges[s].first == x) last = static_cast<long>(s);
  Clusters replay(n);
  auto scan = [&]() {
    uint32_t best = Clusters::NONE;
    for (uint32_t y : witnesses) best = std::min(best, replay.representative(y));
    return best;
  };
  uint32_t held;
  if (last < 0) {
    // The initial search keeps, among equal minima, the column of the
    // smallest slot rank, then the smallest column; a row without a value
    // below +infinity is scanned on the host.
    held = witnesses.front();
    for (uint32_t y : witnesses)
      if (h < std::numeric_limits<T>::infinity() ? searchSlotRank(y) < searchSlotRank(held) ||
                                                       (searchSlotRank(y) == searchSlotRank(held) && y < held)
                                                 : y < held)
        held = y;
  } else {
    for (long s = 0; s <= last; ++s) replay.join(merges[s].first, merges[s].second);
    held = scan();
  }
  for (size_t s = static_cast<size_t>(last + 1); s < merges.size(); ++s) {
    replay.join(merges[s].first, merges[s].second);
    if (merges[s].first == held || merges[s].second == held) held = scan();
  }
  return held;
}

// The merges at height h, in the list's order, appended to `merges`. The
// tree's edges of weight h join pairs of the current clusters, given by
// their representatives; the pairs of clusters at distance h are those and,
// where edges chain three or more clusters, any two of those at distance h
// (each such pair is in one chain). The list merges the lowest
// representative that has a larger one at distance h with that one; when
// there are two such, its choice depends on its history, and false is
// returned. `budget` bounds the values read to find pairs at distance h and
// the work of the steps.
template <typename T>
bool mergesAtHeight(std::vector<Pair> pairs, T h, T const* d, size_t n, Clusters& clusters, std::vector<Pair>& merges,
                    size_t& budget, InterruptPoll& poll) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint32_t> reps;
  for (const Pair& p : pairs) reps.insert(reps.end(), {p.first, p.second});
  std::sort(reps.begin(), reps.end());
  if (std::adjacent_find(reps.begin(), reps.end()) == reps.end()) {
    // No chain: one merge per edge, in the order of the pairs.
    for (const Pair& p : pairs) {
      merges.push_back(p);
      clusters.join(p.first, p.second);
    }
    return true;
  }
  // The clusters each chain holds, then the pairs at distance h among them
  // that are no edge.
  reps.erase(std::unique(reps.begin(), reps.end()), reps.end());
  auto at = [&](uint32_t r) { return std::lower_bound(reps.begin(), reps.end(), r) - reps.begin(); };
  std::vector<size_t> chain(reps.size());
  std::iota(chain.begin(), chain.end(), size_t(0));
  auto top = [&](size_t c) {
    while (chain[c] != c) c = chain[c] = chain[chain[c]];
    return c;
  };
  for (const Pair& p : pairs) chain[top(at(p.first))] = top(at(p.second));
  std::vector<std::vector<uint32_t>> chains(reps.size());
  for (size_t a = 0; a < reps.size(); ++a) chains[top(a)].push_back(reps[a]);
  const std::vector<Pair> edges(pairs);
  for (const std::vector<uint32_t>& held : chains) {
    if (held.size() < 3) continue;
    // Long chains of equal values (duplicate points, lattices) leave the list
    // a choice at almost every step.
    if (held.size() > MAX_CHAIN) return false;
    for (size_t a = 0; a < held.size(); ++a)
      for (size_t b = a + 1; b < held.size(); ++b) {
        if (budget == 0) return false;
        --budget;
        const Pair p(held[a], held[b]);
        if (std::binary_search(edges.begin(), edges.end(), p)) continue;
        const bool atH = clusters.anyMember(p.first, [&](uint32_t x) {
          const size_t before = budget;
          const bool found = clusters.anyMember(p.second, [&](uint32_t y) {
            if (budget == 0) return true;
            --budget;
            return d[packedIndex(std::min(x, y), std::max(x, y), n)] == h;
          });
          poll.add(before - budget + 1);
          return found;
        });
        if (budget == 0) return false;
        if (atH) pairs.push_back(p);
      }
  }
  while (!pairs.empty()) {
    // Each step costs a pass over the pairs left.
    if (budget < pairs.size()) return false;
    budget -= pairs.size();
    poll.add(pairs.size());
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    const auto [x, t] = pairs.front();
    uint32_t partner = t;
    if (pairs.size() > 1 && pairs[1].first == x) {
      // Two or more at distance h: the one the list holds.
      std::vector<uint32_t> partners;
      for (size_t k = 0; k < pairs.size() && pairs[k].first == x; ++k) partners.push_back(pairs[k].second);
      partner = recordedNeighbour(x, h, partners, d, n, clusters, merges, budget, poll);
      if (!std::binary_search(pairs.begin(), pairs.end(), Pair(x, partner))) return false;
    }
    merges.emplace_back(x, partner);
    clusters.join(x, partner);
    // The merged cluster, represented by x, is at distance h from every
    // cluster that either part was.
    std::vector<Pair> left;
    for (const Pair& p : pairs) {
      const uint32_t a = p.first == partner ? x : p.first, b = p.second == partner ? x : p.second;
      if (a != b) left.emplace_back(std::min(a, b), std::max(a, b));
    }
    pairs.swap(left);
  }
  return true;
}

}  // namespace

template <typename T>
bool VEXHclust<T>::spanningTreeMerges(int* first, int* second, T* height, T* weight, InterruptPoll& poll) const {
  T const* const d = diss.data;
  // Values with many repeats (counts, rounded data) leave the list many
  // choices among equal candidates, and the tree would be grown in vain:
  // judged by the first row.
  std::vector<T> sample(d, d + (n - 1));
  std::sort(sample.begin(), sample.end());
  size_t repeats = 0;
  for (size_t t = 1; t < sample.size(); ++t) repeats += sample[t] == sample[t - 1];
  if (8 * repeats > n) return false;
  std::vector<Edge<T>> edges;
  if (!spanningTree(d, n, edges, poll)) return false;
  std::sort(edges.begin(), edges.end(), [](const Edge<T>& x, const Edge<T>& y) { return x.weight < y.weight; });
  // The merges in the list's order, found before anything is written.
  Clusters clusters(n);
  std::vector<Pair> merges, pairs;
  merges.reserve(n - 1);
  // Reading the values twice more (or a few thousand rows of a small matrix)
  // still costs less than the neighbour-list way.
  size_t budget = 2 * diss.length() + (size_t(1) << 20);
  for (size_t g = 0; g < edges.size();) {
    size_t end = g;
    pairs.clear();
    for (; end < edges.size() && !(edges[g].weight < edges[end].weight); ++end) {
      const uint32_t ra = clusters.representative(edges[end].a), rb = clusters.representative(edges[end].b);
      pairs.emplace_back(std::min(ra, rb), std::max(ra, rb));
    }
    if (!mergesAtHeight(pairs, edges[g].weight, d, n, clusters, merges, budget, poll)) return false;
    g = end;
  }
  std::vector<int> label(n, 0);
  for (size_t s = 0; s < merges.size(); ++s) {
    const auto [i, j] = merges[s];
    recordMerge(s, i, j, edges[s].weight, label.data(), first, second, height);
    weight[i] = weight[i] + weight[j];
  }
  return true;
}

template bool VEXHclust<float>::spanningTreeMerges(int*, int*, float*, float*, InterruptPoll&) const;

}  // namespace vexhclust
