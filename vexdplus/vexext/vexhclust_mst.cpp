// Single linkage through a minimum spanning tree. Every merge of the
// neighbour-list algorithm joins two clusters at the smallest distance h
// between any two, and with single linkage every pair of clusters at that
// distance is joined by an edge of weight h of any minimum spanning tree.
// So when the tree's edges of each weight join disjoint pairs of clusters,
// the list's merges are those edges in ascending order of weight, and among
// equal weights in ascending order of the pair's smaller representative (the
// observation the list visits first), however the list breaks other ties.
// Edges of one weight that chain clusters leave the order to the list's
// history (and NaN or -0 values to its comparisons): such inputs go the
// neighbour-list way. The tree is grown by Prim's algorithm, which reads every
// dissimilarity once and writes none.
#include "vexext/vexhclust.h"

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

// Packed position of d(k, s) for s > k is rowStart(k, n) + s (modulo 2^64).
inline size_t rowStart(size_t k, size_t n) { return k * n - k * (k + 1) / 2 - k - 1; }

// Union-find over observations; each root knows the smallest observation of
// its set, which is the set's representative in the merge loop.
class Clusters {
public:
  explicit Clusters(size_t n) : parent(n), smallest(n) {
    std::iota(parent.begin(), parent.end(), 0u);
    std::iota(smallest.begin(), smallest.end(), 0u);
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
  }

private:
  std::vector<uint32_t> parent, smallest;
};

}  // namespace

template <typename T>
bool VEXHclust<T>::spanningTreeMerges(int* first, int* second, T* height, T* weight, InterruptPoll& poll) const {
  T const* const d = diss.data;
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
  std::vector<uint32_t> seen(n, 0);  // the last group that met each cluster
  std::vector<std::pair<uint32_t, uint32_t>> merges;
  merges.reserve(n - 1);
  for (size_t g = 0; g < edges.size();) {
    // Edges of equal weight join pairs of the current clusters. When no
    // cluster is in two of those pairs, the list merges them one after
    // another, by the smaller representative of each pair; otherwise the
    // order depends on its history.
    const size_t begin = merges.size();
    size_t end = g;
    for (; end < edges.size() && !(edges[g].weight < edges[end].weight); ++end) {
      const uint32_t ra = clusters.representative(edges[end].a), rb = clusters.representative(edges[end].b);
      if (seen[ra] == g + 1 || seen[rb] == g + 1) return false;
      seen[ra] = seen[rb] = static_cast<uint32_t>(g + 1);
      merges.emplace_back(std::min(ra, rb), std::max(ra, rb));
    }
    std::sort(merges.begin() + begin, merges.end());
    for (size_t s = begin; s < merges.size(); ++s) clusters.join(merges[s].first, merges[s].second);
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
