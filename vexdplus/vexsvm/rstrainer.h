// Trainers by SVM type: each states the SMO problem of its type (variables,
// initial values, linear term, signs, bounds), runs the build handlers and
// the solver, and hands the solution to the model. Classification with more
// than two labels is decomposed one-vs-one in ascending label order.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rssolver.h"

namespace vexsvm {

// Runs before every binary solve and before a regression's solve.
//
// A handler may also run beside the handlers of other problems, each on a
// fresh() copy of its own: the problems are prepared in order on the
// caller's thread, where runsAside(rows) says whether a problem of that
// many rows may go, and drawAside(rows) draws now whatever run() would draw
// from the C library's generator; runAside() then runs on those draws.
// Results do not depend on which problem runs first.
template <typename T>
class AbstractBuildHandler {
public:
  virtual ~AbstractBuildHandler() {}
  virtual void run(GenericModel<T>& model, SvmData<T>& data) = 0;
  virtual bool runsAside(unsigned long rows) const {
    (void)rows;
    return false;
  }
  virtual std::unique_ptr<AbstractBuildHandler<T>> fresh() const { return nullptr; }
  virtual std::vector<unsigned long> drawAside(unsigned long rows) const {
    (void)rows;
    return {};
  }
  virtual void runAside(GenericModel<T>& model, SvmData<T>& data, const std::vector<unsigned long>& draws) {
    (void)draws;
    run(model, data);
  }
};

template <typename T>
class AbstractTrainer {
public:
  AbstractSvmSolver<T>* solver = nullptr;  // not owned
  std::list<AbstractBuildHandler<T>*> handlers;

  AbstractTrainer() = default;
  AbstractTrainer(const AbstractTrainer&) = delete;
  AbstractTrainer& operator=(const AbstractTrainer&) = delete;
  virtual ~AbstractTrainer() {}
  virtual void build(GenericModel<T>& model, SvmData<T>& data) const = 0;

protected:
  void runHandlers(GenericModel<T>& model, SvmData<T>& data) const;
};

// The vectors a solve works on, in page-locked host memory.
template <typename T>
struct SolverVectors {
  HostVector<T> alpha;
  HostVector<char2> status;
  HostVector<T> p;
  explicit SolverVectors(unsigned long l)
      : alpha(l, vex::MEM_PINNED), status(l, vex::MEM_PINNED), p(l, vex::MEM_PINNED) {}
  // The vectors of a solution for l variables: out's own when it has them
  // (a solution slot reused from pair to pair keeps its storage).
  static SolverVectors& of(std::unique_ptr<SolverVectors>& out, unsigned long l) {
    if (out == nullptr) {
      out = std::make_unique<SolverVectors>(l);
    } else {
      out->alpha.alloc(l);
      out->status.alloc(l);
      out->p.alloc(l);
    }
    return *out;
  }
};

// A solved binary problem, kept until the model takes it.
template <typename T>
struct BinarySolution {
  std::unique_ptr<SolverVectors<T>> vectors;
  SvmSummary<T> summary{};
  T positiveBound = 0;
  T negativeBound = 0;
  // Of a deferred solve (run beside others): its output (its build
  // handlers' first), its outcome, the output of its share of the model
  // (printed after the outcome), and what its handlers added to a model.
  std::string transcript;
  std::string closing;
  bool solved = false;
  bool converged = false;
  unsigned long iterations = 0;
  std::unique_ptr<GenericModel<T>> handled;
};

template <typename T>
class AbstractClassifier : public AbstractTrainer<T> {
public:
  void build(GenericModel<T>& model, SvmData<T>& data) const override;
  // Build handlers, solve and model, on the trainer's solver.
  void buildBinaryClass(GenericModel<T>& model, SvmData<T>& data) const;
  // States the binary problem of data and solves it with solver.
  virtual void solveBinary(AbstractSvmSolver<T>& solver, SvmData<T>& data, BinarySolution<T>& out) const = 0;
  // The verbose summary and the model's share of a solution.
  virtual void finishBinary(GenericModel<T>& model, SvmData<T>& data, BinarySolution<T>& solution) const = 0;

private:
  // The pairs' problems of up to one selection block each are solved side
  // by side, each by a solver of its own; the others alone, in turn.
  void solvePairs(GenericModel<T>& model, MulticlassDefinition<T>& definition,
                  const std::vector<SvmLabelPair<T>>& order) const;
};

template <typename T>
class CoreSvmClassifier : public AbstractClassifier<T> {
public:
  void solveBinary(AbstractSvmSolver<T>& solver, SvmData<T>& data, BinarySolution<T>& out) const override;
  void finishBinary(GenericModel<T>& model, SvmData<T>& data, BinarySolution<T>& solution) const override;
};

template <typename T>
class NuSvmClassifier : public AbstractClassifier<T> {
public:
  void solveBinary(AbstractSvmSolver<T>& solver, SvmData<T>& data, BinarySolution<T>& out) const override;
  void finishBinary(GenericModel<T>& model, SvmData<T>& data, BinarySolution<T>& solution) const override;
};

template <typename T>
class OneClassSvm : public AbstractTrainer<T> {
public:
  void build(GenericModel<T>& model, SvmData<T>& data) const override;
};

template <typename T>
class CoreSvmRegressor : public AbstractTrainer<T> {
public:
  void build(GenericModel<T>& model, SvmData<T>& data) const override;
};

template <typename T>
class NuSvmRegressor : public AbstractTrainer<T> {
public:
  void build(GenericModel<T>& model, SvmData<T>& data) const override;
};

// The solver and trainer of a context's SVM type.
template <typename T>
class GenericTrainer {
public:
  std::unique_ptr<AbstractSvmSolver<T>> solver;
  std::unique_ptr<AbstractTrainer<T>> trainer;

  explicit GenericTrainer(const SvmContext<T>& ctx);
  GenericTrainer(const GenericTrainer&) = delete;
  GenericTrainer& operator=(const GenericTrainer&) = delete;
  virtual ~GenericTrainer() {}

  // The trainer's build, on the rows less a centre where the kernel's
  // products lose their digits and the problem is the same about any
  // centre (radial kernel; linear kernel but for one-class, whose
  // multipliers sum to a constant, not zero); the model keeps the user's
  // coordinates.
  void build(GenericModel<T>& model, SvmData<T>& data) const;
};

}  // namespace vexsvm
