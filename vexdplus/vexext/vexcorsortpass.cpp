// The counting and value pass by sorting (vexcorsort.h), on the host: the
// orders of a batch of x variables, then their pairs of variables side by
// side, each on one thread, or, when there are fewer pairs than threads, one
// after another with the merges of each split among the threads.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "inc/vexexcept.h"
#include "inc/vextasks.h"
#include "vexext/vexcor.h"
#include "vexext/vexcorsort.h"

namespace vexcor {

namespace {

// Work (steps of the sorts, about n log2 n for n values) that each thread
// does between two polls for an interrupt.
constexpr uint64_t WAVE_WORK = uint64_t(1) << 26;
// Work that the calling thread does alone.
constexpr uint64_t ALONE_WORK = uint64_t(1) << 16;
// Bounds on what a batch of x variables holds: the observation orders of
// its variables, and the pairs it counts before their values are stored.
constexpr uint64_t BATCH_ORDER_BYTES = uint64_t(1) << 28;
constexpr uint64_t BATCH_PAIRS = uint64_t(1) << 20;
// Bytes of the work buffers of the pairs counted side by side.
constexpr uint64_t COUNTER_BYTES = uint64_t(1) << 29;

// Steps of a sort of n values.
uint64_t sortWork(uint64_t n) {
  uint64_t levels = 1;
  while ((uint64_t(1) << levels) < n) ++levels;
  return n * levels;
}

// Runs body(k, slot) for every k below count, side by side on at most
// `slots` threads, each holding its slot while it runs; items take about
// `work` steps each. The items go in waves of about WAVE_WORK steps per
// thread, with a poll for an interrupt before each wave, and each task takes
// a stretch of a wave's items, so that small items cost few tasks; little
// work runs on the calling thread alone.
template <class F>
void inWaves(uint64_t count, uint64_t work, unsigned slots, F&& body) {
  // Too little work to wake the other threads for.
  if (count * work <= ALONE_WORK) {
    vex::checkUserInterrupt();
    for (uint64_t k = 0; k < count; ++k) body(k, 0ul);
    return;
  }
  const uint64_t perWave = slots * std::max<uint64_t>(1, WAVE_WORK / std::max<uint64_t>(work, 1));
  for (uint64_t first = 0; first < count; first += perWave) {
    vex::checkUserInterrupt();
    const uint64_t items = std::min(count - first, perWave);
    const uint64_t tasks = std::min<uint64_t>(items, 4 * uint64_t(slots));
    vex::sideBySideInSlots(tasks, slots, [&](unsigned long task, unsigned long slot) {
      for (uint64_t k = first + items * task / tasks; k < first + items * (task + 1) / tasks; ++k) body(k, slot);
    });
  }
}

}  // namespace

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::correlateSorted(vex::HVector<T>& r, vex::HVector<T>& test) {
  const uint64_t n = usedObs;
  const bool withTest = test.data != nullptr;
  const unsigned width = std::max(1u, vex::sideBySideWidth());
  const uint64_t work = sortWork(n);
  // The pairs of variables: x variable i with every y variable in the two-set
  // form; in the self form with the later variables, and with itself when
  // its test statistic is asked for.
  const uint64_t firstPairs = twoSets ? yVars : yVars - 1 + withTest;
  const uint64_t allPairs = twoSets ? xVars * yVars : xVars * (xVars - 1) / 2 + (withTest ? xVars : 0);
  const uint64_t batch = std::max<uint64_t>(
      1, std::min({xVars, BATCH_ORDER_BYTES / (n * sizeof(uint32_t)), BATCH_PAIRS / std::max<uint64_t>(firstPairs, 1)}));
  std::unique_ptr<uint32_t[]> orders(new uint32_t[batch * n]);
  std::vector<OrderedColumn> ordered(batch);
  for (uint64_t k = 0; k < batch; ++k) ordered[k].order = &orders[k * n];
  // x variable i has pairs to count unless it is the last of the self form
  // without test values. A y variable gets its ranks, which let the runs of
  // tied x values be sorted by counting, when it is sorted anyway as an x
  // variable or serves two pairs or more; otherwise its values are read as
  // they are.
  auto isFirst = [&](uint64_t i) { return twoSets || withTest || i + 1 < xVars; };
  auto secondPairs = [&](uint64_t j) { return twoSets ? xVars : j + withTest; };
  auto ranked = [&](uint64_t j) {
    return secondPairs(j) > 0 && ((!twoSets && isFirst(j)) || secondPairs(j) > 1);
  };
  const T* yColumns = twoSets ? yValues : xValues;
  std::vector<SecondColumn> second(yVars);
  std::unique_ptr<uint32_t[]> ranks;
  for (uint64_t j = 0; j < yVars; ++j) {
    second[j] = {yColumns + j * n, nullptr, 0, true};
    if (ranked(j) && !ranks) ranks.reset(new uint32_t[yVars * n]);
  }
  // The ranks of the y variables that get them; in the self form the x
  // variables of the first batch are put in order by the same sorts.
  auto firstBatch = [&](uint64_t j) { return !twoSets && j < batch && isFirst(j); };
  // Only the columns to sort are handed out: a few sorts on a worker each
  // while the rest wait would cost the waking of threads.
  std::vector<uint64_t> sorts;
  for (uint64_t j = 0; j < yVars; ++j)
    if (ranked(j)) sorts.push_back(j);
  inWaves(sorts.size(), work, width, [&](uint64_t k, unsigned long) {
    const uint64_t j = sorts[k];
    second[j].rank = &ranks[j * n];
    second[j].levels =
        orderColumn(yColumns + j * n, n, firstBatch(j) ? &ordered[j] : nullptr, &ranks[j * n], second[j].tied);
  });
  // Pairs side by side when there are enough of them and their work buffers
  // fit; otherwise one after another, each pair's sort on every thread.
  const uint64_t counterBytes = PairCounter::words(n) * sizeof(uint32_t);
  const unsigned slots = allPairs >= width && COUNTER_BYTES / counterBytes >= width ? width : 1;
  // Made once the first orders are done, whose sorts need memory too.
  std::vector<PairCounter> counters;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;

  auto store = [&](uint64_t i, uint64_t j, const std::pair<T, T>& v) {
    r.data[i + j * xVars] = v.first;
    if (withTest) test.data[i + j * xVars] = v.second;
  };
  // Counts pair k of the batch that starts at x variable i0 and stores its
  // values; the pairs' elements of r and test are their own.
  auto countPair = [&](uint64_t i0, uint64_t k, unsigned long slot, unsigned parts) {
    const uint64_t i = pairs[k].first, j = pairs[k].second;
    PairTally t = counters[slot].count(ordered[i - i0], second[j], parts);
    const std::pair<T, T> v = findCorrelationValue(t.S, t.N, i, j, withTest, &t.x, &t.y);
    store(i, j, v);
    // The value and statistic are symmetric in the two variables.
    if (!twoSets && i != j) store(j, i, v);
  };
  for (uint64_t i0 = 0; i0 < xVars; i0 += batch) {
    const uint64_t i1 = std::min(xVars, i0 + batch);
    // The order of each x variable that has pairs to count and was not put
    // in order with the ranks.
    sorts.clear();
    for (uint64_t i = i0; i < i1; ++i)
      if (isFirst(i) && !(i0 == 0 && firstBatch(i) && ranked(i))) sorts.push_back(i);
    inWaves(sorts.size(), work, width, [&](uint64_t k, unsigned long) {
      const uint64_t i = sorts[k];
      bool tied;
      orderColumn(xValues + i * n, n, &ordered[i - i0], nullptr, tied);
    });
    while (counters.size() < slots) counters.emplace_back(n);
    pairs.clear();
    for (uint64_t i = i0; i < i1; ++i) {
      for (uint64_t j = twoSets ? 0 : (withTest ? i : i + 1); j < yVars; ++j) pairs.emplace_back(i, j);
      if (!twoSets && !withTest) {
        long long none = 0;
        store(i, i, findCorrelationValue(none, none, i, i, false));
      }
    }
    if (slots > 1) {
      inWaves(pairs.size(), work, slots, [&](uint64_t k, unsigned long slot) { countPair(i0, k, slot, 1); });
    } else {
      for (uint64_t k = 0; k < pairs.size(); ++k) {
        vex::checkUserInterrupt();
        countPair(i0, k, 0, width);
      }
    }
  }
}

template void AbstractKendallCorrelation<float, vexcdn::CdnBitField>::correlateSorted(vex::HVector<float>&,
                                                                                      vex::HVector<float>&);

}  // namespace vexcor
