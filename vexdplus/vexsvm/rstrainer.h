// Trainers by SVM type: each states the SMO problem of its type (variables,
// initial values, linear term, signs, bounds), runs the build handlers and
// the solver, and hands the solution to the model. Classification with more
// than two labels is decomposed one-vs-one in ascending label order.
#pragma once

#include <list>
#include <memory>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rssolver.h"

namespace vexsvm {

// Runs before every binary solve and before a regression's solve.
template <typename T>
class AbstractBuildHandler {
public:
  virtual ~AbstractBuildHandler() {}
  virtual void run(GenericModel<T>& model, SvmData<T>& data) = 0;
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

template <typename T>
class AbstractClassifier : public AbstractTrainer<T> {
public:
  void build(GenericModel<T>& model, SvmData<T>& data) const override;
  virtual void buildBinaryClass(GenericModel<T>& model, SvmData<T>& data) const = 0;
};

template <typename T>
class CoreSvmClassifier : public AbstractClassifier<T> {
public:
  void buildBinaryClass(GenericModel<T>& model, SvmData<T>& data) const override;
};

template <typename T>
class NuSvmClassifier : public AbstractClassifier<T> {
public:
  void buildBinaryClass(GenericModel<T>& model, SvmData<T>& data) const override;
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

  void build(GenericModel<T>& model, SvmData<T>& data) const { trainer->build(model, data); }
};

}  // namespace vexsvm
