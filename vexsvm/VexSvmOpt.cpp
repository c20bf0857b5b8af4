#include "VexSvmOpt.h"

#include <getopt.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "inc/vexexcept.h"

namespace vexsvm_opt {

const char* VERSION = "0.7.2";

const char* TXT_HELP_TRAIN =
    "Usage: vexsvm-train [options] training_data [model_file]\n"
    "options:\n"
    "-s svm type : type of SVM (default 0)\n"
    "    0 -- C-classification\n"
    "    1 -- nu-classification\n"
    "    2 -- one-class\n"
    "    3 -- epsilon regression\n"
    "    4 -- nu-regression\n"
    "-t kernel type : type of SVM kernel (default 2)\n"
    "    0 -- linear: u'*v\n"
    "    1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "    2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "    3 -- sigmoid: tanh(gamma*u'*v + coef0)\n"
    "-c cost : C parameter of C-classification, epsilon and nu-regressions\n"
    "          (default 1)\n"
    "-n nu : nu parameter in nu-classification, one-class and nu-regression\n"
    "        (default 0.5)\n"
    "-w weight : weight scales of the C parameter for C-classification in the form of\n"
    "            \"label1:w1 label2:w2 ...\"\n"
    "-x xscale : x scale parameter for training data in the form of \"x1:x2\"\n"
    "-y yscale : y scale parameter for training data in the form of \"y1:y2\"\n"
    "-p epsilon : epsilon parameter in epsilon regression (default 0.1)\n"
    "-r coef0 : coef0 in polynomial and sigmoid kernels (default 0)\n"
    "-d degree : integer degree in polynomial kernel (default 3)\n"
    "-g gamma : gamma coefficient in polynomial, radial basis and sigmoid kernels\n"
    "           (default 1/num_features)\n"
    "-v n-fold : cross validation fold count\n"
    "-b probability : probability estimates in classification and regression SVM,\n"
    "                 must be 0 or 1 (default 0)\n"
    "-e eps : tolerance parameter for achieving optimal condition (default 0.001)\n"
    "-m cache : amount of graphical memory cache in MB (default 100)\n"
    "-k shrinking : shrinking the training data set, must be 0 or 1 (default 1)\n"
    "-G GPU device : the index of the GPU device to be used (default 0)\n"
    "-I index base : base array index of input data, must be 0 or 1 (default 1)\n"
    "-X dense matrix : loading input data as dense matrix, must be 0 or 1 (default 0)\n"
    "-q quiet mode\n";

const char* TXT_HELP_PREDICT =
    "Usage: vexsvm-predict [options] test_data model_file output_file\n"
    "options:\n"
    "-b probability : probability prediction, must be 0 or 1 (default 0)\n"
    "-G GPU device : the index of the GPU device to be used (default 0)\n"
    "-I index base : base array index of input data, must be 0 or 1 (default 1)\n"
    "-X dense matrix : load input data as dense matrix, must be 0 or 1 (default 0)\n"
    "-q quiet mode\n";

const char* TXT_HELP_SCALE =
    "Usage: vexsvm-scale [options] input_file output_file\n"
    "options:\n"
    "-x xscale : x scale parameter for training data in the form of \"x1:x2\"\n"
    "        (default \"-1:1\")\n"
    "-y yscale : y scale parameter for training data in the form of \"y1:y2\"\n"
    "-s save : file name for saving scaling parameters of input data\n"
    "-r restore : file name for restoring scaling parameters of input data\n"
    "-I index base : base array index of input data, must be 0 or 1 (default 1)\n"
    "-q quiet mode\n";

namespace {

const char* OPTIONS_TRAIN = "s:t:c:e:p:n:x:y:w:r:d:g:m:v:b:k:G:I:R:L:Xqh";
const char* OPTIONS_TEST = "s:t:c:e:p:n:x:y:w:r:d:g:m:v:b:k:G:I:R:S:K:M:N:L:Tqh";
const char* OPTIONS_PREDICT = "b:G:I:Xqh";
const char* OPTIONS_SCALE = "x:y:s:r:I:qh";

// Formatted stream extraction, as the options are documented: text that is
// not a number leaves what the extraction stores for it (0).
template <typename V>
V extract(const char* text) {
  V value{};
  std::istringstream in(text);
  in >> value;
  return value;
}

// Extraction into an unsigned type accepts "-1" and wraps it to a huge value
// (a fold count or a cache size of 2^64 - 1): a minus sign is refused.
template <typename V>
V extractUnsigned(const char* text, const char* name) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  if (*p == '-') vex::fault("Invalid non-negative integral %s parameter", name);
  return extract<V>(text);
}

bool extractFlag(const char* text) { return extract<int>(text) != 0; }

// A floating option: text that names an infinite or NaN number (which the
// extraction would silently store as 0 or the largest double) is refused.
double extractFinite(const char* text, char letter) {
  const double v = std::strtod(text, nullptr);
  if (!std::isfinite(v)) vex::fault("The value %s of option -%c is not a finite number.", text, letter);
  return extract<double>(text);
}

}  // namespace

VexSvmOpt::VexSvmOpt(int argc, char** argv) {
  const char* invoked = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const char* slash = std::strrchr(invoked, '/');
  command = slash != nullptr ? slash + 1 : invoked;

  const bool train = command == "vexsvm-train";
  const bool test = command == "vexsvm-test";
  const bool predict = command == "vexsvm-predict";
  const bool scale = command == "vexsvm-scale";
  const char* optionString = "";
  if (train) {
    optionString = OPTIONS_TRAIN;
  } else if (test) {
    optionString = OPTIONS_TEST;
  } else if (predict) {
    optionString = OPTIONS_PREDICT;
  } else if (scale) {
    optionString = OPTIONS_SCALE;
    xscale = "-1:1";
  } else {
    command = "vexsvm";
  }

  gVerbose = true;
  optind = 1;
  int letter;
  while ((letter = getopt(argc, argv, optionString)) != -1) {
    const char* text = optarg != nullptr ? optarg : "";
    switch (letter) {
      case 's':
        if (scale) {
          saveFile = text;
        } else {
          svmType = extract<int>(text);
        }
        break;
      case 'r':
        if (scale) {
          restoreFile = text;
        } else {
          coef0 = extractFinite(text, 'r');
        }
        break;
      case 't':
        kernelType = extract<int>(text);
        break;
      case 'c':
        C = extractFinite(text, 'c');
        break;
      case 'e':
        eps = extractFinite(text, 'e');
        break;
      case 'p':
        epsilon = extractFinite(text, 'p');
        break;
      case 'n':
        nu = extractFinite(text, 'n');
        break;
      case 'w':
        weights = text;
        break;
      case 'x':
        xscale = text;
        break;
      case 'y':
        yscale = text;
        break;
      case 'd':
        degree = extractFinite(text, 'd');
        break;
      case 'g':
        gamma = extractFinite(text, 'g');
        break;
      case 'm':
        cacheSize = extractUnsigned<unsigned long>(text, "cache size");
        break;
      case 'v':
        folds = extractUnsigned<unsigned long>(text, "fold count");
        break;
      case 'b':
        probability = extractFlag(text);
        break;
      case 'k':
        shrinking = extractFlag(text);
        break;
      case 'G':
        device = extract<int>(text);
        break;
      case 'I':
        indexBase = extractUnsigned<unsigned long>(text, "index base");
        break;
      case 'R':
        seed = extractUnsigned<unsigned int>(text, "seed");
        break;
      case 'S':
        svmTypeName = text;
        break;
      case 'K':
        kernelName = text;
        break;
      case 'M':
        testFeatures = extractUnsigned<unsigned long>(text, "test feature count");
        break;
      case 'N':
        testSamples = extractUnsigned<unsigned long>(text, "test sample count");
        break;
      case 'L':
        maxIterations = extractUnsigned<unsigned long>(text, "iteration limit");
        break;
      case 'X':
        dense = true;
        break;
      case 'T':
        defaultTestSize = true;
        break;
      case 'q':
        gVerbose = false;
        break;
      case 'h':
        help = true;
        break;
      default:
        break;  // getopt has already complained
    }
  }

  std::string* positional[3] = {&file1, &file2, &file3};
  if (scale) positional[1] = &file3;
  for (int k = 0; k < 2 + (scale ? 0 : 1) && optind + k < argc; ++k) *positional[k] = argv[optind + k];

  if (test) {
    dense = true;
    if (defaultTestSize) {
      testFeatures = 5;
      testSamples = 12;
    }
  }
}

VexSvmOpt::~VexSvmOpt() {}

double* VexSvmOpt::x() {
  if (features == nullptr) {
    // A product that wraps would size the array far below the matrix over it.
    if (testFeatures != 0 && testSamples > ULONG_MAX / testFeatures) vex::fault("Unable to allocate memory");
    const unsigned long n = testFeatures * testSamples;
    features = std::make_unique<double[]>(n);
    for (unsigned long i = 0; i < n; ++i) features[i] = (double)std::rand() / 2147483647.0;
  }
  return features.get();
}

double* VexSvmOpt::y() {
  if (labels == nullptr) {
    labels = std::make_unique<double[]>(testSamples);
    for (unsigned long i = 0; i < testSamples; ++i) {
      const double q = (double)std::rand() / 2147483647.0;
      labels[i] = q < 0.5 ? -1.0 : 1.0;
    }
  }
  return labels.get();
}

}  // namespace vexsvm_opt
