// Single linkage through a minimum spanning tree. Every merge of the
// neighbour-list algorithm joins two clusters at the smallest distance h
// between any two, and with single linkage any two clusters at that distance
// are in one chain of the tree's edges of weight h. The list merges the
// lowest representative that has a larger one at distance h with that one:
// when there is only one such each time, the merges follow from the tree's
// edges in ascending order of weight, however the list breaks other ties.
// When there are two, the list's choice depends on its history (and NaN or -0
// values on its comparisons): such inputs go the neighbour-list way. The tree
// is grown by Prim's algorithm, which reads every dissimilarity once and
// writes none.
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

// NaN or -0: values whose order the merge loop settles in ways a sorted list
// of weights cannot reproduce.
inline bool unordered(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return v != v || bits == 0x80000000u;
}

constexpr size_t PREFETCH_AHEAD = 32;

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

// Clusters in one chain of equal values, at most.
constexpr size_t MAX_CHAIN = 64;

// Rank of column c among equal minima of the initial search: the slot
// c mod 32 with its five bits read backwards (the search's reduction tree).
inline unsigned searchSlotRank(uint32_t c) {
  unsigned r = 0;
  for (unsigned b = 0; b < 5; ++b) r |= ((c >> b) & 1u) << (4 - b);
  return r;
}

// The neighbour that the list holds for observation x after `merges`, by
// replaying what it did on x's row: a scan after x's last merge (or the
// initial search when x never merged), and a scan whenever the neighbour it
// held was merged. The row, the distances from x's cluster (unchanged since
// its last merge) to every observation, takes one pass over the packed
// values, charged to `budget`. Clusters::NONE when the budget does not reach.
template <typename T>
uint32_t recordedNeighbour(uint32_t x, T const* d, size_t n, Clusters& clusters, const std::vector<Pair>& merges,
                           size_t& budget, InterruptPoll& poll) {
  const size_t packed = n * (n - 1) / 2;
  if (budget < packed) return Clusters::NONE;
  budget -= packed;
  long last = -1;
  for (size_t s = 0; s < merges.size(); ++s)
    if (merges[s].first == x) last = static_cast<long>(s);
  // Row r of the packed values holds d(r, c) for c > r: a member's row
  // lowers the distances to every c, another row gives the distance of r
  // to the members among its c.
  std::vector<T> inside(n, std::numeric_limits<T>::quiet_NaN());
  clusters.anyMember(x, [&](uint32_t m) {
    inside[m] = 0;
    return false;
  });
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
  // The clusters of the replay, each with the smallest distance of the row
  // to its members.
  Clusters replay(n);
  std::vector<T> nearest(row);
  auto join = [&](const Pair& p) {
    const T m = std::min(nearest[replay.root(p.first)], nearest[replay.root(p.second)]);
    replay.join(p.first, p.second);
    nearest[replay.root(p.first)] = m;
  };
  // A scan of x's row: the smallest distance to a cluster represented by a
  // larger observation, the lowest representative among equal ones.
  auto scan = [&]() {
    if (budget < n) return Clusters::NONE;
    budget -= n;
    poll.add(n);
    uint32_t best = Clusters::NONE;
    for (uint32_t t = x + 1; t < n; ++t)
      if (replay.representative(t) == t &&
          (best == Clusters::NONE || nearest[replay.root(t)] < nearest[replay.root(best)]))
        best = t;
    return best;
  };
  uint32_t held;
  if (last < 0) {
    // The initial search keeps, among equal minima, the column of the
    // smallest slot rank, then the smallest column; a row without a value
    // below +infinity is scanned on the host.
    held = Clusters::NONE;
    for (uint32_t t = x + 1; t < n; ++t)
      if (held == Clusters::NONE || row[t] < row[held] ||
          (row[t] == row[held] && searchSlotRank(t) < searchSlotRank(held)))
        held = t;
    if (held != Clusters::NONE && !(row[held] < std::numeric_limits<T>::infinity())) held = scan();
  } else {
    for (long s = 0; s <= last; ++s) join(merges[s]);
    held = scan();
  }
  for (size_t s = static_cast<size_t>(last + 1); s < merges.size() && held != Clusters::NONE; ++s) {
    join(merges[s]);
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
      partner = recordedNeighbour(x, d, n, clusters, merges, budget, poll);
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
  // The observations not yet in the tree, ascending, with their distance to
  // the tree and the tree observation at that distance.
  std::vector<uint32_t> rest(n - 1);
  std::iota(rest.begin(), rest.end(), 1u);
  std::vector<T> key(n - 1, std::numeric_limits<T>::infinity());
  std::vector<uint32_t> from(n - 1, 0);
  std::vector<Edge<T>> edges;
  edges.reserve(n - 1);
  bool usable = true;
  size_t u = 0;
  while (!rest.empty()) {
    const size_t m = rest.size();
    poll.add(m);
    auto relax = [&](size_t p, T v) {
      usable &= !unordered(v);
      if (v < key[p]) {
        key[p] = v;
        from[p] = static_cast<uint32_t>(u);
      }
    };
    // d(w, u) for w < u lies in column u, a cache line per w: fetch ahead.
    const size_t split = std::lower_bound(rest.begin(), rest.end(), static_cast<uint32_t>(u)) - rest.begin();
    for (size_t p = 0; p < split; ++p) {
      if (p + PREFETCH_AHEAD < split) __builtin_prefetch(d + rowStart(rest[p + PREFETCH_AHEAD], n) + u);
      relax(p, d[rowStart(rest[p], n) + u]);
    }
    T const* const row = d + rowStart(u, n);
    for (size_t p = split; p < m; ++p) relax(p, row[rest[p]]);
    if (!usable) return false;
    size_t best = 0;
    for (size_t p = 1; p < m; ++p)
      if (key[p] < key[best]) best = p;
    u = rest[best];
    edges.push_back(Edge<T>{key[best], from[best], static_cast<uint32_t>(u)});
    rest.erase(rest.begin() + best);
    key.erase(key.begin() + best);
    from.erase(from.begin() + best);
  }
  std::sort(edges.begin(), edges.end(), [](const Edge<T>& x, const Edge<T>& y) { return x.weight < y.weight; });
  // The merges in the list's order, found before anything is written.
  Clusters clusters(n);
  std::vector<Pair> merges, pairs;
  merges.reserve(n - 1);
  // Reading the values twice more than the tree did (or a few thousand rows
  // of a small matrix) still costs less than the neighbour-list way.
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
