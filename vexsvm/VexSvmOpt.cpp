/*
 * Parses the command line of the vexsvm-train, vexsvm-test, vexsvm-predict and vexsvm-scale
 * programs into the VexSvmOpt record. The constructor picks the command from the last path
 * component of argv[0], hands getopt that command's option string, and passes each option to
 * readOption. readOption converts each value with readReal, readWhole, readUnsigned or readFlag,
 * which all rest on parseNumber and refuse bad text through vex::fault. A refused value is held
 * back until all options are scanned, then the remaining arguments fill the file names. For the
 * test command, x() and y() build random data on first use.
 */
#include "VexSvmOpt.h"

#include <getopt.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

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
    "-v n-fold : cross validation fold count, at least 2\n"
    "-b probability : probability estimates in classification and regression SVM,\n"
    "                 must be 0 or 1 (default 0)\n"
    "-e eps : tolerance parameter for achieving optimal condition (default 0.001)\n"
    "-m cache : amount of graphical memory cache in MB (default 100)\n"
    "-k shrinking : shrinking the training data set, must be 0 or 1 (default 1)\n"
    "-G GPU device : the index of the GPU device to be used (default 0)\n"
    "-I index base : base array index of input data, must be 0 or 1 (default 1)\n"
    "-X : load input data as a dense matrix (takes no value; default sparse)\n"
    "-R seed : seed of the random generator, 0 to take the time (default 0)\n"
    "-L iterations : solver iteration limit, 0 for the larger of 10000000 and\n"
    "                100 per variable (default 0)\n"
    "-q quiet mode\n"
    "-h : print this usage\n";

const char* TXT_HELP_PREDICT =
    "Usage: vexsvm-predict [options] test_data model_file output_file\n"
    "options:\n"
    "-b probability : probability prediction, must be 0 or 1 (default 0)\n"
    "-G GPU device : the index of the GPU device to be used (default 0)\n"
    "-I index base : base array index of input data, must be 0 or 1 (default 1)\n"
    "-X : load input data as a dense matrix (takes no value; default sparse)\n"
    "-q quiet mode\n"
    "-h : print this usage\n";

const char* TXT_HELP_SCALE =
    "Usage: vexsvm-scale [options] input_file output_file\n"
    "options:\n"
    "-x xscale : x scale parameter for training data in the form of \"x1:x2\"\n"
    "        (default \"-1:1\")\n"
    "-y yscale : y scale parameter for training data in the form of \"y1:y2\"\n"
    "-s save : file name for saving scaling parameters of input data\n"
    "-r restore : file name for restoring scaling parameters of input data\n"
    "-I index base : base array index of input data, must be 0 or 1 (default 1)\n"
    "-q quiet mode\n"
    "-h : print this usage\n";

const char* TXT_HELP_TEST =
    "Usage: vexsvm-test [options] [data_file]\n"
    "trains and predicts on data_file, or on random data of -M features and -N samples\n"
    "options: those of vexsvm-train (-X changes nothing: the data are always read dense), and\n"
    "-M features : number of features of the random data (default 5)\n"
    "-N samples : number of samples of the random data (default 12)\n"
    "-T : random data of 5 features and 12 samples, whatever -M and -N say (takes no value)\n"
    "-S name, -K name : accepted and not used\n"
    "-h : print this usage\n";

// strtold skips leading white space and reads the longest number prefix. After it, only white
// space and quote marks may follow. So "1e3 " and `0.5"` are accepted, while "3x" and "" are not.
bool parseNumber(const char* text, long double& value) {
  char* end = nullptr;
  value = std::strtold(text, &end);
  if (end == text) return false;
  while (std::isspace((unsigned char)*end) || *end == '"' || *end == '\'') ++end;
  return *end == '\0';
}

// The entry is quoted in the message so that a blank or malformed entry is visible to the user.
void refuseWeightEntry(const std::string& entry) {
  vex::fault("Invalid class weight \"%s\" of option -w: each entry is label:weight, the label a whole number.",
             entry.c_str());
}

namespace {

// A letter followed by ':' takes a value. X, q and h (and T for the test command) take none, so
// getopt leaves optarg null for them.
const char* OPTIONS_TRAIN = "s:t:c:e:p:n:x:y:w:r:d:g:m:v:b:k:G:I:R:L:Xqh";
// The test command reads its data dense whatever -X says; it takes -X as
// training does, so that a training's options test as they are.
const char* OPTIONS_TEST = "s:t:c:e:p:n:x:y:w:r:d:g:m:v:b:k:G:I:R:S:K:M:N:L:TXqh";
const char* OPTIONS_PREDICT = "b:G:I:Xqh";
const char* OPTIONS_SCALE = "x:y:s:r:I:qh";

// With a 64-bit mantissa, every unsigned long up to ULONG_MAX reads exactly. The range check in
// readWhole and its cast then see the same integer the user typed.
static_assert(std::numeric_limits<long double>::digits >= 64, "unsigned 64-bit option values must read exactly");

[[noreturn]] void refuseNumber(const char* text, char letter) {
  vex::fault("The value %s of option -%c is not a number.", text, letter);
}

// A floating option: the whole text must be one finite number (an infinite
// or NaN one would make every kernel value or bound meaningless).
double readReal(const char* text, char letter) {
  long double v = 0;
  if (!parseNumber(text, v)) refuseNumber(text, letter);
  // The value comes from strtod, not from the long double. So "1e400", which is finite as a long
  // double but overflows a double, is refused here as not finite.
  const double d = std::strtod(text, nullptr);
  if (!std::isfinite(d)) vex::fault("The value %s of option -%c is not a finite number.", text, letter);
  return d;
}

// An integral option: the whole text must be a whole number in [lo, hi];
// a cast would wrap a larger one silently.
template <typename V>
V readWhole(const char* text, char letter, long double lo, long double hi) {
  long double v = 0;
  if (!parseNumber(text, v)) refuseNumber(text, letter);
  // Written as a negation so that NaN, which fails every comparison, is refused too. For example,
  // "2.5" fails floor(2.5) == 2.5, and "inf" fails v <= hi.
  if (!(v >= lo && v <= hi && v == std::floor(v))) {
    vex::fault("The value %s of option -%c is not a whole number from %.0Lf to %.0Lf.", text, letter, lo, hi);
  }
  // The value is whole and inside [lo, hi], so the cast cannot round or wrap.
  return (V)v;
}

// An unsigned option: a minus sign is refused in words of its own.
template <typename V>
V readUnsigned(const char* text, char letter, const char* name, long double lo, long double hi) {
  const char* p = text;
  while (std::isspace((unsigned char)*p)) ++p;
  // Without this check "-0" would pass readWhole as 0, and "-3" would get the generic range
  // message. Only leading white space is skipped first, as strtold does.
  if (*p == '-') vex::fault("Invalid non-negative integral %s parameter", name);
  return readWhole<V>(text, letter, lo, hi);
}

// "1", "1.0" and " 1 " all give true; "2" and "0.5" are refused.
bool readFlag(const char* text, char letter) { return readWhole<int>(text, letter, 0, 1) != 0; }

}  // namespace

VexSvmOpt::VexSvmOpt(int argc, char** argv) {
  // argv may be empty or hold a null argv[0]. The basename is taken, so "/usr/bin/vexsvm-train"
  // selects the training options.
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
    // Set before options are read, so a -x option replaces this default.
    xscale = "-1:1";
  } else {
    // An unknown program name keeps an empty option string. getopt then rejects every option,
    // which sets rejected, and usage() returns null for "vexsvm".
    command = "vexsvm";
  }

  // Output stays verbose unless a -q is seen.
  gVerbose = true;
  // Scanning starts at argv[1] even if getopt has run before in this process.
  optind = 1;
  // -h answers wherever it stands, and an option that getopt rejected is
  // told with the usage: a value that cannot be read is reported only
  // without either.
  std::exception_ptr badValue;
  int letter;
  while ((letter = getopt(argc, argv, optionString)) != -1) {
    // optarg is null for letters that take no value, so readOption always receives a valid string.
    const char* text = optarg != nullptr ? optarg : "";
    try {
      readOption(letter, text, scale);
    } catch (const vex::AppException&) {
      if (!badValue) badValue = std::current_exception();
    }
  }
  // Only the first refused value is kept. It is thrown only when neither -h nor a getopt rejection
  // occurred, since both of those show the usage instead.
  if (badValue && !help && !rejected) std::rethrow_exception(badValue);

  // vexsvm-scale takes two names into file1 and file3, leaving file2 untouched. For example,
  // "vexsvm-scale in out" gives file1 = in and file3 = out. The other commands take up to three
  // names in order, and further arguments are ignored.
  std::string* positional[3] = {&file1, &file2, &file3};
  if (scale) positional[1] = &file3;
  for (int k = 0; k < 2 + (scale ? 0 : 1) && optind + k < argc; ++k) *positional[k] = argv[optind + k];

  // Applied after every option is read, so -T overrides -M and -N wherever it stands.
  if (test) {
    dense = true;
    if (defaultTestSize) {
      testFeatures = 5;
      testSamples = 12;
    }
  }
}

void VexSvmOpt::readOption(int letter, const char* text, bool scale) {
  switch (letter) {
    case 's':
      if (scale) {
        saveFile = text;
      } else {
        // Any int is accepted here; values the context does not know are left for later checks.
        svmType = readWhole<int>(text, 's', INT_MIN, INT_MAX);
      }
      break;
    case 'r':
      if (scale) {
        restoreFile = text;
      } else {
        coef0 = readReal(text, 'r');
      }
      break;
    case 't':
      kernelType = readWhole<int>(text, 't', INT_MIN, INT_MAX);
      break;
    case 'c':
      C = readReal(text, 'c');
      break;
    case 'e':
      eps = readReal(text, 'e');
      break;
    case 'p':
      epsilon = readReal(text, 'p');
      break;
    case 'n':
      nu = readReal(text, 'n');
      break;
    case 'w':
      // Several -w options join into one list (users type one -w per
      // class). The later option's entries go first: a label keeps its
      // first weight, so they win over an earlier option's for the same
      // label. An option of no entry would vanish from the list unseen.
      if (text[std::strspn(text, " \t\n\v\f\r")] == '\0') refuseWeightEntry(text);
      // For example, -w "1:2" followed by -w "1:5" yields "1:5 1:2", so label 1 ends up with
      // weight 5.
      weights = weights.empty() ? std::string(text) : std::string(text) + " " + weights;
      break;
    case 'x':
      xscale = text;
      break;
    case 'y':
      yscale = text;
      break;
    case 'd':
      // Degree 0 is accepted; only negative degrees are refused here.
      degree = readWhole<int>(text, 'd', 0, INT_MAX);
      break;
    case 'g':
      gamma = readReal(text, 'g');
      break;
    case 'm':
      // The cache is sized in bytes: megabytes * 2^20 must not wrap.
      cacheSize = readUnsigned<unsigned long>(text, 'm', "cache size", 0, ULONG_MAX >> 20);
      break;
    case 'v':
      // Any non-negative value is read first, so that a value of 0 or 1 gets the fold-count
      // message below rather than a range message.
      folds = readUnsigned<unsigned long>(text, 'v', "fold count", 0, ULONG_MAX);
      // No run cross-validates on fewer than two folds: training a model
      // instead would not be what was asked for.
      if (folds < 2)
        vex::fault("The fold count %s of option -v is below 2: cross-validation needs 2 folds or more.", text);
      break;
    case 'b':
      probability = readFlag(text, 'b');
      break;
    case 'k':
      shrinking = readFlag(text, 'k');
      break;
    case 'G':
      device = readWhole<int>(text, 'G', 0, INT_MAX);
      break;
    case 'I':
      indexBase = readUnsigned<unsigned long>(text, 'I', "index base", 0, ULONG_MAX);
      break;
    case 'R':
      // Bounded by UINT_MAX because the seed is stored as an unsigned int.
      seed = readUnsigned<unsigned int>(text, 'R', "seed", 0, UINT_MAX);
      break;
    case 'S':
      svmTypeName = text;
      break;
    case 'K':
      kernelName = text;
      break;
    case 'M':
      // The engine indexes features and rows with 32-bit integers.
      testFeatures = readUnsigned<unsigned long>(text, 'M', "test feature count", 0, INT_MAX);
      break;
    case 'N':
      testSamples = readUnsigned<unsigned long>(text, 'N', "test sample count", 0, INT_MAX);
      break;
    case 'L':
      // 0 is a valid limit here.
      maxIterations = readUnsigned<unsigned long>(text, 'L', "iteration limit", 0, ULONG_MAX);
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
      // getopt has complained: a letter the command does not take, or one
      // without its value. Either may have shifted the file arguments.
      rejected = true;
      break;
  }
}

VexSvmOpt::~VexSvmOpt() {}

// The same four names as the constructor. Any other command has no usage text, and callers receive
// null.
const char* VexSvmOpt::usage() const {
  if (command == "vexsvm-train") return TXT_HELP_TRAIN;
  if (command == "vexsvm-test") return TXT_HELP_TEST;
  if (command == "vexsvm-predict") return TXT_HELP_PREDICT;
  if (command == "vexsvm-scale") return TXT_HELP_SCALE;
  return nullptr;
}

// The features are drawn once and kept. Later calls return the same array.
double* VexSvmOpt::x() {
  if (features == nullptr) {
    const unsigned long n = testFeatures * testSamples;  // both at most 2^31 - 1
    try {
      // With the test command's 32-bit bounds on both factors, n fits in a 64-bit unsigned long. A
      // failed allocation is reported naming -M and -N instead of escaping as std::bad_alloc.
      features.reset(new double[n]);
    } catch (const std::bad_alloc&) {
      vex::fault("Unable to allocate memory for %lu x %lu synthetic test values (options -M and -N).", testFeatures,
                 testSamples);
    }
    // Row-major in effect: testSamples rows of testFeatures values, drawn in one sequence. x() and
    // y() share the std::rand stream, so whichever is called first changes the values of both.
    for (unsigned long i = 0; i < n; ++i) features[i] = (double)std::rand() / 2147483647.0;
  }
  return features.get();
}

double* VexSvmOpt::y() {
  if (labels == nullptr) {
    // Only testSamples labels are drawn, one per sample, independent of the feature count.
    labels = std::make_unique<double[]>(testSamples);
    for (unsigned long i = 0; i < testSamples; ++i) {
      const double q = (double)std::rand() / 2147483647.0;
      // Each sample gets the label -1 or +1 by comparing its draw with 0.5, so the random data
      // always form a two-class problem.
      labels[i] = q < 0.5 ? -1.0 : 1.0;
    }
  }
  return labels.get();
}

}  // namespace vexsvm_opt
