#include "vexsvm/rstrainer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "inc/vexpoll.h"
#include "inc/vexsparse.h"
#include "inc/vextasks.h"
#include "vexsvm/rsbalance.h"
#include "vexsvm/rscentre.h"
#include "vexsvm/rsdevice.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rssparse.h"

namespace vexsvm {

namespace {

template <typename T>
void printSummary(const SvmSummary<T>& s) {
  if (gVerbose) {
    vex::print("obj = " + vex::gText(s.obj) + ", rho = " + vex::gText(s.rho) + "\nnSV = " + std::to_string(s.nSV) +
               ", nBSV = " + std::to_string(s.nBSV) + "\n");
  }
}

// Solves on out's vectors with the bounds set on solver, and keeps the
// bounds and, of a deferred solve, its output and outcome for the report in
// pair order.
template <typename T>
void solveInto(AbstractSvmSolver<T>& solver, SvmData<T>& data, BinarySolution<T>& out) {
  SolverVectors<T>& v = *out.vectors;
  out.summary = solver.solve(data, v.alpha, v.status, v.p);
  out.positiveBound = solver.positiveBound;
  out.negativeBound = solver.negativeBound;
  out.transcript += solver.transcript;
  solver.transcript.clear();
  out.converged = solver.converged;
  out.iterations = solver.iterations;
}

// Pair problems of up to this many variables run their solver steps on one
// selection block anyway: they lose nothing by running side by side.
constexpr unsigned long SIDE_BY_SIDE_VARIABLES = device::WSS_THREADS * device::MIN_ITEMS_PER_THREAD;
// A run of pairs solved side by side ends at this many pairs or variables:
// enough to keep every worker busy, few enough that the runs' data and
// solver vectors stay small beside the data set and the model.
constexpr unsigned long SIDE_BY_SIDE_PAIRS = 256;
constexpr unsigned long SIDE_BY_SIDE_RUN_VARIABLES = 32 * SIDE_BY_SIDE_VARIABLES;

// What a task that runs beside others solves with: a solver and build
// handlers of its own and, for CSR data, a sparse context of its own (a
// context's work buffers serve one computation at a time). Leased by one
// task at a time and reused.
template <typename T>
struct TaskTools {
  std::unique_ptr<AbstractSvmSolver<T>> solver;
  std::vector<std::unique_ptr<AbstractBuildHandler<T>>> handlers;
  std::unique_ptr<vexlas::SparseContext<T>> sparse;

  vexlas::SparseContext<T>* sparseContext() {
    if (sparse == nullptr) sparse.reset(vexlas::createOwnedSparseContext());
    return sparse.get();
  }
};

// The tools of the tasks of one classifier's pairs. Each thread keeps its
// tools in a slot of its own: a lock taken twice for every tiny pair by
// every worker made them wait for each other, and each wait cost a system
// call. Threads that share a slot (more threads than slots) take turns in
// it, and tools that find their slot taken wait in a list under a lock.
template <typename T>
class TaskToolPool {
public:
  TaskToolPool(const AbstractSvmSolver<T>& pattern, const std::list<AbstractBuildHandler<T>*>& handlers)
      : pattern(pattern), handlers(handlers), slots(vex::sideBySideWidth() + 1) {}

  ~TaskToolPool() {
    for (Slot& slot : slots) delete slot.tools.load(std::memory_order_relaxed);
  }

  std::unique_ptr<TaskTools<T>> acquire() {
    if (TaskTools<T>* tools = own().tools.exchange(nullptr, std::memory_order_acquire))
      return std::unique_ptr<TaskTools<T>>(tools);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!idle.empty()) {
        std::unique_ptr<TaskTools<T>> tools = std::move(idle.back());
        idle.pop_back();
        return tools;
      }
    }
    auto tools = std::make_unique<TaskTools<T>>();
    tools->solver = pattern.fresh();
    tools->solver->deferred = true;
    for (const AbstractBuildHandler<T>* h : handlers) tools->handlers.push_back(h->fresh());
    return tools;
  }

  void release(std::unique_ptr<TaskTools<T>> tools) {
    TaskTools<T>* empty = nullptr;
    if (own().tools.compare_exchange_strong(empty, tools.get(), std::memory_order_release)) {
      tools.release();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(tools));
  }

  // Frees every tool (no task may hold one): a problem solved alone need
  // not find the kernel caches of the run before it still held.
  void clear() {
    for (Slot& slot : slots) delete slot.tools.exchange(nullptr);
    idle.clear();
  }

private:
  struct alignas(64) Slot {
    std::atomic<TaskTools<T>*> tools{nullptr};
  };

  Slot& own() {
    static std::atomic<unsigned> threads{0};
    thread_local const unsigned index = threads.fetch_add(1, std::memory_order_relaxed);
    return slots[index % slots.size()];
  }

  const AbstractSvmSolver<T>& pattern;
  const std::list<AbstractBuildHandler<T>*>& handlers;
  std::vector<Slot> slots;
  std::mutex mutex;
  std::vector<std::unique_ptr<TaskTools<T>>> idle;
};

// The caller polls for an interrupt once per so much pair work, a pair of n
// rows counting n * n and at least PAIR_WORK_FLOOR: a poll per pair cost as
// much as solving a pair of two rows, and the budget keeps the tiny pairs
// between two polls to a few hundredths of a second.
constexpr size_t PAIR_POLL_WORK = size_t(1) << 20;
constexpr size_t PAIR_WORK_FLOOR = 64;

// A pair of a run: its labels, the place of its solution and what each
// build handler drew for it.
template <typename T>
struct PlacedPair {
  SvmLabelPair<T> labels;
  unsigned long index;
  std::vector<std::vector<unsigned long>> draws;
};

// Makes the pairs' data, runs their build handlers, solves their problems
// and records their solutions side by side, each pair on one thread from
// its data to its record (data made on one core and used or freed on
// another made every step of a tiny pair slower), then prints each one's
// output and adds what its handlers found to the model in pair order.
template <typename T>
void solveSideBySide(const AbstractClassifier<T>& classifier, GenericModel<T>& model,
                     MulticlassDefinition<T>& definition, const std::vector<PlacedPair<T>>& placed,
                     TaskToolPool<T>& tools, std::vector<BinarySolution<T>>& solutions) {
  const unsigned long count = placed.size();
  if (solutions.size() < count) solutions.resize(count);
  std::vector<std::exception_ptr> errors(count);
  std::atomic<unsigned long> firstFailure{count};
  const std::thread::id caller = std::this_thread::get_id();
  vex::InterruptPoll poll(PAIR_POLL_WORK);
  vex::sideBySide(count, [&](unsigned long p) {
    if (firstFailure.load() < p) return;
    try {
      BinarySolution<T>& solution = solutions[p];
      solution.transcript.clear();
      solution.closing.clear();
      solution.solved = false;
      const std::unique_ptr<MulticlassData<T>> pair = definition.dataOf(placed[p].labels, placed[p].index);
      // Only the interpreter's own thread may look for an interrupt.
      if (std::this_thread::get_id() == caller) {
        const size_t n = pair->x().rows;
        poll.add(std::max(n * n, PAIR_WORK_FLOOR));
      }
      std::unique_ptr<TaskTools<T>> own = tools.acquire();
      if (auto* sparse = dynamic_cast<vexmag::SparseMatrix<T>*>(&pair->x())) sparse->context = own->sparseContext();
      if (!own->handlers.empty()) {
        if (solution.handled == nullptr) solution.handled = std::make_unique<GenericModel<T>>();
        solution.handled->sigmoids.clear();
        vex::OutputCapture capture(solution.transcript);
        for (unsigned long h = 0; h < own->handlers.size(); ++h) {
          own->handlers[h]->runAside(*solution.handled, *pair, placed[p].draws[h]);
        }
      }
      classifier.solveBinary(*own->solver, *pair, solution);
      tools.release(std::move(own));
      solution.solved = true;
      // A pair's record goes to a place of its own in the definition.
      vex::OutputCapture capture(solution.closing);
      classifier.finishBinary(model, *pair, solution);
    } catch (...) {
      errors[p] = std::current_exception();
      unsigned long seen = firstFailure.load();
      while (p < seen && !firstFailure.compare_exchange_weak(seen, p)) {
      }
    }
  });
  for (unsigned long p = 0; p < count; ++p) {
    BinarySolution<T>& solution = solutions[p];
    vex::print(solution.transcript);
    if (errors[p] && !solution.solved) std::rethrow_exception(errors[p]);
    // Handlers that run aside add only sigmoids to a classifier's model.
    if (solution.handled != nullptr) model.sigmoids.addAll(solution.handled->sigmoids);
    if (gSolveListener != nullptr) gSolveListener(solution.converged, solution.iterations);
    vex::print(solution.closing);
    if (errors[p]) std::rethrow_exception(errors[p]);
  }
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
    const T label = *labels.begin();
    model.buildClassificationModel(label, data);
    // Probability outputs of one label make it certain: every sample's
    // probability of it clips to the coupling's 1 - 1e-7, so the model's
    // second label (-label), which no row has, is never predicted.
    if (!this->handlers.empty()) model.sigmoids.add(SvmLabelPair<T>{label, -label}, SigmoidParam<T>{0, -20});
    return;
  }
  if (k == 2) {
    data.setLabelPair(SvmLabelPair<T>{*labels.begin(), *labels.rbegin()});
    buildBinaryClass(model, data);
    return;
  }
  {
    // Gone before the model is assembled: with thousands of classes the
    // pair list is as large as the model's own arrays.
    std::vector<SvmLabelPair<T>> order;
    for (auto a = labels.begin(); a != labels.end(); ++a) {
      for (auto b = std::next(a); b != labels.end(); ++b) order.push_back(SvmLabelPair<T>{*a, *b});
    }
    solvePairs(model, definition, order);
  }
  model.buildClassificationModel(definition);
}

template <typename T>
void AbstractClassifier<T>::buildBinaryClass(GenericModel<T>& model, SvmData<T>& data) const {
  this->runHandlers(model, data);
  BinarySolution<T> solution;
  solveBinary(*this->solver, data, solution);
  finishBinary(model, data, solution);
}

// Pairs in order: each run of small problems is solved and recorded side by
// side, then each one's output printed in turn; a large
// problem is solved alone with every worker on it, and so is a problem
// whose build handlers cannot run beside others. The handlers draw from the
// C library's generator pair after pair, as the pairs are placed in runs.
// Output, errors and models are those of solving the pairs one after
// another (a failed problem stops the tasks of later pairs only, and the
// first failure in pair order is the one raised), and only the pair data of
// one run live at a time.
template <typename T>
void AbstractClassifier<T>::solvePairs(GenericModel<T>& model, MulticlassDefinition<T>& definition,
                                       const std::vector<SvmLabelPair<T>>& order) const {
  std::map<T, unsigned long>& counts = definition.classifier.counts;
  TaskToolPool<T> tools(*this->solver, this->handlers);
  std::vector<PlacedPair<T>> run;
  // Solution slots of a run, reused run after run with their vectors.
  std::vector<BinarySolution<T>> solutions;
  unsigned long runVariables = 0;
  auto solveRun = [&] {
    solveSideBySide(*this, model, definition, run, tools, solutions);
    run.clear();
    runVariables = 0;
  };
  for (const SvmLabelPair<T>& pair : order) {
    const unsigned long variables = counts[pair.first] + counts[pair.second];
    const bool aside = std::all_of(this->handlers.begin(), this->handlers.end(),
                                   [&](const AbstractBuildHandler<T>* h) { return h->runsAside(variables); });
    if (variables <= SIDE_BY_SIDE_VARIABLES && aside) {
      run.push_back(PlacedPair<T>{pair, definition.place(pair), {}});
      for (const AbstractBuildHandler<T>* h : this->handlers) run.back().draws.push_back(h->drawAside(variables));
      runVariables += variables;
      if (run.size() == SIDE_BY_SIDE_PAIRS || runVariables >= SIDE_BY_SIDE_RUN_VARIABLES) solveRun();
      continue;
    }
    solveRun();
    tools.clear();
    buildBinaryClass(model, *definition.createData(pair));
  }
  solveRun();
}

template <typename T>
void CoreSvmClassifier<T>::solveBinary(AbstractSvmSolver<T>& solver, SvmData<T>& data, BinarySolution<T>& out) const {
  const unsigned long n = data.x().rows;
  const SvmContext<T>& ctx = *solver.context;
  const SvmLabelPair<T>& pair = data.labelPair();
  SolverVectors<T>& v = SolverVectors<T>::of(out.vectors, n);
  for (unsigned long i = 0; i < n; ++i) {
    v.alpha.set(i, 0);
    v.status.set(i, data.binaryLabel(i) > 0 ? YS_POSITIVE : YS_NEGATIVE);
    v.p.set(i, -1);
  }
  auto weight = [&](T label) {
    auto it = ctx.weights.find(label);
    return it == ctx.weights.end() ? T(1) : it->second;
  };
  solver.positiveBound = ctx.C * weight(pair.first);
  solver.negativeBound = ctx.C * weight(pair.second);
  solver.zeroStart = true;
  solveInto(solver, data, out);
}

template <typename T>
void CoreSvmClassifier<T>::finishBinary(GenericModel<T>& model, SvmData<T>& data, BinarySolution<T>& solution) const {
  const SvmSummary<T>& s = solution.summary;
  if (gVerbose && solution.positiveBound == solution.negativeBound) {
    vex::print("nu = " + vex::gText(s.alphaSum / ((T)solution.vectors->alpha.length() * solution.positiveBound)) +
               "\n");
  }
  printSummary(s);
  model.buildClassificationModel(solution.vectors->alpha, solution.vectors->status, solution.summary, data);
}

// The nu dual bounds every variable by 1 (before the rescaling by r).
template <typename T>
void NuSvmClassifier<T>::solveBinary(AbstractSvmSolver<T>& solver, SvmData<T>& data, BinarySolution<T>& out) const {
  const unsigned long n = data.x().rows;
  const SvmContext<T>& ctx = *solver.context;
  SolverVectors<T>& v = SolverVectors<T>::of(out.vectors, n);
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
  solver.positiveBound = 1;
  solver.negativeBound = 1;
  solver.zeroStart = false;
  solveInto(solver, data, out);
}

// The solution of the nu dual gives the decision function up to the
// positive factor 1 / r. Rows that all look alike to the kernel (all zero,
// or too small for their products to be told from 0) leave no margin:
// r = 0, and 1 / r (or the rescaled solution) does not exist. The solution
// is then kept at factor 1, which has the same signs; as the solution's
// decision values are 0 for every sample there, it decides every sample
// alike, as the limit of the rescaled function would.
namespace {
template <typename T>
T nuScale(const SvmSummary<T>& s, const HostVector<T>& alpha) {
  const T r = s.r;
  if (r == 0) return 1;
  bool finite = std::isfinite(s.rho / r) && std::isfinite(s.obj / (r * r));
  for (unsigned long i = 0; finite && i < alpha.length(); ++i) finite = std::isfinite(alpha.get(i) / r);
  return finite ? r : T(1);
}
}  // namespace

template <typename T>
void NuSvmClassifier<T>::finishBinary(GenericModel<T>& model, SvmData<T>& data, BinarySolution<T>& solution) const {
  SvmSummary<T>& s = solution.summary;
  HostVector<T>& alpha = solution.vectors->alpha;
  const T r = nuScale(s, alpha);
  if (gVerbose) vex::print("C = " + vex::gText(T(1) / r) + "\n");
  s.rho /= r;
  s.obj /= r * r;
  for (unsigned long i = 0; i < alpha.length(); ++i) alpha.set(i, alpha.get(i) / r);
  printSummary(s);
  model.buildClassificationModel(alpha, solution.vectors->status, s, data);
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
  if (gVerbose) vex::print("nu = " + vex::gText(s.alphaSum / ((T)n * ctx.C)) + "\n");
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
  if (gVerbose) vex::print("epsilon = " + vex::gText(-s.r) + "\n");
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

// Centred rows leave the radial kernel's values as they are. A linear
// model is written in the user's coordinates: the function solved about
// the centre once its coefficients sum to zero exactly, its offsets moved
// by what the centre adds to its products.
template <typename T>
void GenericTrainer<T>::build(GenericModel<T>& model, SvmData<T>& data) const {
  const SvmContext<T>& ctx = *solver->context;
  const int kernel = ctx.kernelType;
  const bool sameAboutAnyCentre =
      kernel == SVM_KERNEL_RADIAL || (kernel == SVM_KERNEL_LINEAR && ctx.svmType != SVM_ONE_CLASS);
  Centring<T> centring;
  if (sameAboutAnyCentre) {
    const vexmag::AbstractMatrix<T>& x = data.x();
    centring = centreProducts(x, kernel, ctx.gamma != 0 ? ctx.gamma : T(1) / T(x.features));
  }
  if (centring.empty()) {
    trainer->build(model, data);
    return;
  }
  CentredData<T> centred(data, std::move(centring.centre), std::move(centring.rows));
  trainer->build(model, centred);
  if (kernel != SVM_KERNEL_LINEAR) return;
  balanceCoefficients(model, centred.centre);
  HostVector<T>& rho = *model.rhoValues;
  const std::vector<TwoFold<T>> offsets = offsetsAbout(model, model.sv(), centred.centre, rho.data, T(1));
  for (unsigned long f = 0; f < offsets.size(); ++f) rho.set(f, offsets[f].value());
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
