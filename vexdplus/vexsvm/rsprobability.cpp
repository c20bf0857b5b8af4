/*
 * Fits the probability side of a model after training and turns decision values into class
 * probabilities when predicting. For regression, cross-trained predictions of every row give a
 * residual scale that is stored as the model's sigma. For classes, a cross trainer's decision
 * values for one label pair are fitted with a sigmoid by a damped Newton method on the device, and
 * the result is stored under that pair. At prediction, the resolver maps each pair's decision
 * value through its sigmoid and couples the pairwise probabilities into one distribution per
 * sample. The largest entry gives the label, and the multiclass estimator copies the distribution
 * into its own output rows.
 */
#include "vexsvm/rsprobability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vexsvm/rscopy.h"

namespace vexsvm {

// ---------------------------------------------------------------- training

template <typename T>
GenericProbabilityTrainer<T>::GenericProbabilityTrainer(const SvmContext<T>& ctx) {
  // Regression takes the numeric trainer; every other category takes the pairwise sigmoid fit.
  if (ctx.category == SVM_REGRESSION) {
    trainer = std::make_unique<NumericProbabilityTrainer<T>>(ctx);
  } else {
    trainer = std::make_unique<BinaryProbabilityTrainer<T>>(ctx);
  }
}

template <typename T>
void NumericProbabilityTrainer<T>::run(GenericModel<T>& model, SvmData<T>& data) {
  const unsigned long n = data.x().rows;
  // One row has no other row to be predicted from: no residual, no scale.
  if (n < 2) {
    model.sigma = -1;
    return;
  }
  HostVector<T> predictions(n, T(0), vex::MEM_HOST);
  {
    // The cross trainer lives only in this scope, so its buffers are released before the residuals
    // are summed.
    SvmCrossTrainer<T> cross(*this->context, nullptr);
    cross.run(predictions, data);
  }
  T sum = 0;
  std::vector<T> residuals(n);
  for (unsigned long i = 0; i < n; ++i) {
    residuals[i] = std::fabs(data.y(i) - predictions.get(i));
    sum += residuals[i];
  }
  T sigma = -1;
  if (n != 0) {
    const T mae = sum / (T)n;
    // Residuals at or above five times sqrt(2) times their mean are left out. For example, a mean
    // of 0.2 gives a threshold near 1.414, so a residual of 2 is dropped.
    const T threshold = (mae * std::sqrt(T(2))) * 5;
    T kept = 0;
    unsigned long count = 0;
    for (T r : residuals) {
      if (r < threshold) {
        kept += r;
        ++count;
      }
    }
    // When every residual is zero, the threshold is 0 and no residual is below it, so sigma stays
    // -1.
    if (count != 0) sigma = kept / (T)count;
  }
  model.sigma = sigma;
}

template <typename T>
BinaryProbabilityTrainer<T>::BinaryProbabilityTrainer(const SvmContext<T>& ctx)
    : AbstractProbabilityTrainer<T>(ctx),
      functionalCap(sigmoid::functionalCap<T>()),
      hessianCap(sigmoid::hessianCap<T>()) {}

template <typename T>
void BinaryProbabilityTrainer<T>::run(GenericModel<T>& model, SvmData<T>& data) {
  // A fresh shuffle of the rows is made here; callers of runAside may pass an order of their own
  // instead.
  runAside(model, data, SvmCrossTrainer<T>::shuffled(data.x().rows));
}

template <typename T>
void BinaryProbabilityTrainer<T>::runAside(GenericModel<T>& model, SvmData<T>& data,
                                           const std::vector<unsigned long>& draws) {
  const unsigned long n = data.x().rows;
  HostVector<T> decisionValues(n, T(0), vex::MEM_HOST);
  // One cross trainer for every pair: its solver keeps its buffers (the
  // kernel-row cache above all) from pair to pair.
  if (cross == nullptr) {
    cross = std::make_unique<SvmCrossTrainer<T>>(*this->context, nullptr);
    cross->handlers.push_back(&resolver);
  }
  cross->run(decisionValues, data, draws);
  const SigmoidParam<T> param = findSigmoid(decisionValues, data);
  // The fit is stored under the data's own label pair; the resolver later looks it up by the pair
  // of ascending model labels.
  model.sigmoids.add(data.labelPair(), param);
}

template <typename T>
SigmoidParam<T> BinaryProbabilityTrainer<T>::findSigmoid(const HostVector<T>& decisionValues, SvmData<T>& data) {
  const unsigned long n = data.x().rows;
  // Sums of one block meet no other block's: only more use the counters.
  if (n > sigmoid::BLOCK) sigmoid::resetCounters();
  unsigned long prior1 = 0;
  for (unsigned long i = 0; i < n; ++i) prior1 += data.binaryLabel(i) > 0;
  const unsigned long prior0 = n - prior1;
  // Smoothed targets instead of 0 and 1. For example, prior1 = 8 gives hiTarget 9/10, and prior0 =
  // 2 gives loTarget 1/4.
  const T hiTarget = ((T)prior1 + 1) / ((T)prior1 + 2);
  const T loTarget = 1 / ((T)prior0 + 2);
  HostVector<T> target(n, vex::MEM_HOST);
  for (unsigned long i = 0; i < n; ++i) target.set(i, data.binaryLabel(i) > 0 ? hiTarget : loTarget);
  vex::DeviceVector<T> dec(n), tgt(n);
  dec.copy(decisionValues, 0, 0, n);
  tgt.copy(target, 0, 0, n);

  T A = 0;
  // The fit starts with A = 0 and B from the priors. For example, prior0 = 2 and prior1 = 8 give B
  // = log(3/9), about -1.10.
  T B = std::log(((T)prior0 + 1) / ((T)prior1 + 1));
  const unsigned long blocks = (n + sigmoid::BLOCK - 1) / sigmoid::BLOCK;
  // The grids are capped by the device limits; with n = 0 both are 0, so F returns 0 and the
  // gradient stays zero.
  const unsigned int fGrid = (unsigned int)std::min(blocks, functionalCap);
  const unsigned int hGrid = (unsigned int)std::min(blocks, hessianCap);
  if (partials.length() < fGrid) partials.alloc(fGrid);
  if (hessians.length() < hGrid) hessians.alloc(hGrid);
  auto F = [&](T a, T b) -> T {
    if (fGrid == 0) return 0;
    sigmoid::functional<T>(fGrid, partials.data, dec.data, tgt.data, a, b, (unsigned int)n);
    return fromDevice(partials.data);
  };
  T fval = F(A, B);
  for (unsigned long iter = 0; iter < maxIterations; ++iter) {
    SigmoidHessian<T> h{0, 0, 0, 0, 0};
    if (hGrid != 0) {
      sigmoid::hessian<T>(hGrid, hessians.data, dec.data, tgt.data, A, B, (unsigned int)n);
      h = fromDevice(hessians.data);
    }
    // When the gradient is within tolerance, the fit ends; with an empty grid this happens on the
    // first pass, at (0, B).
    if (tolerance > std::fabs(h.g1) && tolerance > std::fabs(h.g2)) return SigmoidParam<T>{A, B};
    // The ridge on the diagonal keeps the 2x2 system solvable when the Hessian is singular.
    h.h11 += ridge;
    h.h22 += ridge;
    const T det = h.h11 * h.h22 - h.h21 * h.h21;
    // Cramer's rule solves H d = -g; gd is the gradient's product with that direction, and it is
    // negative for a descent step.
    const T dA = (h.g2 * h.h21 - h.h22 * h.g1) / det;
    const T dB = (h.g1 * h.h21 - h.h11 * h.g2) / det;
    const T gd = (2 * h.h21 * h.g1 * h.g2 - h.h22 * h.g1 * h.g1 - h.h11 * h.g2 * h.g2) / det;
    T step = 1;
    for (;;) {
      const T newA = A + step * dA;
      const T newB = B + step * dB;
      const T newf = F(newA, newB);
      // A step is accepted only if it lowers the objective by at least 0.0001 of the slope's
      // prediction; otherwise the step is halved.
      if (newf < fval + T(0.0001) * step * gd) {
        A = newA;
        B = newB;
        fval = newf;
        break;
      }
      step *= T(0.5);
      // No step along Newton's direction lowers the objective any more (as
      // when every decision value is the same): the parameters reached are
      // kept, as the peers' fits keep them.
      if (minStep > step) return SigmoidParam<T>{A, B};
    }
  }
  return SigmoidParam<T>{A, B};
}

// ---------------------------------------------------------------- coupling

template <typename T>
void BinaryProbabilityResolver<T>::run(const HostVector<T>& out, const HostVector<T>& decisionValues,
                                       const GenericModel<T>& model) {
  const HostVector<T>& labels = model.labelSet();
  const unsigned long k = labels.length();
  // There is one sigmoid per pair of classes, so k = 3 gives 3 and k = 4 gives 6.
  const unsigned long P = k * (k - 1) / 2;
  const unsigned long n = out.length();
  // The iteration limit is never below the pair count.
  const unsigned int limit = std::max((unsigned int)maxIterations, (unsigned int)P);
  const T eps = tolerance / (T)k;
  unsigned long p = 0;
  // Sigmoids are looked up again at the first chunk or when the pair count differs; later chunks
  // reuse them. A missing pair clears params, so the next call looks them up again.
  if (this->first == 0 || params.size() != P) {
    params.assign(P, SigmoidParam<T>{});
    for (unsigned long a = 0; a < k; ++a) {
      for (unsigned long b = a + 1; b < k; ++b, ++p) {
        const SigmoidParam<T>* found = model.sigmoids.find(SvmLabelPair<T>{labels.get(a), labels.get(b)});
        if (found == nullptr) {
          params.clear();
          char text[1024];
          std::snprintf(text, sizeof text, "Failed to find probability sigmoid for labels (%g, %g)",
                        (double)labels.get(a), (double)labels.get(b));
          throw vex::AppException(text);
        }
        params[p] = *found;
      }
    }
  }
  if (prob.length() != k) prob.alloc(k);
  previous.resize(k);
  r.resize(P);
  Q.resize(k * k);
  for (unsigned long s = 0; s < n; ++s) {
    p = 0;
    for (unsigned long a = 0; a < k; ++a) {
      for (unsigned long b = a + 1; b < k; ++b, ++p) {
        // Pair p's value for sample s lies at p * n + s, function-major, as the predictor writes
        // the decision values.
        if (!std::isfinite(decisionValues.get(p * n + s))) {
          char text[256];
          std::snprintf(text, sizeof text,
                        "The decision values of sample %lu are not finite (a NaN or infinite sample value?): its "
                        "class probabilities cannot be estimated.",
                        this->first + s + 1);
          throw vex::AppException(text);
        }
        const T f = decisionValues.get(p * n + s) * params[p].A + params[p].B;
        // The two forms of the logistic keep exp's argument at or below zero, so it never
        // overflows.
        const T q = f > 0 ? std::exp(-f) / (1 + std::exp(-f)) : 1 / (1 + std::exp(f));
        // Clamping keeps every pairwise probability strictly inside (0, 1).
        r[p] = std::min(std::max(q, minProbability), 1 - minProbability);
      }
    }
    if (k == 2) {
      // Two classes couple to their pairwise probability itself: iterating
      // toward it stopped while the smaller of the two was still off (by
      // half, below 0.002).
      prob.set(0, r[0]);
      prob.set(1, 1 - r[0]);
      resolve(out, s, labels);
      continue;
    }
    // Each class's diagonal gathers the squares of its side of every pair, and each off-diagonal
    // entry holds the pair's negated product.
    std::fill(Q.begin(), Q.end(), T(0));
    p = 0;
    for (unsigned long a = 0; a < k; ++a) {
      for (unsigned long b = a + 1; b < k; ++b, ++p) {
        Q[a * k + b] = Q[b * k + a] = -(1 - r[p]) * r[p];
        Q[b * k + b] += r[p] * r[p];
        Q[a * k + a] += (1 - r[p]) * (1 - r[p]);
      }
    }
    // The search starts from the uniform distribution, for example 0.25 each when k = 4.
    for (unsigned long t = 0; t < k; ++t) prob.set(t, T(1) / (T)k);
    unsigned int iter = 0;
    for (;;) {
      T pQp = 0;
      for (unsigned long t = 0; t < k; ++t) {
        pQp += Q[t * k + t] * prob.get(t) * prob.get(t);
        for (unsigned long j = t + 1; j < k; ++j) pQp += 2 * prob.get(t) * Q[t * k + j] * prob.get(j);
      }
      for (unsigned long t = 0; t < k; ++t) {
        T off = 0;
        for (unsigned long j = 0; j < k; ++j) {
          if (j != t) off += Q[t * k + j] * prob.get(j);
        }
        // Each entry is updated from the others' latest values within the same sweep; a negative
        // result stops the estimate with an error.
        const T v = (pQp - off) / Q[t * k + t];
        if (v < 0) throw vex::AppException("Error in finding joint probability.");
        prob.set(t, v);
      }
      T sum = 0;
      for (unsigned long t = 0; t < k; ++t) sum += prob.get(t);
      if (sum == 0) throw vex::AppException("Error in summing joint probability.");
      // The sweep is renormalised so the probabilities sum to 1 before convergence is checked.
      for (unsigned long t = 0; t < k; ++t) prob.set(t, prob.get(t) / sum);
      bool converged = false;
      // The first sweep has no earlier one to compare with; convergence means the summed absolute
      // change is below tolerance / k.
      if (iter > 0) {
        T change = 0;
        for (unsigned long t = 0; t < k; ++t) change += std::fabs(prob.get(t) - previous[t]);
        converged = eps > change;
      }
      for (unsigned long t = 0; t < k; ++t) previous[t] = prob.get(t);
      ++iter;
      if (converged) break;
      if (iter >= limit) throw vex::AppException("Non-convergence in joint probability estimate.");
    }
    resolve(out, s, labels);
  }
}

// The label of the largest probability (of equal ones, the later).
template <typename T>
void BinaryProbabilityResolver<T>::resolve(const HostVector<T>& out, unsigned long s, const HostVector<T>& labels) {
  unsigned long best = 0;
  for (unsigned long t = 1; t < labels.length(); ++t) {
    if (prob.get(t) >= prob.get(best)) best = t;
  }
  out.set(s, labels.get(best));
  extractEstimates(prob, s, labels.get(best));
}

template <typename T>
void MulticlassProbabilityEstimator<T>::extractEstimates(const HostVector<T>& estimates, unsigned long row, T) {
  const unsigned long k = estimates.length();
  // Each sample's k estimates go to row first + row, so chunks write disjoint rows of the output.
  output->copy(estimates, (this->first + row) * k, 0, k);
}

template class GenericProbabilityTrainer<double>;
template class NumericProbabilityTrainer<double>;
template class BinaryProbabilityTrainer<double>;
template class BinaryProbabilityResolver<double>;
template class MulticlassProbabilityEstimator<double>;

}  // namespace vexsvm
