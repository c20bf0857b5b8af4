#include "vexsvm/rssolver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "vexsvm/rscopy.h"
#include "vexsvm/rsdevice.h"
#include "vexsvm/rsfailure.h"

namespace vexsvm {

SolveListener gSolveListener = nullptr;

namespace {

// Steps between shrinking passes, at least.
constexpr unsigned long SHRINK_STEPS = 1000;
// The iteration limit of a solve whose caller gives none (0), at least; and
// at least this many steps per variable.
constexpr unsigned long DEFAULT_ITERATIONS = 10000000;
constexpr unsigned long DEFAULT_ITERATIONS_PER_VARIABLE = 100;
// Active variables of a run of steps on the device, at most.
constexpr unsigned long RUN_VARIABLES = 8192;

template <typename T>
T infinity() {
  return std::numeric_limits<T>::infinity();
}

// Offset from the bounds of the variables at their box limits when no
// variable is free: the middle of (lb, ub), or the finite one of the two
// when the other side has no variable.
template <typename T>
T boundedOffset(T ub, T lb) {
  const bool hasUb = std::isfinite(ub);
  const bool hasLb = std::isfinite(lb);
  if (hasUb && hasLb) return (ub + lb) / 2;
  if (hasUb) return ub;
  if (hasLb) return lb;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- abstract

template <typename T>
AbstractSvmSolver<T>::AbstractSvmSolver(const SvmContext<T>& context)
    : context(&context), positiveBound(context.C), negativeBound(context.C) {
  kernel.computeCaps();
  if (!(positiveBound > 0) || !(negativeBound > 0)) {
    throw vex::AppException("Invalid regularization/weight constants.");
  }
  gradientCap = device::gradientCap<T>();
}

template <typename T>
AbstractSvmSolver<T>::~AbstractSvmSolver() {}

template <typename T>
void AbstractSvmSolver<T>::emit(const std::string& text) {
  if (deferred) {
    transcript += text;
  } else {
    vex::print(text);
  }
}

// ---------------------------------------------------------------- base

template <typename T>
SmoBaseSolver<T>::SmoBaseSolver(const SvmContext<T>& context, bool nu)
    : AbstractSvmSolver<T>(context),
      initialStatus(vex::MEM_PINNED),
      allIndices(vex::MEM_PINNED),
      finalGradient(vex::MEM_PINNED),
      delta(1),
      kept(1),
      nu(nu),
      shrunk(this->kernel, initialStatus, this->alpha) {
  updateCap = device::updateCap<T>();
  const unsigned int zero[2] = {0, 0};
  tickets.alloc(2);
  tickets.copy(vex::HVector<unsigned int>(const_cast<unsigned int*>(zero), 2, vex::MEM_HOST), 0, 0, 2);
  this->kernel.cache.evicting = [this](unsigned long slot) { shrunk.evicted(slot, view(), this->gradient.data); };
}

template <typename T>
SmoView<T> SmoBaseSolver<T>::view() {
  return SmoView<T>{status.data,       this->alpha.data,    this->gradient.data, this->kernel.diagonal.data,
                    this->kernel.rows, this->positiveBound, this->negativeBound, tickets.data};
}

template <typename T>
SmoBaseSolver<T>::~SmoBaseSolver() {}

template <typename T>
void SmoBaseSolver<T>::initSolver(SvmData<T>& data, const HostVector<T>& alphaIn, const HostVector<char2>& statusIn,
                                  const HostVector<T>& p) {
  const unsigned long l = statusIn.length();
  initialStatus.alloc(l);
  initialStatus.copy(statusIn, 0, 0, l);

  status.alloc(l);

  allIndices.alloc(l);
  for (unsigned long t = 0; t < l; ++t) allIndices.data[t] = (unsigned int)t;
  active.alloc(l);

  const vexmag::AbstractMatrix<T>& x = data.x();
  const SvmContext<T>& ctx = *this->context;
  const T gamma = ctx.gamma != 0 ? ctx.gamma : T(1) / T(x.features);
  this->kernel.gamma = ctx.kernelType == SVM_KERNEL_RADIAL ? -gamma : gamma;
  this->kernel.coef0 = ctx.coef0;
  this->kernel.degree = ctx.degree;

  this->alpha.alloc(alphaIn.length());
  this->alpha.copy(alphaIn, 0, 0, alphaIn.length());
  this->gradient.alloc(p.length());
  this->gradient.copy(p, 0, 0, p.length());
  shrunk.start(statusIn);

  this->kernel.initialize(data, (SVM_KERNEL)ctx.kernelType, l, ctx.cacheSize);
}

template <typename T>
unsigned long SmoBaseSolver<T>::initWorkingSet() {
  const unsigned long l = variableCount();
  status.copy(initialStatus, 0, 0, l);
  active.copy(allIndices, 0, 0, l);
  runs.listChanged();
  return l;
}

template <typename T>
unsigned long SmoBaseSolver<T>::reduceWorkingSet() {
  shrunk.catchUp(view(), this->gradient.data);
  const unsigned long l = variableCount();
  device::launchShrink<T>(nu, view(), status.data, active.data, (unsigned int)l, kept.data);
  synchronize();
  const unsigned long J = fromDevice(kept.data);
  // A pass that leaves out the variables the one before left out (none
  // included) makes the same active list: the packed set stays.
  if (shrunk.leaveOut(status)) runs.listChanged();
  return J;
}

template <typename T>
unsigned long SmoBaseSolver<T>::restoreWorkingSet() {
  // Nothing left out: the set is whole, and every gradient current.
  if (!shrunk.any()) return variableCount();
  shrunk.bringBack(view(), this->gradient.data);
  return initWorkingSet();
}

// G = p + Q a at the initial multipliers a: G_j = p_j + y_j sum_r c_r
// K(x_r, x_rho(j)), c_r the sum of y_t a_t over the variables t of data row r
// (one, or a regression's two). Rows whose c_r is 0 add nothing and are not
// computed: a regression starts with both multipliers of each row equal, so
// its gradient starts as p, exactly. The rest come in batches of as many
// rows as the cache holds, one mark per batch and half of the variables.
template <typename T>
void SmoBaseSolver<T>::initGradient(unsigned long n, const HostVector<T>& a) {
  if (this->zeroStart) return;
  const unsigned long l = variableCount();
  MRUCache<T>& cache = this->kernel.cache;
  vexmag::AbstractMatrix<T>& x = *this->kernel.matrix;
  const unsigned long R = cache.slots();
  const unsigned int blocks = device::gridSize(this->gradientCap, R, device::SMO_THREADS);
  T* storage = cache.storage->data;

  rowCoefficients.alloc(n);
  T* c = rowCoefficients.data;
  auto signedAlpha = [&](unsigned long t) { return initialStatus.get(t).y > 0 ? a.get(t) : -a.get(t); };
  for (unsigned long r = 0; r < n; ++r) c[r] = signedAlpha(r);
  for (unsigned long t = n; t < l; ++t) c[t - n] += signedAlpha(t);
  deviceRowCoefficients.alloc(n);
  deviceRowCoefficients.copy(rowCoefficients, 0, 0, n);
  for (unsigned long h = 0; h < n; h += R) {
    unsigned long lo = h, hi = std::min(h + R, n);
    while (lo < hi && c[lo] == 0) ++lo;
    while (hi > lo && c[hi - 1] == 0) --hi;
    if (lo < hi) {
      cache.forget();
      x.selfProduct(lo, hi - lo, *cache.storage, cache.pitch);
      this->kernel.findQMatrix(storage, lo, hi - lo);
      device::launchInitGradient<T>(blocks, view(), this->gradient.data, storage, (unsigned int)cache.pitch,
                                    deviceRowCoefficients.data + lo, (unsigned int)(hi - lo), (unsigned int)l);
    }
    if (gVerbose) {
      for (unsigned long half = 0; half < l / n; ++half) this->emit(".");
    }
  }
  synchronize();
}

template <typename T>
void SmoBaseSolver<T>::updateWorkingSet(SmoWorkingSet<T>& ws, const vex::DeviceVector<SmoDelta<T>>& deltas,
                                        const HostVector<char2>& statusIn, const SmoInterWx<T>& wx1,
                                        const SmoInterWx<T>& wx2, unsigned long J) {
  findWxDelta(ws, deltas, statusIn, wx1, wx2, J);
  const unsigned long l = variableCount();
  const bool all = J >= l;  // the whole set in order: its list is 0 .. l - 1
  const unsigned long count = all ? l : J;
  device::launchUpdateGradient<T>(device::gridSize(updateCap, count, device::SMO_THREADS), view(), this->gradient.data,
                                  deltas.data, ws.i, ws.Qi, ws.j, ws.Qj, all ? nullptr : active.data,
                                  (unsigned int)count);
  synchronize();
}

template <typename T>
SmoRun<T> SmoBaseSolver<T>::takeSteps(unsigned long budget, unsigned long J) {
  // The steps over up to RUN_VARIABLES active variables run on the device,
  // in one launch per run, as one-block launches of the separate kernels
  // would make them: one thread's vector loops over them cost less than a
  // launch of each kernel per step (on the host backend, a wake-up of the
  // worker pool each), but not over 20,000 variables on 4 CPUs.
  if (J <= RUN_VARIABLES) {
    const SmoRun<T> run = runs.run(budget, J, directRows(J), nu, this->kernel, view(), this->gradient.data, active.data,
                                   this->context->eps);
    if (run.outcome == SMO_RUN_FAILED) failedToOptimize(*this);
    return run;
  }
  runs.variablesMoved();
  return stepByStep(budget, J);
}

template <typename T>
SmoRun<T> SmoBaseSolver<T>::stepByStep(unsigned long budget, unsigned long J) {
  SmoInterWx<T> wx1{}, wx2{};
  SmoWorkingSet<T> ws{};
  SmoRun<T> total{};
  total.outcome = SMO_RUN_BUDGET;
  while (total.steps < budget) {
    total.gap = selectWorkingSet(wx1, wx2, J);
    if (total.gap <= this->context->eps) {
      total.outcome = SMO_RUN_MET;
      break;
    }
    updateWorkingSet(ws, delta, initialStatus, wx1, wx2, J);
    const SmoDelta<T> step = fromDevice(delta.data);
    ++total.steps;
    total.decrease += step.decrease;
    if (step.di == 0 && step.dj == 0) {
      total.outcome = SMO_RUN_UNMOVED;
      break;
    }
  }
  return total;
}

namespace {

// The stall rule: a solve whose eps lies below what rounding lets it reach
// would run to its iteration limit, which a caller may set very large. It
// ends when a run of `window` steps has not lowered the objective by more
// than 2^-40 of its magnitude: the steps no longer change it beyond
// rounding. (The gap is no measure of this: on unscaled data it may stay
// above its first value for millions of steps that each lower the
// objective.)
template <typename T>
class ProgressWatch {
public:
  ProgressWatch(T objective, unsigned long window) : reference(objective), window(window) {}
  // After step `step`, with the objective then.
  bool stalled(T objective, unsigned long step) {
    if (objective < reference - std::ldexp(std::fabs(reference), -40)) {
      reference = objective;
      since = step;
      return false;
    }
    return step - since >= window;
  }

private:
  T reference;
  unsigned long since = 0;
  unsigned long window;
};

}  // namespace

// The objective at the initial multipliers, whose gradient initGradient
// has made: 0 when they are all 0.
template <typename T>
T SmoBaseSolver<T>::startingObjective(const HostVector<T>& alphaIn, const HostVector<T>& p) {
  if (this->zeroStart) return 0;
  const unsigned long l = variableCount();
  // Said here, an overflow is not mistaken for an infeasible nu.
  finalGradient.alloc(l);
  finalGradient.copy(this->gradient, 0, 0, l);
  requireFinite(finalGradient, *this);
  T objective = 0;
  for (unsigned long t = 0; t < l; ++t) objective += alphaIn.get(t) * (finalGradient.get(t) + p.get(t));
  return objective * T(0.5);
}

template <typename T>
SvmSummary<T> SmoBaseSolver<T>::solve(SvmData<T>& data, const HostVector<T>& alphaIn, const HostVector<char2>& statusIn,
                                      const HostVector<T>& p) {
  this->iterations = 0;
  this->converged = false;
  this->transcript.clear();
  this->problem = &data;
  const unsigned long n = data.x().rows;
  if (n == 0) return SvmSummary<T>{0, 0, 0, 1, 0, 0};

  const SvmContext<T>& ctx = *this->context;
  const T eps = ctx.eps;
  const unsigned long l = statusIn.length();
  const unsigned long checkInterval = std::min(l, 1000ul);
  const bool shrinking = ctx.shrinking;
  // The restore marks tell of shrinking on large problems only, as they did
  // when smaller problems did not shrink.
  const bool marks = shrinking && l > 4096;

  initSolver(data, alphaIn, statusIn, p);
  unsigned long J = initWorkingSet();
  initGradient(n, alphaIn);
  T objective = startingObjective(alphaIn, p);

  unsigned long iter = 0;
  unsigned long lastPass = 0;
  bool restoredOnce = false;
  bool done = false;
  bool stalled = false;
  ProgressWatch<T> watch(objective, std::max(this->stallSteps, 100 * l));
  // Without a limit an ill-conditioned problem (features of very different
  // sizes) may creep towards eps for hours, each step lowering the
  // objective a little.
  const unsigned long limit =
      ctx.maxIterations != 0 ? ctx.maxIterations : std::max(DEFAULT_ITERATIONS, DEFAULT_ITERATIONS_PER_VARIABLE * l);
  while (!done && !stalled && iter < limit) {
    unsigned long k = 0;
    T lastGap = 0;
    while (k < checkInterval && !done && !stalled) {
      SmoRun<T> run = takeSteps(checkInterval - k, J);
      k += run.steps;
      objective -= run.decrease;
      if (run.outcome == SMO_RUN_MET) {
        if (shrinking) {
          // The shrunk problem meets eps: the whole one must, and the step
          // that checks goes on from there (one step with the selection that
          // met eps).
          if (marks) this->emit("*");
          J = restoreWorkingSet();
          run = takeSteps(1, J);
          objective -= run.decrease;
          k += 1;
          // Shrinking goes on at once, not at the end of the chunk.
          if (run.outcome == SMO_RUN_BUDGET) J = reduceWorkingSet();
        } else {
          k += 1;
        }
        done = run.outcome == SMO_RUN_MET;
      }
      if (run.outcome == SMO_RUN_UNMOVED) {
        // Nothing moved: the next step would repeat this one unless the
        // variables out of the active set come back.
        if (J < l) {
          J = restoreWorkingSet();
        } else {
          stalled = true;
        }
      }
      lastGap = run.gap;
      if (!done && watch.stalled(objective, iter + k)) stalled = true;
    }
    iter += k;
    if (!this->deferred) vex::checkUserInterrupt();
    if (gVerbose) this->emit(".");
    if (done || stalled || !shrinking) continue;

    if (!restoredOnce && lastGap <= 10 * eps) {
      if (gVerbose && marks) this->emit("*");
      J = restoreWorkingSet();
      restoredOnce = true;
    }
    // A pass costs a few launches and O(l) work: on a small problem, whose
    // chunks are short, it waits for 1,000 steps.
    if (iter - lastPass >= SHRINK_STEPS || J == l) {
      J = reduceWorkingSet();
      lastPass = iter;
    }
  }
  // The gradient of every variable, for the offset and the objective.
  shrunk.catchUp(view(), this->gradient.data);
  statusIn.copy(shrunk.flags(), 0, 0, l);
  this->iterations = iter;
  this->converged = done;
  if (stalled) {
    this->emit(vex::format("\nWarning: the solver stopped making progress after %lu iterations, before it converged.\n",
                           iter));
  } else if (!done) {
    this->emit(
        vex::format("\nWARNING: reaching max number of iterations (%lu) before the solver converged; scaling "
                    "the features shortens such a solve.\n",
                    limit));
  }

  finalGradient.alloc(l);
  finalGradient.copy(this->gradient, 0, 0, l);
  // The selection passes over NaN gradients, so a solve can meet eps on the
  // finite rest; its model would still be meaningless.
  requireFinite(finalGradient, *this);
  alphaIn.copy(this->alpha, 0, 0, l);
  const SvmSummary<T> summary = aggregate(alphaIn, statusIn, p, finalGradient);
  // Regression labels near the largest double leave every gradient finite
  // and still overflow the objective or the offset formed from them.
  if (!std::isfinite(summary.obj) || !std::isfinite(summary.rho)) failedToOptimize(*this);
  data.release();
  if (!this->deferred && gSolveListener != nullptr) gSolveListener(done, iter);
  return summary;
}

template <typename T>
SvmSummary<T> SmoBaseSolver<T>::aggregate(const HostVector<T>& a, const HostVector<char2>& s, const HostVector<T>& p,
                                          const HostVector<T>& G) {
  T lbP = -infinity<T>(), lbN = -infinity<T>();
  T ubP = infinity<T>(), ubN = infinity<T>();
  T sumP = 0, sumN = 0, alphaSum = 0, obj = 0;
  unsigned long nP = 0, nN = 0, nSV = 0, nBSV = 0;
  const unsigned long l = s.length();
  // A multiplier that steps leave within a few units in the last place of
  // a bound (the sum of a pair less the bound, each rounded) is at that
  // bound for the offset: counted as free, its gradient would pick one end
  // of the interval of offsets that the bound variables allow, by rounding.
  const T rounding = 8 * std::numeric_limits<T>::epsilon() * std::max(this->positiveBound, this->negativeBound);
  for (unsigned long t = 0; t < l; ++t) {
    const T at = a.get(t);
    const T g = G.get(t);
    const bool positive = s.get(t).y > 0;
    const T C = positive ? this->positiveBound : this->negativeBound;
    if (std::fabs(at) > 0) {
      ++nSV;
      alphaSum += at;
      if (std::fabs(at) >= C) ++nBSV;
    }
    T& lb = positive ? lbP : lbN;
    T& ub = positive ? ubP : ubN;
    if (at >= C - rounding) {
      lb = std::max(lb, g);
    } else if (at <= rounding) {
      ub = std::min(ub, g);
    } else if (positive) {
      sumP += g;
      ++nP;
    } else {
      sumN += g;
      ++nN;
    }
    obj += at * (g + p.get(t));
  }
  SvmSummary<T> summary{};
  summary.obj = obj * T(0.5);
  summary.r = 0;
  summary.rho = summarize(summary.r, ubP, ubN, lbP, lbN, sumP, sumN, nP, nN);
  summary.alphaSum = alphaSum;
  summary.nSV = nSV;
  summary.nBSV = nBSV;
  return summary;
}

template <typename T>
T SmoBaseSolver<T>::summarize(T&, T ubP, T ubN, T lbP, T lbN, T sumP, T sumN, unsigned long nP, unsigned long nN) {
  const unsigned long free = nP + nN;
  if (free > 0) return (sumP - sumN) / T(free);
  return boundedOffset(std::min(ubP, -lbN), std::max(lbP, -ubN));
}

// ---------------------------------------------------------------- stages

template <typename T>
SmoStage<T>::SmoStage(bool nu)
    : selectCap(device::selectCap<T>(nu)),
      radialDeltaCap(device::deltaCap<T>(nu, true)),
      deltaCap(device::deltaCap<T>(nu, false)) {}

namespace {

// The selection over no variable (everything shrunk) finds no candidate.
template <typename T>
void emptySelection(SmoInterWx<T>& wx) {
  wx.index = NO_INDEX;
  wx.m = -infinity<T>();
  wx.M = infinity<T>();
}

template <typename T>
SmoInterWx<T> readSelection(const SmoStage<T>& stage, unsigned long position) {
  const SmoUpperBeta<T> record = fromDevice(stage.upper.data + position);
  SmoInterWx<T> wx;
  wx.index = fromDevice(stage.upperIndex.data + position);
  wx.m = record.m;
  wx.M = record.M;
  return wx;
}

template <typename T>
unsigned int readSecondIndex(const SmoStage<T>& stage) {
  return fromDevice(stage.lower.data).index;
}

}  // namespace

// ---------------------------------------------------------------- core

template <typename T>
SmoCoreSolver<T>::SmoCoreSolver(const SvmContext<T>& context) : SmoBaseSolver<T>(context, false), stage(false) {}

template <typename T>
std::unique_ptr<AbstractSvmSolver<T>> SmoCoreSolver<T>::fresh() const {
  return std::make_unique<SmoCoreSolver<T>>(*this->context);
}

// No I_up or no I_low candidate leaves nothing to move: the gap is -inf and
// the solve ends as converged.
template <typename T>
T SmoCoreSolver<T>::selectWorkingSet(SmoInterWx<T>& wx1, SmoInterWx<T>& wx2, unsigned long J) {
  const unsigned int blocks = device::gridSize(stage.selectCap, J, device::WSS_THREADS);
  stage.selectBlocks = blocks;
  if (blocks == 0) {
    emptySelection(wx1);
    wx2 = wx1;
    return -infinity<T>();
  }
  stage.upper.alloc(blocks);
  stage.upperIndex.alloc(blocks);
  device::launchSelect<T>(false, blocks, this->view(), stage.upper.data, stage.upperIndex.data, stage.upper.data,
                          stage.upperIndex.data, this->active.data, (unsigned int)J);
  synchronize();
  wx1 = readSelection(stage, 0);
  wx2 = wx1;
  if (wx1.m == -infinity<T>() || wx1.M == infinity<T>()) return -infinity<T>();
  return finiteGap(wx1.m, wx1.M, *this);
}

template <typename T>
void SmoCoreSolver<T>::findWxDelta(SmoWorkingSet<T>& ws, const vex::DeviceVector<SmoDelta<T>>& d,
                                   const HostVector<char2>&, const SmoInterWx<T>& wx1, const SmoInterWx<T>&,
                                   unsigned long J) {
  T* Qi = this->kernel.query(wx1.index);
  const bool radial = this->kernel.kernel == SVM_KERNEL_RADIAL;
  const unsigned int blocks = device::gridSize(radial ? stage.radialDeltaCap : stage.deltaCap, J, device::WSS_THREADS);
  stage.lower.alloc(blocks);
  device::launchDelta<T>(false, radial, blocks, this->view(), d.data, stage.lower.data, stage.upper.data,
                         stage.upperIndex.data, stage.upper.data, stage.upperIndex.data, Qi, Qi, this->active.data,
                         (unsigned int)J);
  synchronize();
  ws.i = wx1.index;
  ws.j = readSecondIndex(stage);
  if (ws.j == NO_INDEX) failedToOptimize(*this);
  ws.Qi = Qi;
  ws.Qj = this->kernel.query(ws.j);
}

// ---------------------------------------------------------------- nu

template <typename T>
SmoNuSolver<T>::SmoNuSolver(const SvmContext<T>& context) : SmoBaseSolver<T>(context, true), stage(true) {}

template <typename T>
std::unique_ptr<AbstractSvmSolver<T>> SmoNuSolver<T>::fresh() const {
  return std::make_unique<SmoNuSolver<T>>(*this->context);
}

// A class without an I_up or an I_low candidate has no pair to move: it is
// optimal as it stands, and the gap is that of the other class (-inf when
// neither has a pair, which ends the solve or restores a shrunk set). On a
// problem the user gave, nu is checked beforehand (the request processor);
// a subset of it (a fold of the probability fit or of cross-validation)
// may be too small for that nu, and its solve then keeps the multipliers of
// the class that cannot move, as the peers' solvers do.
template <typename T>
bool movable(const SmoInterWx<T>& wx) {
  return wx.index != NO_INDEX && wx.m != -infinity<T>() && wx.M != infinity<T>();
}

template <typename T>
T SmoNuSolver<T>::selectWorkingSet(SmoInterWx<T>& wx1, SmoInterWx<T>& wx2, unsigned long J) {
  const unsigned int blocks = device::gridSize(stage.selectCap, J, device::WSS_THREADS);
  stage.selectBlocks = blocks;
  if (blocks == 0) {
    emptySelection(wx1);
    emptySelection(wx2);
    return -infinity<T>();
  }
  stage.upper.alloc(2 * (unsigned long)blocks);
  stage.upperIndex.alloc(2 * (unsigned long)blocks);
  device::launchSelect<T>(true, blocks, this->view(), stage.upper.data, stage.upperIndex.data,
                          stage.upper.data + blocks, stage.upperIndex.data + blocks, this->active.data,
                          (unsigned int)J);
  synchronize();
  wx1 = readSelection(stage, 0);
  wx2 = readSelection(stage, blocks);
  const T gap1 = movable(wx1) ? finiteGap(wx1.m, wx1.M, *this) : -infinity<T>();
  const T gap2 = movable(wx2) ? finiteGap(wx2.m, wx2.M, *this) : -infinity<T>();
  return std::max(gap1, gap2);
}

template <typename T>
void SmoNuSolver<T>::findWxDelta(SmoWorkingSet<T>& ws, const vex::DeviceVector<SmoDelta<T>>& d,
                                 const HostVector<char2>& s, const SmoInterWx<T>& wx1, const SmoInterWx<T>& wx2,
                                 unsigned long J) {
  // A class without a first index offers no second one either (the
  // selection's m of such a class is -inf): its row is never read.
  T* Qp = wx1.index != NO_INDEX ? this->kernel.query(wx1.index) : nullptr;
  T* Qn = wx2.index != NO_INDEX ? this->kernel.query(wx2.index) : Qp;
  if (Qp == nullptr) Qp = Qn;
  const bool radial = this->kernel.kernel == SVM_KERNEL_RADIAL;
  const unsigned int blocks = device::gridSize(radial ? stage.radialDeltaCap : stage.deltaCap, J, device::WSS_THREADS);
  const unsigned int sel = stage.selectBlocks;
  stage.lower.alloc(blocks);
  device::launchDelta<T>(true, radial, blocks, this->view(), d.data, stage.lower.data, stage.upper.data,
                         stage.upperIndex.data, stage.upper.data + sel, stage.upperIndex.data + sel, Qp, Qn,
                         this->active.data, (unsigned int)J);
  synchronize();
  ws.j = readSecondIndex(stage);
  if (ws.j == NO_INDEX) failedToOptimize(*this);
  if (s.get(ws.j).y > 0) {
    ws.i = wx1.index;
    ws.Qi = Qp;
  } else {
    ws.i = wx2.index;
    ws.Qi = Qn;
  }
  ws.Qj = this->kernel.query(ws.j);
}

template <typename T>
T SmoNuSolver<T>::summarize(T& r, T ubP, T ubN, T lbP, T lbN, T sumP, T sumN, unsigned long nP, unsigned long nN) {
  const T r1 = nP > 0 ? sumP / T(nP) : boundedOffset(ubP, lbP);
  const T r2 = nN > 0 ? sumN / T(nN) : boundedOffset(ubN, lbN);
  r = (r1 + r2) / 2;
  return (r1 - r2) / 2;
}

template class AbstractSvmSolver<double>;
template class SmoBaseSolver<double>;
template struct SmoStage<double>;
template class SmoCoreSolver<double>;
template class SmoNuSolver<double>;

}  // namespace vexsvm
