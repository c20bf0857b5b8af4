// The application object of the vexsvm program: runs the command chosen by
// the invoked name (train, predict, scale, test) on the parsed options.
#pragma once

#include <memory>
#include <string>

#include "VexSvmOpt.h"
#include "inc/vexfile.h"
#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsfilereader.h"
#include "vexsvm/rsfilewriter.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rsscale.h"
#include "vexsvm/rsvector.h"

namespace vexsvm_main {

// Exit status of a command that could not run.
constexpr int EXIT_FAILED = 1;

template <typename T>
class VexSvmMain {
public:
  vexsvm_opt::VexSvmOpt* options;  // not owned
  // Declared so that each is destroyed before what it refers to: the data
  // set before its matrix, the matrix before the reader whose arrays it
  // views, the model before the context.
  std::unique_ptr<vexsvm::SvmContext<T>> context;
  std::unique_ptr<vexsvm::UserFileReader<T>> dataReader;
  std::unique_ptr<vexsvm::UserFileReader<T>> modelReader;
  std::unique_ptr<vexmag::AbstractMatrix<T>> matrix;
  std::unique_ptr<vexsvm::HostVector<T>> labelVector;
  std::unique_ptr<vexsvm::UserData<T>> data;
  std::unique_ptr<vexsvm::GenericModel<T>> model;
  std::unique_ptr<vexsvm::HostVector<int>> classSizes;
  std::unique_ptr<vexsvm::HostVector<T>> probabilityA;
  std::unique_ptr<vexsvm::HostVector<T>> probabilityB;
  vexsvm::HostVector<T> resultA;
  vexsvm::HostVector<T> resultB;

  // The result vectors hold two zeros (the overall figure and one fold)
  // until sizeResults makes room for every fold.
  explicit VexSvmMain(vexsvm_opt::VexSvmOpt& options);
  VexSvmMain(const VexSvmMain&) = delete;
  VexSvmMain& operator=(const VexSvmMain&) = delete;
  virtual ~VexSvmMain();

  // Banner, device, seeding, then the command. Returns the exit status: a
  // usage text printed for -h is an answer, one printed for a rejected
  // option or a missing file argument a failure.
  int run();
  void createContext();
  void loadData(const std::string& path);
  void loadModel(const std::string& path);
  // Each returns false when a file argument is missing (the usage text has
  // been printed).
  bool train();
  bool predict();
  bool scale();
  void test();
  // Each writes into its output, opened before the work, and commits it.
  void saveModel(vexsvm::UserFileWriter<T>& writer);
  // The figures of a prediction (verbose mode).
  void printEvaluation() const;

private:
  // Refuses more folds than rows, then sizes the result vectors to folds + 1.
  void sizeResults(unsigned long rows);
  // Warns for each class weight whose label the loaded data do not have.
  void warnAbsentWeights() const;
  // Prepares the scale of x (and of y for regression) from the options.
  void initScaleFromOptions(vexsvm::SvmScale<T>& scale);
};

}  // namespace vexsvm_main
