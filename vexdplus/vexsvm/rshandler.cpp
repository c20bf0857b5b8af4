#include "vexsvm/rshandler.h"

#include <algorithm>
#include <vector>

#include "inc/vextasks.h"

namespace vexsvm {

template <typename T>
void BinaryDecisionResolver<T>::run(const HostVector<T>& out, const HostVector<T>& decisionValues,
                                    const GenericModel<T>& model) {
  (void)model;
  const unsigned long n = decisionValues.length();
  for (unsigned long i = 0; i < n; ++i) out.set(i, decisionValues.get(i));
}

namespace {

// The label of most votes for each of the m samples from a (ties to the
// first), the counters label-major.
template <typename T>
void declareWinners(const HostVector<T>& out, const std::vector<unsigned long>& votes, const HostVector<T>& labels,
                    unsigned long a, unsigned long m) {
  for (unsigned long s = 0; s < m; ++s) {
    unsigned long best = 0;
    for (unsigned long l = 0; l < labels.length(); ++l) {
      if (votes[l * m + s] > best) {
        best = votes[l * m + s];
        out.set(a + s, labels.get(l));
      }
    }
  }
}

// Votes of the samples [a, b) of n, the decision values pair-major, for k
// labels in strictly ascending order (no label repeats); the winner of each
// sample goes to out.
template <typename T>
void voteDistinct(const HostVector<T>& out, const T* v, unsigned long n, const HostVector<T>& labels, unsigned long a,
                  unsigned long b) {
  const unsigned long k = labels.length();
  const unsigned long m = b - a;
  // Counters label-major, so that the samples of a pair are counted in one
  // pass over its values.
  std::vector<unsigned long> votes(k * m, 0);
  if (m < 8) {
    // Few samples (a chunk of a model of many pairs): a sample at a time,
    // the wins of the first label of the pairs summed apart, as counting
    // them in place would chain each increment to the last through memory.
    for (unsigned long s = 0; s < m; ++s) {
      const T* value = v + a + s;
      for (unsigned long i = 0; i < k; ++i) {
        unsigned long wins = 0;
        for (unsigned long j = i + 1; j < k; ++j, value += n) {
          const bool first = *value > 0;
          wins += first;
          votes[j * m + s] += !first;
        }
        votes[i * m + s] += wins;
      }
    }
  } else {
    // A pair at a time, the same for all its samples.
    std::vector<unsigned long> wins(m);
    const T* pair = v + a;
    for (unsigned long i = 0; i < k; ++i) {
      std::fill(wins.begin(), wins.end(), 0);
      for (unsigned long j = i + 1; j < k; ++j, pair += n) {
        unsigned long* count = votes.data() + j * m;
        for (unsigned long s = 0; s < m; ++s) {
          const bool first = pair[s] > 0;
          wins[s] += first;
          count[s] += !first;
        }
      }
      for (unsigned long s = 0; s < m; ++s) votes[i * m + s] += wins[s];
    }
  }
  declareWinners(out, votes, labels, a, m);
}

// Votes a range of samples takes at least, so that a helper thread's share
// outweighs waking it.
constexpr unsigned long VOTES_PER_RANGE = 8192;

}  // namespace

// Every decision value votes, 0 included: it goes to the second label of
// its pair, so a sample never stays without a label.
template <typename T>
void MulticlassResolver<T>::run(const HostVector<T>& out, const HostVector<T>& decisionValues,
                                const GenericModel<T>& model) {
  const HostVector<T>& labels = model.labelSet();
  const unsigned long k = labels.length();
  const unsigned long n = out.length();
  const T* v = decisionValues.data;
  // Every label equal to the winner gets its vote. A strictly ascending
  // list (every model of more than two classes) repeats no label: its
  // samples vote apart from each other, ranges of them side by side.
  bool distinct = true;
  for (unsigned long l = 1; l < k && distinct; ++l) distinct = labels.get(l - 1) < labels.get(l);
  if (distinct) {
    const unsigned long votes = n * (k * (k - 1) / 2);
    const unsigned long ranges =
        std::max(1ul, std::min<unsigned long>(vex::sideBySideWidth(), votes / VOTES_PER_RANGE));
    vex::sideBySide(ranges,
                    [&](unsigned long r) { voteDistinct(out, v, n, labels, n * r / ranges, n * (r + 1) / ranges); });
    return;
  }
  // Otherwise the places of the labels equal to each one are found once
  // (none for a NaN label).
  std::vector<unsigned long> votes(k * n, 0);
  std::vector<std::vector<unsigned long>> equal(k);
  for (unsigned long w = 0; w < k; ++w) {
    for (unsigned long l = 0; l < k; ++l) {
      if (labels.get(l) == labels.get(w)) equal[w].push_back(l);
    }
  }
  for (unsigned long i = 0; i < k; ++i) {
    for (unsigned long j = i + 1; j < k; ++j, v += n) {
      for (unsigned long s = 0; s < n; ++s) {
        for (unsigned long l : equal[v[s] > 0 ? i : j]) ++votes[l * n + s];
      }
    }
  }
  declareWinners(out, votes, labels, 0, n);
}

template <typename T>
void MulticlassDecisionExtractor<T>::run(const HostVector<T>& out, const HostVector<T>& decisionValues,
                                         const GenericModel<T>& model) {
  const unsigned long k = model.labelSet().length();
  const unsigned long pairs = k * (k - 1) / 2;
  const unsigned long n = out.length();
  if (n == 0 || pairs == 0) return;
  // Straight into place: a transposed copy first took a chunk's worth of
  // memory on every thread that ran a chunk.
  const T* values = decisionValues.data;
  T* sample = target->data + this->first * pairs;
  for (unsigned long s = 0; s < n; ++s, sample += pairs) {
    for (unsigned long p = 0; p < pairs; ++p) sample[p] = values[s + p * n];
  }
}

template <typename T>
void ClassificationEvaluator<T>::evaluate(const HostVector<T>& predictions, const SvmData<T>& data) {
  const unsigned long n = data.x().rows;
  if (n == 0) return;
  unsigned long correct = 0;
  for (unsigned long i = 0; i < n; ++i) correct += predictions.get(i) == data.y(i);
  accuracy = (T)correct * 100 / (T)n;
}

template <typename T>
void RegressionMoments<T>::add(const HostVector<T>& predictions, const SvmData<T>& data) {
  const unsigned long m = data.x().rows;
  if (m == 0) return;
  const T w = (T)m;
  const T u0 = predictions.get(0), v0 = data.y(0);
  T offU = 0, offV = 0;
  for (unsigned long i = 0; i < m; ++i) {
    const T u = predictions.get(i), v = data.y(i);
    squaredErrors += (u - v) * (u - v);
    offU += (u - u0) / w;
    offV += (v - v0) / w;
  }
  const T cu = u0 + offU, cv = v0 + offV;
  T cuu = 0, cvv = 0, cuv = 0;
  for (unsigned long i = 0; i < m; ++i) {
    const T u = predictions.get(i) - cu, v = data.y(i) - cv;
    cuu += u * u;
    cvv += v * v;
    cuv += u * v;
  }
  if (n == 0) {
    mu = cu;
    mv = cv;
    suu = cuu;
    svv = cvv;
    suv = cuv;
  } else {
    // Merged with the chunks before: a chunk whose means are those before
    // adds only its own deviations.
    const T before = (T)n, total = (T)(n + m);
    const T du = cu - mu, dv = cv - mv, weight = before * w / total;
    mu += du * w / total;
    mv += dv * w / total;
    suu += cuu + du * du * weight;
    svv += cvv + dv * dv * weight;
    suv += cuv + du * dv * weight;
  }
  n += m;
}

template <typename T>
T RegressionMoments<T>::meanSquaredError() const {
  return n == 0 ? T(0) : squaredErrors / (T)n;
}

template <typename T>
T RegressionMoments<T>::squaredCorrelation() const {
  return n == 0 ? T(0) : (suv / svv) * (suv / suu);
}

template <typename T>
void RegressionEvaluator<T>::evaluate(const HostVector<T>& predictions, const SvmData<T>& data) {
  if (data.x().rows == 0) return;
  RegressionMoments<T> moments;
  moments.add(predictions, data);
  mse = moments.meanSquaredError();
  r2 = moments.squaredCorrelation();
}

template <typename T>
GenericEvaluationHandler<T>::GenericEvaluationHandler(const SvmContext<T>& ctx, const SvmData<T>& data) : data(&data) {
  if (ctx.category == SVM_REGRESSION) {
    evaluator = std::make_unique<RegressionEvaluator<T>>();
  } else {
    evaluator = std::make_unique<ClassificationEvaluator<T>>();
  }
}

template <typename T>
void GenericEvaluationHandler<T>::run(const HostVector<T>& out, const HostVector<T>& decisionValues,
                                      const GenericModel<T>& model) {
  (void)decisionValues;
  (void)model;
  evaluator->evaluate(out, *data);
}

template class BinaryDecisionResolver<double>;
template class MulticlassResolver<double>;
template class MulticlassDecisionExtractor<double>;
template class ClassificationEvaluator<double>;
template class RegressionMoments<double>;
template class RegressionEvaluator<double>;
template class GenericEvaluationHandler<double>;

}  // namespace vexsvm
