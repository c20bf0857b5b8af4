// Kendall's counts by sorting, on the host: the order of each first
// variable, then for each pair of variables the inversions of the second in
// that order (vexcorsort.h), side by side on the kernel workers.
#include "vexext/vexcorsort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "inc/vexexcept.h"
#include "inc/vextasks.h"

namespace vexcor {

namespace {

// Items (key << 32 | observation) from which a radix sort of the keys beats
// a comparison sort; digits of the keys it sorts by.
constexpr uint64_t RADIX_ITEMS = 4096;
constexpr unsigned DIGIT_BITS = 11;
constexpr unsigned DIGITS = 3;
constexpr uint64_t BUCKETS = uint64_t(1) << DIGIT_BITS;

unsigned digitOf(uint64_t item, unsigned d) { return unsigned(item >> (32 + d * DIGIT_BITS)) & (BUCKETS - 1); }

// Sorts n items in ascending order (the observations in their low words are
// distinct, so sorting by the keys alone, stably, gives the same order);
// tmp holds n items of work.
void sortItems(uint64_t* items, uint64_t* tmp, uint64_t n) {
  if (n < RADIX_ITEMS) {
    std::sort(items, items + n);
    return;
  }
  std::vector<uint64_t> counts(DIGITS * BUCKETS, 0);
  for (uint64_t t = 0; t < n; ++t)
    for (unsigned d = 0; d < DIGITS; ++d) ++counts[d * BUCKETS + digitOf(items[t], d)];
  uint64_t* src = items;
  uint64_t* dst = tmp;
  for (unsigned d = 0; d < DIGITS; ++d) {
    uint64_t* start = &counts[d * BUCKETS];
    // All keys share this digit: the pass would keep the order.
    if (start[digitOf(src[0], d)] == n) continue;
    uint64_t sum = 0;
    for (uint64_t b = 0; b < BUCKETS; ++b) sum += std::exchange(start[b], sum);
    for (uint64_t t = 0; t < n; ++t) dst[start[digitOf(src[t], d)]++] = src[t];
    std::swap(src, dst);
  }
  if (src != items) std::copy(src, src + n, items);
}

// Values sorted together before merging.
constexpr uint64_t LEAF_VALUES = 16;

// Sorts v[0 ... n) by insertion; returns its inversions.
uint64_t insertionSort(uint32_t* v, uint64_t n) {
  uint64_t inversions = 0;
  for (uint64_t k = 1; k < n; ++k) {
    const uint32_t x = v[k];
    uint64_t p = k;
    for (; p > 0 && v[p - 1] > x; --p) v[p] = v[p - 1];
    v[p] = x;
    inversions += k - p;
  }
  return inversions;
}

// Keys up to which a comparison sort beats a radix sort of bytes.
constexpr uint64_t RADIX_KEYS = 128;

// Sorts n keys ascending; tmp holds n words of work. Runs of equal values
// of a variable, the short ones aside: a comparison sort for the shorter,
// bytes for the long (counts on the stack; whole numbers, whose keys share
// most bytes, take few passes).
void sortKeys(uint32_t* v, uint32_t* tmp, uint64_t n) {
  if (n < RADIX_KEYS) {
    std::sort(v, v + n);
    return;
  }
  uint32_t counts[4][256] = {};
  for (uint64_t t = 0; t < n; ++t)
    for (unsigned d = 0; d < 4; ++d) ++counts[d][(v[t] >> (8 * d)) & 255];
  uint32_t* src = v;
  uint32_t* dst = tmp;
  for (unsigned d = 0; d < 4; ++d) {
    uint32_t* start = counts[d];
    if (start[(src[0] >> (8 * d)) & 255] == n) continue;
    uint32_t sum = 0;
    for (unsigned b = 0; b < 256; ++b) sum += std::exchange(start[b], sum);
    for (uint64_t t = 0; t < n; ++t) dst[start[(src[t] >> (8 * d)) & 255]++] = src[t];
    std::swap(src, dst);
  }
  if (src != v) std::copy(src, src + n, v);
}

// Of the first d outputs of the merge of sorted a (na values) and b (nb),
// which takes a's value first of two equal ones: how many come from a.
uint64_t coRank(const uint32_t* a, uint64_t na, const uint32_t* b, uint64_t nb, uint64_t d) {
  uint64_t lo = d > nb ? d - nb : 0, hi = std::min(d, na);
  while (lo < hi) {
    const uint64_t i = lo + (hi - lo) / 2;
    if (a[i] <= b[d - i - 1])
      lo = i + 1;
    else
      hi = i;
  }
  return lo;
}

// A stretch of the outputs of a merge of a and b: the next values it takes
// from each, where its values of each end, and where it writes.
struct Stretch {
  uint64_t i, j, iEnd, jEnd;
  uint32_t* out;
};

// Takes the smaller of the next two values, a's of two equal ones, without
// branches (which side a step takes is unpredictable). Returns the
// inversions across a and b that the step settles: a value taken from b is
// smaller than every value of a not yet taken.
inline uint64_t mergeStep(const uint32_t* a, uint64_t na, const uint32_t* b, Stretch& s) {
  const bool fromB = b[s.j] < a[s.i];
  *s.out++ = fromB ? b[s.j] : a[s.i];
  const uint64_t inversions = fromB ? na - s.i : 0;
  s.j += fromB;
  s.i += !fromB;
  return inversions;
}

// The rest of a stretch.
uint64_t finishStretch(const uint32_t* a, uint64_t na, const uint32_t* b, Stretch& s) {
  uint64_t inversions = 0;
  while (s.i < s.iEnd && s.j < s.jEnd) inversions += mergeStep(a, na, b, s);
  while (s.i < s.iEnd) *s.out++ = a[s.i++];
  for (; s.j < s.jEnd; ++s.j) {
    *s.out++ = b[s.j];
    inversions += na - s.i;
  }
  return inversions;
}

// Stretches that a merge takes side by side: each step of one waits for
// its last comparison, so one merge at a time would leave the processor
// idle; and the outputs from which a merge is split into them.
constexpr unsigned CHAINS = 4;  // as many as the loop below takes
constexpr uint64_t CHAIN_OUTPUTS = 64;

// Outputs d0 ... d1 - 1 of that merge, into out[d0 ... d1); returns the
// inversions across a and b that they settle.
uint64_t mergeOutputs(const uint32_t* a, uint64_t na, const uint32_t* b, uint64_t nb, uint64_t d0, uint64_t d1,
                      uint32_t* out) {
  const unsigned chains = d1 - d0 < CHAINS * CHAIN_OUTPUTS ? 1 : CHAINS;
  Stretch s[CHAINS];
  uint64_t i = coRank(a, na, b, nb, d0);
  for (unsigned c = 0; c < chains; ++c) {
    const uint64_t start = d0 + (d1 - d0) * c / chains, end = d0 + (d1 - d0) * (c + 1) / chains;
    const uint64_t iEnd = coRank(a, na, b, nb, end);
    s[c] = {i, start - i, iEnd, end - iEnd, out + start};
    i = iEnd;
  }
  uint64_t inversions = 0;
  if (chains > 1)
    // Steps that no stretch can run out of either side in.
    for (;;) {
      uint64_t safe = UINT64_MAX;
      for (unsigned c = 0; c < chains; ++c) safe = std::min({safe, s[c].iEnd - s[c].i, s[c].jEnd - s[c].j});
      if (safe == 0) break;
      // In locals, so that the stretches stay in registers.
      Stretch s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
      for (uint64_t k = 0; k < safe; ++k)
        inversions += mergeStep(a, na, b, s0) + mergeStep(a, na, b, s1) + mergeStep(a, na, b, s2) +
                      mergeStep(a, na, b, s3);
      s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
    }
  for (unsigned c = 0; c < chains; ++c) inversions += finishStretch(a, na, b, s[c]);
  return inversions;
}

// Four values, compared as signed integers: keys and ranks with their top
// bit turned over keep their unsigned order.
typedef int32_t KeyLanes __attribute__((vector_size(4 * sizeof(int32_t))));
constexpr uint32_t TOP_BIT = 0x80000000u;

// Sorts LEAF_VALUES values v[0 ...) into out; returns their inversions.
// Each value's place is the count of the values below it and of the equal
// ones before it, every pair compared without a branch (insertion
// mispredicts about one branch per value): value j against four values i
// at a time, j's loop unrolled so that which i lie before j is known.
// Values already in order (runs of ties sorted by the second variable) are
// only copied.
uint64_t sortLeaf(const uint32_t* v, uint32_t* out) {
  uint32_t descents = 0;
  for (unsigned k = 1; k < LEAF_VALUES; ++k) descents |= v[k - 1] > v[k];
  if (descents == 0) {
    std::memcpy(out, v, LEAF_VALUES * sizeof *v);
    return 0;
  }
  constexpr unsigned QUADS = LEAF_VALUES / 4;
  KeyLanes w[QUADS], place[QUADS], after[QUADS];
  for (unsigned q = 0; q < QUADS; ++q) {
    std::memcpy(&w[q], v + 4 * q, sizeof w[q]);
    w[q] ^= int32_t(TOP_BIT);
    place[q] = after[q] = KeyLanes{};
  }
#pragma GCC unroll 16
  for (unsigned j = 0; j < LEAF_VALUES; ++j) {
    const KeyLanes x = KeyLanes{} + int32_t(v[j] ^ TOP_BIT);
#pragma GCC unroll 4
    for (unsigned q = 0; q < QUADS; ++q) {
      const KeyLanes i = KeyLanes{0, 1, 2, 3} + int32_t(4 * q);
      const KeyLanes at = KeyLanes{} + int32_t(j);
      // Comparisons give -1 where they hold.
      const KeyLanes less = x < w[q];
      place[q] -= less | ((x == w[q]) & (at < i));
      after[q] -= less & (at > i);
    }
  }
  uint32_t inversions = 0;
  for (unsigned q = 0; q < QUADS; ++q)
    for (unsigned l = 0; l < 4; ++l) {
      out[place[q][l]] = v[4 * q + l];
      inversions += after[q][l];
    }
  return inversions;
}

// Bottom-up merge sort of v[0 ... n) on one thread; returns the inversions.
uint64_t sortRange(uint32_t* v, uint32_t* tmp, uint64_t n) {
  // Each level of merges moves the values to the other buffer: the leaves
  // go where the last level then ends in v.
  bool inTmp = false;
  for (uint64_t w = LEAF_VALUES; w < n; w *= 2) inTmp = !inTmp;
  uint32_t* src = inTmp ? tmp : v;
  uint32_t* dst = inTmp ? v : tmp;
  uint64_t inversions = 0, lo = 0;
  uint32_t leaf[LEAF_VALUES];
  for (; lo + LEAF_VALUES <= n; lo += LEAF_VALUES) {
    inversions += sortLeaf(v + lo, inTmp ? src + lo : leaf);
    if (!inTmp) std::memcpy(v + lo, leaf, sizeof leaf);
  }
  if (inTmp) std::copy(v + lo, v + n, src + lo);
  inversions += insertionSort(src + lo, n - lo);
  for (uint64_t w = LEAF_VALUES; w < n; w *= 2, std::swap(src, dst))
    for (uint64_t lo = 0; lo < n; lo += 2 * w) {
      const uint64_t mid = std::min(lo + w, n), hi = std::min(lo + 2 * w, n);
      inversions += mergeOutputs(src + lo, mid - lo, src + mid, hi - mid, 0, hi - lo, dst + lo);
    }
  return inversions;
}

// Values from which a sort is split into tasks.
constexpr uint64_t SPLIT_VALUES = 16384;

// One task of a level of merges: outputs d0 ... d1 of the merge of the runs
// lo ... mid - 1 and mid ... hi - 1.
struct MergePiece {
  uint64_t lo, mid, hi, d0, d1;
};

// Values up to which their inversions are counted by comparing every pair,
// without branches: quicker than sorting so few.
constexpr uint64_t DIRECT_VALUES = 32;

// The inversions of v[0 ... n), n at most 4 QUADS; with `equal`, the
// pairs of equal values. v is read in fours, up to 4 QUADS words (what lies
// past n only meets values after it, which no pair counts): each value j
// against the values i before it, four at a time.
template <unsigned QUADS>
uint64_t directQuads(const uint32_t* v, uint64_t n, uint64_t* equal) {
  KeyLanes w[QUADS], inversions[QUADS] = {}, same[QUADS] = {};
  for (unsigned q = 0; q < QUADS; ++q) {
    std::memcpy(&w[q], v + 4 * q, sizeof w[q]);
    w[q] ^= int32_t(TOP_BIT);
  }
  for (uint64_t j = 1; j < n; ++j) {
    const KeyLanes x = KeyLanes{} + int32_t(v[j] ^ TOP_BIT);
    const KeyLanes at = KeyLanes{} + int32_t(j);
#pragma GCC unroll 8
    for (unsigned q = 0; q < QUADS; ++q) {
      const KeyLanes before = KeyLanes{0, 1, 2, 3} + int32_t(4 * q) < at;
      inversions[q] -= (x < w[q]) & before;
      same[q] -= (x == w[q]) & before;
    }
  }
  KeyLanes sum = {}, sameSum = {};
  for (unsigned q = 0; q < QUADS; ++q) sum += inversions[q], sameSum += same[q];
  if (equal != nullptr) *equal = uint64_t(sameSum[0]) + sameSum[1] + sameSum[2] + sameSum[3];
  return uint64_t(sum[0]) + sum[1] + sum[2] + sum[3];
}

// The inversions of v[0 ... n), n at most DIRECT_VALUES, read up to the
// next multiple of four; with `equal`, the pairs of equal values.
uint64_t directInversions(const uint32_t* v, uint64_t n, uint64_t* equal) {
  static_assert(DIRECT_VALUES == 32, "one count for each number of fours");
  switch ((n + 3) / 4) {
    case 0:
    case 1: return directQuads<1>(v, n, equal);
    case 2: return directQuads<2>(v, n, equal);
    case 3: return directQuads<3>(v, n, equal);
    case 4: return directQuads<4>(v, n, equal);
    case 5: return directQuads<5>(v, n, equal);
    case 6: return directQuads<6>(v, n, equal);
    case 7: return directQuads<7>(v, n, equal);
    default: return directQuads<8>(v, n, equal);
  }
}

// Number of pairs of observations tied in a sorted array of keys, and the
// tie sums of its groups. The k-th value of a group (from 0) makes k more
// pairs, and a group of t values adds up to t(t-1)/2 pairs and to
// t(t-1)(t-2)/3 in k(k-1): no branch on where the groups end.
uint64_t tiedPairs(const uint32_t* sorted, uint64_t n, CntAggregate* stats) {
  uint64_t pairs = 0, k = 0;
  unsigned __int128 triples = 0;
  for (uint64_t a = 1; a < n; ++a) {
    k = (k + 1) * (sorted[a] == sorted[a - 1]);
    pairs += k;
    if (stats != nullptr) triples += k * (k - 1);
  }
  if (stats != nullptr) {
    stats->tiePairs += 2 * pairs;
    stats->tieTriples += 3 * triples;
  }
  return pairs;
}

}  // namespace

uint64_t orderColumn(const float* values, uint64_t n, OrderedColumn* column, uint32_t* rank, bool& tied) {
  std::unique_ptr<uint64_t[]> items(new uint64_t[2 * n]);
  uint64_t m = 0;
  for (uint64_t o = 0; o < n; ++o) {
    if (!std::isnan(values[o]))
      items[m++] = uint64_t(valueKey(values[o])) << 32 | o;
    else if (rank != nullptr)
      rank[o] = NO_RANK;
  }
  sortItems(items.get(), items.get() + n, m);
  if (column != nullptr) {
    column->present = m;
    column->runs.clear();
  }
  uint64_t start = 0, level = 0;
  for (uint64_t t = 0; t < m; ++t) {
    if (column != nullptr) column->order[t] = uint32_t(items[t]);
    if (rank != nullptr) rank[uint32_t(items[t])] = uint32_t(level);
    if (t + 1 == m || items[t + 1] >> 32 != items[t] >> 32) {
      if (column != nullptr && t > start) column->runs.push_back({uint32_t(start), uint32_t(t + 1 - start)});
      start = t + 1;
      ++level;
    }
  }
  tied = level < m;
  return level;
}

uint64_t sortCountingInversions(uint32_t* v, uint32_t* tmp, uint64_t n, unsigned parts) {
  if (parts <= 1 || n < SPLIT_VALUES) return sortRange(v, tmp, n);
  // Runs sorted side by side, then merged pairwise level by level; a level's
  // merges share the tasks in proportion to their lengths, each task taking
  // a stretch of a merge's outputs.
  std::vector<uint64_t> bounds(parts + 1);
  for (unsigned k = 0; k <= parts; ++k) bounds[k] = n * k / parts;
  std::vector<uint64_t> found(parts);
  vex::sideBySide(parts, [&](unsigned long k) {
    found[k] = sortRange(v + bounds[k], tmp + bounds[k], bounds[k + 1] - bounds[k]);
  });
  uint64_t inversions = 0;
  for (uint64_t f : found) inversions += f;
  uint32_t* src = v;
  uint32_t* dst = tmp;
  std::vector<MergePiece> pieces;
  while (bounds.size() > 2) {
    vex::checkUserInterrupt();
    const size_t runs = bounds.size() - 1;
    pieces.clear();
    std::vector<uint64_t> merged;
    for (size_t k = 0; k < runs; k += 2) {
      const uint64_t lo = bounds[k], mid = bounds[k + 1], hi = bounds[std::min(k + 2, runs)];
      const uint64_t share = std::max<uint64_t>(1, (parts * (hi - lo) + n / 2) / n);
      for (uint64_t q = 0; q < share; ++q)
        pieces.push_back({lo, mid, hi, (hi - lo) * q / share, (hi - lo) * (q + 1) / share});
      merged.push_back(lo);
    }
    merged.push_back(n);
    found.assign(pieces.size(), 0);
    vex::sideBySide(pieces.size(), [&](unsigned long k) {
      const MergePiece& p = pieces[k];
      found[k] = mergeOutputs(src + p.lo, p.mid - p.lo, src + p.mid, p.hi - p.mid, p.d0, p.d1, dst + p.lo);
    });
    for (uint64_t f : found) inversions += f;
    bounds.swap(merged);
    std::swap(src, dst);
  }
  if (src != v) std::copy(src, src + n, v);
  return inversions;
}

// The values of a pair get three words more, read by the direct count.
PairCounter::PairCounter(uint64_t n) : n(n), ys(n + 3), work(n) {}

// Runs of equal x values up to which the pairs within them are compared
// one by one rather than sorted by y.
constexpr uint64_t SHORT_RUN = 16;

// Levels per value up to which a run of ranks is sorted by counting them.
constexpr uint64_t COUNTING_SPAN = 8;

void PairCounter::sortRun(uint32_t* v, uint64_t t, const SecondColumn& y) {
  if (y.rank == nullptr || y.levels > COUNTING_SPAN * t) {
    sortKeys(v, work.data(), t);
    return;
  }
  // Ranks of few levels for the values: counted, then each put in its
  // place (writing each level's count out would mispredict where it ends).
  if (counts.size() < y.levels) counts.resize(y.levels);
  uint32_t* start = counts.data();
  std::fill(start, start + y.levels, 0u);
  for (uint64_t k = 0; k < t; ++k) ++start[v[k]];
  uint32_t sum = 0;
  for (uint64_t level = 0; level < y.levels; ++level) sum += std::exchange(start[level], sum);
  uint32_t* placed = work.data();
  for (uint64_t k = 0; k < t; ++k) placed[start[v[k]]++] = v[k];
  std::copy(placed, placed + t, v);
}

PairTally PairCounter::count(const OrderedColumn& x, const SecondColumn& y, unsigned parts) {
  PairTally tally{0, 0, {0, 0, 0}, {0, 0, 0}};
  uint32_t* b = ys.data();
  // The y ranks (or keys) of the observations where both values are
  // present, in the order of x, ties in x sorted by y: no pair tied in x is
  // then an inversion of y. Along the way, the pairs tied in x (n1), and in
  // both (n3) within those runs.
  uint64_t m = 0, tiedX = 0, tiedBoth = 0, withinRuns = 0;
  auto take = [&](uint64_t from, uint64_t to) {
    if (y.rank != nullptr) {
      for (uint64_t t = from; t < to; ++t) {
        b[m] = y.rank[x.order[t]];
        m += b[m] != NO_RANK;
      }
    } else {
      for (uint64_t t = from; t < to; ++t) {
        const float v = y.values[x.order[t]];
        if (!std::isnan(v)) b[m++] = valueKey(v);
      }
    }
  };
  uint64_t done = 0;
  for (const TieRun& run : x.runs) {
    take(done, run.start);
    const uint64_t s = m;
    take(run.start, run.start + run.length);
    done = run.start + run.length;
    const uint64_t t = m - s;
    tiedX += t * (t - 1) / 2;
    addTieGroup(t, tally.x);
    if (t > SHORT_RUN) {
      sortRun(b + s, t, y);
      tiedBoth += tiedPairs(b + s, t, nullptr);
    } else if (t > 1) {
      // Left in place: its inversions, pairs tied in x, are taken off the
      // count below; a sort would mispredict most of its steps.
      uint64_t equal;
      withinRuns += directInversions(b + s, t, &equal);
      tiedBoth += equal;
    }
  }
  take(done, x.present);
  if (m == 0) return tally;
  // A few values are compared pair by pair, and sorted only for their ties
  // (none where the whole column has none).
  bool tied = y.tied;
  uint64_t discordant;
  if (m <= DIRECT_VALUES) {
    uint64_t equal = 0;
    discordant = directInversions(b, m, tied ? &equal : nullptr);
    tied = equal != 0;
    if (tied) insertionSort(b, m);
  } else {
    discordant = sortCountingInversions(b, work.data(), m, parts);
  }
  discordant -= withinRuns;
  const uint64_t tiedY = tied ? tiedPairs(b, m, &tally.y) : 0;
  const uint64_t untied = m * (m - 1) / 2 - tiedX - tiedY + tiedBoth;
  tally.N = static_cast<long long>(untied);
  tally.S = static_cast<long long>(untied) - 2 * static_cast<long long>(discordant);
  tally.x.usedCount = m;
  tally.y.usedCount = m;
  return tally;
}


}  // namespace vexcor
