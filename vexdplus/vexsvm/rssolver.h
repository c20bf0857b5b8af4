// Sequential minimal optimisation (SMO) with second-order working-set
// selection, for the dual problem
//   min 1/2 a'Qa + p'a,  0 <= a_t <= C_t,
// with one equality constraint (SmoCoreSolver: C-classification, one-class,
// epsilon regression) or one per sign class (SmoNuSolver: nu-classification,
// nu regression). Each step selects a working pair on the device, updates it
// analytically and updates the gradient of the active variables. Shrinking
// takes variables that are bound to stay at their bounds out of the active
// set (their gradient falls behind and catches up: SmoShrunkGradient); over
// a small active set one launch runs many steps (SmoPackedRuns).
#pragma once

#include <memory>
#include <string>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rskernel.h"
#include "vexsvm/rsrecords.h"
#include "vexsvm/rsruns.h"
#include "vexsvm/rsshrunk.h"
#include "vexsvm/rsvector.h"

namespace vexsvm {

// Told the outcome of every solve (whether eps was met, steps taken); null
// unless a deliverable reports solves (the command-line program prints a
// line after each one).
using SolveListener = void (*)(bool converged, unsigned long iterations);
extern SolveListener gSolveListener;

template <typename T>
class AbstractSvmSolver {
public:
  const SvmContext<T>* context;
  SmoKernel<T> kernel;
  T positiveBound;  // upper bound of variables of sign +1
  T negativeBound;  // upper bound of variables of sign -1
  // Set by a trainer whose initial multipliers are all 0: the gradient
  // starts as p and is not computed.
  bool zeroStart = false;
  // Steps that have not lowered the objective by more than rounding could
  // tell after which a solve is taken to have stalled (at least; 100 per
  // variable for larger problems).
  unsigned long stallSteps = 1000000;
  // The data of the solve under way (or of the last one), whose labels a
  // failure may name.
  const SvmData<T>* problem = nullptr;
  vex::DeviceVector<T> alpha;
  vex::DeviceVector<T> gradient;
  unsigned long gradientCap = 0;
  // Of the last solve: steps taken and whether eps was met (false when the
  // iteration limit ended it).
  unsigned long iterations = 0;
  bool converged = false;
  // Set for a solve that runs beside others (off the interpreter's thread):
  // it neither prints nor polls for interrupts nor tells the listener; its
  // output waits in the transcript for its caller to print.
  bool deferred = false;
  std::string transcript;

  explicit AbstractSvmSolver(const SvmContext<T>& context);
  AbstractSvmSolver(const AbstractSvmSolver&) = delete;
  AbstractSvmSolver& operator=(const AbstractSvmSolver&) = delete;
  virtual ~AbstractSvmSolver();

  // status: l = n or 2n variables (x 0, y the sign); alpha: feasible initial
  // multipliers, overwritten with the solution; p: the linear term.
  virtual SvmSummary<T> solve(SvmData<T>& data, const HostVector<T>& alpha, const HostVector<char2>& status,
                              const HostVector<T>& p) = 0;
  // A new solver of the same kind on the same context.
  virtual std::unique_ptr<AbstractSvmSolver<T>> fresh() const = 0;

protected:
  // Output of the solve: printed now, or kept in the transcript when deferred.
  void emit(const std::string& text);
};

template <typename T>
class SmoBaseSolver : public AbstractSvmSolver<T> {
public:
  vex::DeviceVector<char2> status;
  vex::DeviceVector<unsigned int> active;
  vex::DeviceVector<unsigned int> tickets;  // the kernels' last-block counters
  HostVector<char2> initialStatus;
  HostVector<unsigned int> allIndices;
  HostVector<T> finalGradient;
  vex::DeviceVector<SmoDelta<T>> delta;
  vex::DeviceVector<unsigned int> kept;  // the active count after a shrinking pass
  unsigned long updateCap = 0;

  // nu: one equality constraint per sign class.
  SmoBaseSolver(const SvmContext<T>& context, bool nu);
  ~SmoBaseSolver() override;

  SvmSummary<T> solve(SvmData<T>& data, const HostVector<T>& alpha, const HostVector<char2>& status,
                      const HostVector<T>& p) override;
  virtual void initSolver(SvmData<T>& data, const HostVector<T>& alpha, const HostVector<char2>& status,
                          const HostVector<T>& p);
  // First index (and for the nu solver one per class) with the gap.
  virtual T selectWorkingSet(SmoInterWx<T>& wx1, SmoInterWx<T>& wx2, unsigned long J) = 0;
  // Second index; the device has already updated the pair.
  virtual void findWxDelta(SmoWorkingSet<T>& ws, const vex::DeviceVector<SmoDelta<T>>& delta,
                           const HostVector<char2>& status, const SmoInterWx<T>& wx1, const SmoInterWx<T>& wx2,
                           unsigned long J) = 0;
  virtual T summarize(T& r, T ubP, T ubN, T lbP, T lbN, T sumP, T sumN, unsigned long nP, unsigned long nN);

  // Every variable active, in order; returns their count.
  unsigned long initWorkingSet();
  // The shrinking pass over every variable (the gradient of those out of
  // the active set caught up first); returns the new active count.
  unsigned long reduceWorkingSet();
  // The variables out of the active set back, their gradient caught up;
  // returns the active count.
  unsigned long restoreWorkingSet();
  // Up to budget steps over the J active variables, in one launch per run
  // of cached rows when J is small, else a launch of each kernel per step.
  // Ends early where a run of steps does (SMO_RUN_MET, SMO_RUN_UNMOVED);
  // never at a missing row, which it computes.
  SmoRun<T> takeSteps(unsigned long budget, unsigned long J);
  void initGradient(unsigned long n, const HostVector<T>& alpha);
  T startingObjective(const HostVector<T>& alpha, const HostVector<T>& p);
  void updateWorkingSet(SmoWorkingSet<T>& ws, const vex::DeviceVector<SmoDelta<T>>& delta,
                        const HostVector<char2>& status, const SmoInterWx<T>& wx1, const SmoInterWx<T>& wx2,
                        unsigned long J);
  SvmSummary<T> aggregate(const HostVector<T>& alpha, const HostVector<char2>& status, const HostVector<T>& p,
                          const HostVector<T>& G);

protected:
  unsigned long variableCount() const { return initialStatus.length(); }
  // What the kernels read of this solve.
  SmoView<T> view();

private:
  const bool nu;
  // Per data row, the signed sum of its variables' starting multipliers.
  HostVector<T> rowCoefficients;
  vex::DeviceVector<T> deviceRowCoefficients;
  SmoShrunkGradient<T> shrunk;
  SmoPackedRuns<T> runs;
  // Whether the J active variables are the data rows themselves (every
  // variable of a problem of one variable per row).
  bool directRows(unsigned long J) const { return J == variableCount() && J == this->kernel.rows; }
  SmoRun<T> stepByStep(unsigned long budget, unsigned long J);
};

// Device buffers and launch caps of the selection stage, one set per solver.
template <typename T>
struct SmoStage {
  vex::DeviceVector<SmoUpperBeta<T>> upper;
  vex::DeviceVector<SmoLowerBeta<T>> lower;
  vex::DeviceVector<unsigned int> upperIndex;
  unsigned long selectCap;
  unsigned long radialDeltaCap;
  unsigned long deltaCap;
  unsigned int selectBlocks = 0;  // grid of the last selection

  explicit SmoStage(bool nu);
};

template <typename T>
class SmoCoreSolver : public SmoBaseSolver<T> {
public:
  SmoStage<T> stage;

  explicit SmoCoreSolver(const SvmContext<T>& context);
  std::unique_ptr<AbstractSvmSolver<T>> fresh() const override;

  T selectWorkingSet(SmoInterWx<T>& wx1, SmoInterWx<T>& wx2, unsigned long J) override;
  void findWxDelta(SmoWorkingSet<T>& ws, const vex::DeviceVector<SmoDelta<T>>& delta, const HostVector<char2>& status,
                   const SmoInterWx<T>& wx1, const SmoInterWx<T>& wx2, unsigned long J) override;
};

template <typename T>
class SmoNuSolver : public SmoBaseSolver<T> {
public:
  SmoStage<T> stage;

  explicit SmoNuSolver(const SvmContext<T>& context);
  std::unique_ptr<AbstractSvmSolver<T>> fresh() const override;

  T selectWorkingSet(SmoInterWx<T>& wx1, SmoInterWx<T>& wx2, unsigned long J) override;
  void findWxDelta(SmoWorkingSet<T>& ws, const vex::DeviceVector<SmoDelta<T>>& delta, const HostVector<char2>& status,
                   const SmoInterWx<T>& wx1, const SmoInterWx<T>& wx2, unsigned long J) override;
  T summarize(T& r, T ubP, T ubN, T lbP, T lbN, T sumP, T sumN, unsigned long nP, unsigned long nN) override;
};

}  // namespace vexsvm
