// The parsed command line of the vexsvm program: the command chosen by the
// invoked name, its options, its file arguments and the synthetic data of the
// test command.
#pragma once

#include <memory>
#include <string>

namespace vexsvm_opt {

extern const char* TXT_HELP_TRAIN;
extern const char* TXT_HELP_PREDICT;
extern const char* TXT_HELP_SCALE;
extern const char* TXT_HELP_TEST;

// Program version printed in the banner.
extern const char* VERSION;

// Reads text as one number followed by nothing but blanks or closing quotes
// (strtold would ignore trailing text). False when it is not such a number.
bool parseNumber(const char* text, long double& value);

// Refuses an entry of option -w that is not label:weight.
[[noreturn]] void refuseWeightEntry(const std::string& entry);

class VexSvmOpt {
public:
  int svmType = 0;
  int kernelType = 2;
  double C = 1;
  double eps = 0.001;
  double epsilon = 0.1;
  double nu = 0.5;
  // The texts of every -w option, the last one first.
  std::string weights;
  std::string xscale;
  std::string yscale;
  std::string saveFile;
  std::string restoreFile;
  double coef0 = 0;
  double degree = 3;
  double gamma = 0;
  unsigned long cacheSize = 100;
  unsigned long folds = 1;
  bool probability = false;
  bool shrinking = true;
  int device = 0;
  unsigned long indexBase = 1;
  unsigned int seed = 0;
  std::string svmTypeName = "smo-C-classification";
  std::string kernelName = "radial";
  unsigned long testFeatures = 5;
  unsigned long testSamples = 12;
  unsigned long maxIterations = 0;
  bool dense = false;
  bool defaultTestSize = false;
  std::unique_ptr<double[]> features;
  std::unique_ptr<double[]> labels;
  std::string command;
  std::string file1;
  std::string file2;
  std::string file3;
  // -h was given: the usage is the answer, and nothing else runs.
  bool help = false;
  // getopt rejected an option (a letter that the command does not take, or
  // one without its value) and has complained: the command prints its usage
  // and fails before it opens a file, as the option's value may have become
  // a file argument.
  bool rejected = false;

  // Sets gVerbose and parses argv. Raises vex::AppException, naming the
  // option, for a value that is not a number, not finite, or (integral
  // options) not a whole number in the option's range, unless -h was given
  // or an option rejected.
  VexSvmOpt(int argc, char** argv);
  VexSvmOpt(const VexSvmOpt&) = delete;
  VexSvmOpt& operator=(const VexSvmOpt&) = delete;
  virtual ~VexSvmOpt();

  // Synthetic features (testFeatures x testSamples, sample-major) and labels
  // (testSamples, -1 or +1) of the test command, drawn from rand() on first
  // use and kept.
  double* x();
  double* y();

  // The command's usage text; null for a name that runs no command.
  const char* usage() const;

private:
  // Reads one option that getopt returned, with its value text.
  void readOption(int letter, const char* text, bool scale);
};

}  // namespace vexsvm_opt
