#include "vexsvm/rstrainer.h"

#include <algorithm>
#include <cmath>

namespace vexsvm {

namespace {

template <typename T>
struct SolverVectors {
  HostVector<T> alpha;
  HostVector<char2> status;
  HostVector<T> p;
  explicit SolverVectors(unsigned long l)
      : alpha(l, vex::MEM_PINNED), status(l, vex::MEM_PINNED), p(l, vex::MEM_PINNED) {}
};

template <typename T>
void printSummary(const SvmSummary<T>& s) {
  if (gVerbose) vex::printf("obj = %g, rho = %g\nnSV = %lu, nBSV = %lu\n", (double)s.obj, (double)s.rho, s.nSV, s.nBSV);
}

}  // namespace

template <typename T>
void AbstractTrainer<T>::runHandlers(GenericModel<T>& model, SvmData<T>& data) const {
  for (AbstractBuildHandler<T>* h : handlers) h->run(model, data);
}

// ---------------------------------------------------------------- one-vs-one

template <typename T>
void AbstractClassifier<T>::build(GenericModel<T>& model, SvmData<T>& data) const {
  if (data.isBinary()) {
    // A fold cut from a binary problem may hold one class only: it has no
    // dual to solve, and its model answers that class (decision value +1
    // for the first label, -1 for the second).
    const unsigned long n = data.x().rows;
    bool positive = false, negative = false;
    for (unsigned long i = 0; i < n; ++i) (data.binaryLabel(i) > 0 ? positive : negative) = true;
    if (n != 0 && positive != negative) {
      model.buildOneSidedModel(positive, data);
      return;
    }
    buildBinaryClass(model, data);
    return;
  }
  MulticlassDefinition<T> definition(data);
  const std::set<T>& labels = definition.classifier.labels;
  const unsigned long k = labels.size();
  if (k == 1) {
    model.buildClassificationModel(*labels.begin(), data);
    return;
  }
  if (k == 2) {
    data.setLabelPair(SvmLabelPair<T>{*labels.begin(), *labels.rbegin()});
    buildBinaryClass(model, data);
    return;
  }
  for (auto a = labels.begin(); a != labels.end(); ++a) {
    for (auto b = std::next(a); b != labels.end(); ++b) {
      buildBinaryClass(model, *definition.createData(SvmLabelPair<T>{*a, *b}));
    }
  }
  model.buildClassificationModel(definition);
}

template <typename T>
void CoreSvmClassifier<T>::buildBinaryClass(GenericModel<T>& model, SvmData<T>& data) const {
  this->runHandlers(model, data);
  const unsigned long n = data.x().rows;
  const SvmContext<T>& ctx = *this->solver->context;
  const SvmLabelPair<T>& pair = data.labelPair();
  SolverVectors<T> v(n);
  for (unsigned long i = 0; i < n; ++i) {
    v.alpha.set(i, 0);
    v.status.set(i, data.binaryLabel(i) > 0 ? YS_POSITIVE : YS_NEGATIVE);
    v.p.set(i, -1);
  }
  auto weight = [&](T label) {
    auto it = ctx.weights.find(label);
    return it == ctx.weights.end() ? T(1) : it->second;
  };
  this->solver->positiveBound = ctx.C * weight(pair.first);
  this->solver->negativeBound = ctx.C * weight(pair.second);
  this->solver->zeroStart = true;
  SvmSummary<T> s = this->solver->solve(data, v.alpha, v.status, v.p);
  if (gVerbose && this->solver->positiveBound == this->solver->negativeBound) {
    vex::printf("nu = %g\n", (double)(s.alphaSum / ((T)n * this->solver->positiveBound)));
  }
  printSummary(s);
  model.buildClassificationModel(v.alpha, v.status, s, data);
}

// The nu dual bounds every variable by 1 (before the rescaling by r).
template <typename T>
void NuSvmClassifier<T>::buildBinaryClass(GenericModel<T>& model, SvmData<T>& data) const {
  this->runHandlers(model, data);
  const unsigned long n = data.x().rows;
  const SvmContext<T>& ctx = *this->solver->context;
  SolverVectors<T> v(n);
  T sumPositive = (T)n * ctx.nu * T(0.5);
  T sumNegative = sumPositive;
  for (unsigned long i = 0; i < n; ++i) {
    const bool positive = data.binaryLabel(i) > 0;
    T& s = positive ? sumPositive : sumNegative;
    const T a = s < T(1) ? s : T(1);
    s -= a;
    v.alpha.set(i, a);
    v.status.set(i, positive ? YS_POSITIVE : YS_NEGATIVE);
    v.p.set(i, 0);
  }
  this->solver->positiveBound = 1;
  this->solver->negativeBound = 1;
  this->solver->zeroStart = false;
  SvmSummary<T> s = this->solver->solve(data, v.alpha, v.status, v.p);
  const T r = s.r;
  if (gVerbose) vex::printf("C = %g\n", (double)(T(1) / r));
  s.rho /= r;
  s.obj /= r * r;
  for (unsigned long i = 0; i < n; ++i) v.alpha.set(i, v.alpha.get(i) / r);
  printSummary(s);
  model.buildClassificationModel(v.alpha, v.status, s, data);
}

template <typename T>
void OneClassSvm<T>::build(GenericModel<T>& model, SvmData<T>& data) const {
  this->runHandlers(model, data);
  const unsigned long n = data.x().rows;
  const SvmContext<T>& ctx = *this->solver->context;
  SolverVectors<T> v(n);
  const T total = (T)n * ctx.nu;
  const unsigned long m = (unsigned long)total;
  for (unsigned long i = 0; i < n; ++i) {
    v.alpha.set(i, i < m ? T(1) : (i == m ? total - (T)m : T(0)));
    v.status.set(i, YS_POSITIVE);
    v.p.set(i, 0);
  }
  this->solver->positiveBound = 1;
  this->solver->negativeBound = 1;
  this->solver->zeroStart = false;
  SvmSummary<T> s = this->solver->solve(data, v.alpha, v.status, v.p);
  printSummary(s);
  data.setLabelPair(SvmLabelPair<T>{T(1), T(-1)});
  model.buildClassificationModel(v.alpha, v.status, s, data);
}

template <typename T>
void CoreSvmRegressor<T>::build(GenericModel<T>& model, SvmData<T>& data) const {
  this->runHandlers(model, data);
  const unsigned long n = data.x().rows;
  const SvmContext<T>& ctx = *this->solver->context;
  SolverVectors<T> v(2 * n);
  for (unsigned long i = 0; i < n; ++i) {
    const T y = data.y(i);
    v.alpha.set(i, 0);
    v.alpha.set(i + n, 0);
    v.status.set(i, YS_POSITIVE);
    v.status.set(i + n, YS_NEGATIVE);
    v.p.set(i, ctx.epsilon - y);
    v.p.set(i + n, ctx.epsilon + y);
  }
  this->solver->positiveBound = ctx.C;
  this->solver->negativeBound = ctx.C;
  this->solver->zeroStart = true;
  SvmSummary<T> s = this->solver->solve(data, v.alpha, v.status, v.p);
  if (gVerbose) vex::printf("nu = %g\n", (double)(s.alphaSum / ((T)n * ctx.C)));
  printSummary(s);
  for (unsigned long i = 0; i < n; ++i) v.alpha.set(i, v.alpha.get(i) - v.alpha.get(i + n));
  model.buildRegressionModel(v.alpha, v.status, s, data);
}

template <typename T>
void NuSvmRegressor<T>::build(GenericModel<T>& model, SvmData<T>& data) const {
  this->runHandlers(model, data);
  const unsigned long n = data.x().rows;
  const SvmContext<T>& ctx = *this->solver->context;
  SolverVectors<T> v(2 * n);
  T sum = (T)n * (ctx.nu * ctx.C) * T(0.5);
  for (unsigned long i = 0; i < n; ++i) {
    const T a = std::min(ctx.C, sum);
    sum -= a;
    const T y = data.y(i);
    v.alpha.set(i, a);
    v.alpha.set(i + n, a);
    v.status.set(i, YS_POSITIVE);
    v.status.set(i + n, YS_NEGATIVE);
    v.p.set(i, -y);
    v.p.set(i + n, y);
  }
  this->solver->positiveBound = ctx.C;
  this->solver->negativeBound = ctx.C;
  this->solver->zeroStart = false;
  SvmSummary<T> s = this->solver->solve(data, v.alpha, v.status, v.p);
  if (gVerbose) vex::printf("epsilon = %g\n", (double)(-s.r));
  printSummary(s);
  for (unsigned long i = 0; i < n; ++i) v.alpha.set(i, v.alpha.get(i) - v.alpha.get(i + n));
  model.buildRegressionModel(v.alpha, v.status, s, data);
}

// ---------------------------------------------------------------- generic

template <typename T>
GenericTrainer<T>::GenericTrainer(const SvmContext<T>& ctx) {
  switch ((unsigned int)ctx.svmType) {
    case SVM_C_CLASSIFICATION:
      solver = std::make_unique<SmoCoreSolver<T>>(ctx);
      trainer = std::make_unique<CoreSvmClassifier<T>>();
      break;
    case SVM_NU_CLASSIFICATION:
      solver = std::make_unique<SmoNuSolver<T>>(ctx);
      trainer = std::make_unique<NuSvmClassifier<T>>();
      break;
    case SVM_ONE_CLASS:
      solver = std::make_unique<SmoCoreSolver<T>>(ctx);
      trainer = std::make_unique<OneClassSvm<T>>();
      break;
    case SVM_EPSILON_REGRESSION:
      solver = std::make_unique<SmoCoreSolver<T>>(ctx);
      trainer = std::make_unique<CoreSvmRegressor<T>>();
      break;
    case SVM_NU_REGRESSION:
      solver = std::make_unique<SmoNuSolver<T>>(ctx);
      trainer = std::make_unique<NuSvmRegressor<T>>();
      break;
    default:
      throw vex::AppException("Unsupported SVM training algorithm");
  }
  trainer->solver = solver.get();
}

template class AbstractTrainer<double>;
template class AbstractClassifier<double>;
template class CoreSvmClassifier<double>;
template class NuSvmClassifier<double>;
template class OneClassSvm<double>;
template class CoreSvmRegressor<double>;
template class NuSvmRegressor<double>;
template class GenericTrainer<double>;

}  // namespace vexsvm
