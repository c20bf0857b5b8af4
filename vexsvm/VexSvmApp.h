// The application object of the vexsvm program: runs the command chosen by
// the invoked name (train, predict, scale, test) on the parsed options.
#pragma once

#include <string>

#include "VexSvmOpt.h"
#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsfile.h"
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
  vexsvm::SvmContext<T>* context = nullptr;
  vexsvm::GenericModel<T>* model = nullptr;
  vexmag::AbstractMatrix<T>* matrix = nullptr;
  vexsvm::HostVector<T>* labelVector = nullptr;
  vexsvm::HostVector<T>* probabilityA = nullptr;
  vexsvm::HostVector<T>* probabilityB = nullptr;
  vexsvm::HostVector<T>* resultA;
  vexsvm::HostVector<T>* resultB;
  vexsvm::HostVector<int>* classSizes = nullptr;
  vexsvm::UserFileReader<T>* dataReader = nullptr;
  vexsvm::UserFileReader<T>* modelReader = nullptr;
  vexsvm::UserData<T>* data = nullptr;

  // The result vectors hold folds + 1 zeros.
  explicit VexSvmMain(vexsvm_opt::VexSvmOpt& options);
  VexSvmMain(const VexSvmMain&) = delete;
  VexSvmMain& operator=(const VexSvmMain&) = delete;
  virtual ~VexSvmMain();

  // Banner, device, seeding, then the command. Returns the exit status: a
  // usage text printed for a missing file argument is a failure unless -h
  // asked for it.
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
  void saveModel(const std::string& path);
  void savePrediction(const std::string& path, const vexsvm::HostVector<T>& predictions,
                      const vexsvm::HostVector<T>& probabilities);
  void release();

private:
  // Prepares the scale of x (and of y for regression) from the options.
  void initScaleFromOptions(vexsvm::SvmScale<T>& scale);
};

}  // namespace vexsvm_main
