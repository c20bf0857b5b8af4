/*
 * Turns option text into scale ranges and class weights, and measures a data set's feature and
 * label bounds for scaling. It reads and writes the scaling-parameter file: writeScale emits an
 * X-scale line, its feature lines, then a Y-scale line and its bound line, and readScale accepts
 * only that layout. It converts between stored bounds and the noBound marker, warns about named
 * features that have no bound, and copies scales. For model files it turns bound lines into a
 * feature bound vector and checks the header lines against the SVM type and kernel. Bad input ends
 * in a thrown AppException or in vex::fault.
 */
#include "VexSvmEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VexSvmOpt.h"
#include "vexsvm/rsenums.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vextext.h"

namespace vexsvm_main {

const char* SEPARATOR = ":";
const char* TAG_X_SCALE = "X-scale";
const char* TAG_Y_SCALE = "Y-scale";

double2 readSpec(const std::string& spec) {
  // (0,0) is the empty range, which the rest of this file treats as no scaling.
  if (spec.empty()) return make_double2(0, 0);
  // Exactly two numbers around one ':'; quotes may wrap the whole text.
  const size_t colon = spec.find(':');
  if (colon == std::string::npos || spec.find(':', colon + 1) != std::string::npos) {
    throw vex::AppException("The scale parameter is of incorrect format.");
  }
  std::string text = spec;
  // The NUL ends the first number at the colon, so each token is checked and converted on its own.
  text[colon] = '\0';
  const char* first = vex::skipQuotes(&text[0]);
  const char* second = &text[colon + 1];
  long double lo = 0, hi = 0;
  if (!vexsvm_opt::parseNumber(first, lo) || !vexsvm_opt::parseNumber(second, hi)) {
    throw vex::AppException("The scale parameter is of incorrect format.");
  }
  // parseNumber only validates; the stored bounds come from strtod.
  const double2 range = make_double2(std::strtod(first, nullptr), std::strtod(second, nullptr));
  if (!std::isfinite(range.x) || !std::isfinite(range.y)) {
    throw vex::AppException("The bounds of the scale parameter are not finite numbers.");
  }
  // Equal bounds are refused too: "1:1" fails, while "-1:1" gives (-1,1).
  if (range.y <= range.x) throw vex::AppException("The lower bound of the scale parameter exceeds its upper bound.");
  return range;
}

template <typename T>
void initScale(vexsvm::SvmScale<T>& scale, const vexsvm::SvmData<T>& data) {
  const vexmag::AbstractMatrix<T>& x = data.x();
  const unsigned long rows = x.rows;
  // Refused here, because the label bounds below start from row 0.
  if (rows == 0) throw vex::AppException("Unable to scale an empty data set.");
  scale.features = x.features;
  // Per-feature bounds only when the features are scaled: sparse data may
  // have a huge largest index and few values.
  const bool scaled = scale.xscale.x != scale.xscale.y;
  scale.bounds =
      std::make_unique<vexsvm::HostVector<double2>>(scaled ? x.features : 0, make_double2(0, 0), vex::MEM_HOST);
  if (scaled) x.measure(*scale.bounds);

  if (scale.yscale.x == scale.yscale.y) return;
  double2 bound = make_double2(data.y(0), data.y(0));
  for (unsigned long i = 1; i < rows; ++i) {
    const double y = data.y(i);
    if (y < bound.x) bound.x = y;
    if (y > bound.y) bound.y = y;
  }
  scale.ybound = bound;
  // For example, labels 3, 7, 5 give ybound (3,7).
  if (scale.yscale.y - scale.yscale.x != 0) scale.squaredErrorFactor = vexsvm::squaredErrorFactor(bound, scale.yscale);
}

namespace {

// Checks the tokens of one line of a scaling-parameter file: a pair of
// whole, finite numbers, lower bound first. Refusals name the file and line.
class ScaleLine {
public:
  // Keeps path by reference, so the ScaleLine must not outlive the caller's string.
  ScaleLine(const std::string& path, unsigned long number) : path(path), number(number) {}

  [[noreturn]] void refuse(const std::string& reason) const {
    vex::fault("Invalid scaling parameter file %s, line %lu: %s.", vex::shownPath(path).c_str(), number,
               reason.c_str());
  }

  double2 pair(char* first, char* second, char* rest) const {
    // Exactly two tokens; a third, or a missing one, refuses the line.
    if (first == nullptr || second == nullptr || rest != nullptr) refuse("not a scaling parameter line");
    const double2 p = make_double2(real(first), real(second));
    // Equal bounds pass here; range lines refuse them separately.
    if (p.y < p.x) refuse("the lower bound exceeds the upper bound");
    return p;
  }

private:
  const std::string& path;
  unsigned long number;

  double real(const char* token) const {
    char* end = nullptr;
    const double v = std::strtod(token, &end);
    // The whole token must be a number: "2.5x" and an empty token are refused.
    if (end == token || *end != '\0') refuse("not a scaling parameter line");
    if (!std::isfinite(v)) refuse("a value is not a finite number");
    return v;
  }
};

// A feature number: spaces, then decimal digits only.
bool parseFeature(const char* token, unsigned long& j) {
  while (*token == ' ') ++token;
  // A sign or other leading character is refused, although strtoul would accept "-1" or "+1". "
  // 12" gives 12.
  if (*token < '0' || *token > '9') return false;
  char* end = nullptr;
  j = std::strtoul(token, &end, 10);
  return *end == '\0';
}

}  // namespace

// Every line must be one that writeScale writes (blank lines aside), in its
// place: a file in another format, or with values that would scale to NaN,
// is refused rather than leaving the data unscaled. The file decides both
// ranges: a range it does not state has no bounds here, and the options'
// range would scale every value to its lower bound. An X-scale line without
// feature lines is what writeScale writes of data whose features are all 0:
// every feature is left out, as measuring left them out.
template <typename T>
void readScale(vexsvm::SvmScale<T>& scale, const std::string& path) {
  vex::CTextFile file(std::ios_base::in);
  file.open(path.c_str(), false);
  // Reset so that a range the file does not state means no scaling.
  scale.xscale = make_double2(0, 0);
  scale.yscale = make_double2(0, 0);
  // Tracks which line may come next. Y_BOUND_READ follows the label bound line, so a second bound
  // line, or a feature line after the Y block, is refused.
  enum { NO_BLOCK, X_BLOCK, Y_BLOCK, Y_BOUND_READ } block = NO_BLOCK;
  // Line of the X-scale and of the Y-scale line: a second would replace the
  // first without a word.
  unsigned long rangeLine[2] = {0, 0};

  static const char* const BLANKS = " \t";
  std::map<unsigned long, double2> stored;
  std::string line;
  unsigned long number = 0;
  while (std::getline(file.stream, line)) {
    ++number;
    // Every file writeScale writes ends with a line end: a last line
    // without one was cut, and "2.5" would read as "2." unnoticed.
    if (file.stream.eof()) {
      vex::fault("The scaling parameter file %s looks cut: its last line, %lu, has no line end.",
                 vex::shownPath(path).c_str(), number);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(BLANKS) == std::string::npos) continue;
    const ScaleLine check(path, number);
    // A writable copy, since strtok_r writes NULs into what it splits.
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    char* save = nullptr;
    // A colon marks a range line ("X-scale: -1 1") or a feature line ("  12: 0 5"). The tag is the
    // text before the colon, and the bounds are split on blanks.
    if (line.find(':') != std::string::npos) {
      char* tag = strtok_r(buffer.data(), SEPARATOR, &save);
      char* lo = strtok_r(nullptr, BLANKS, &save);
      char* hi = lo != nullptr ? strtok_r(nullptr, BLANKS, &save) : nullptr;
      char* rest = hi != nullptr ? strtok_r(nullptr, BLANKS, &save) : nullptr;
      unsigned long j = 0;
      // Null when the line holds nothing but colons.
      if (tag == nullptr) check.refuse("not a scaling parameter line");
      const double2 pair = check.pair(lo, hi, rest);
      const bool isX = std::strcmp(tag, TAG_X_SCALE) == 0;
      if (isX || std::strcmp(tag, TAG_Y_SCALE) == 0) {
        // A range is written only when its bounds differ.
        if (pair.x == pair.y) check.refuse("the lower bound exceeds the upper bound");
        unsigned long& first = rangeLine[isX ? 0 : 1];
        if (first != 0) {
          check.refuse("a second " + std::string(tag) + " line (the first is line " + std::to_string(first) + ")");
        }
        first = number;
        (isX ? scale.xscale : scale.yscale) = pair;
        block = isX ? X_BLOCK : Y_BLOCK;
      } else if (parseFeature(tag, j)) {
        if (block != X_BLOCK) check.refuse("a feature bound outside the X-scale block");
        // Caps the index before the bound vector is sized from it.
        if (j > MAX_SCALE_FEATURE) {
          vex::fault("The feature index %lu in the scaling parameter file %s is too large.", j,
                     vex::shownPath(path).c_str());
        }
        if (!stored.emplace(j, pair).second) {
          check.refuse("a second bound line of feature " + std::to_string(j));
        }
        // The feature count is the highest index plus one: lines for 0 and 7 give 8, and features
        // 1 to 6 get (0,0).
        if (j + 1 > scale.features) scale.features = j + 1;
      } else {
        check.refuse("not a scaling parameter line");
      }
    } else {
      // A line without a colon can only be the label bound line, directly after Y-scale.
      char* lo = strtok_r(buffer.data(), BLANKS, &save);
      char* hi = lo != nullptr ? strtok_r(nullptr, BLANKS, &save) : nullptr;
      char* rest = hi != nullptr ? strtok_r(nullptr, BLANKS, &save) : nullptr;
      const double2 pair = check.pair(lo, hi, rest);
      if (block != Y_BLOCK) check.refuse("a label bound not right after a Y-scale line");
      scale.ybound = pair;
      block = Y_BOUND_READ;
    }
  }
  // End of file ends the loop normally; only a stream failure is reported.
  if (file.stream.bad()) vex::fault("failed reading from file: %s", vex::shownPath(path).c_str());
  if (rangeLine[0] == 0 && rangeLine[1] == 0) {
    vex::fault("Invalid scaling parameter file %s: it states no X-scale or Y-scale range.",
               vex::shownPath(path).c_str());
  }
  // A Y-scale line whose bound line never came.
  if (block == Y_BLOCK) {
    vex::fault("Invalid scaling parameter file %s: the Y-scale line has no bound line.", vex::shownPath(path).c_str());
  }

  // Unlisted features keep (0,0), which writeScale writes for none.
  scale.bounds = std::make_unique<vexsvm::HostVector<double2>>(scale.features, make_double2(0, 0), vex::MEM_HOST);
  for (const auto& entry : stored) scale.bounds->set(entry.first, entry.second);

  // Only when a y range was read.
  if (scale.yscale.y - scale.yscale.x != 0) {
    scale.squaredErrorFactor = vexsvm::squaredErrorFactor(scale.ybound, scale.yscale);
  }
}

template <typename T>
void leaveOutUnbounded(vexsvm::SvmScale<T>& scale) {
  // Nothing to mark when x is not scaled or no bounds exist.
  if (scale.xscale.x == scale.xscale.y || scale.bounds == nullptr) return;
  vexsvm::HostVector<double2>& bounds = *scale.bounds;
  for (unsigned long j = 0; j < bounds.length(); ++j) {
    const double2 b = bounds.get(j);
    // (0,0) is replaced by the noBound marker, so the feature is left out instead of scaled to a
    // point.
    if (b.x == 0 && b.y == 0) bounds.set(j, vexsvm::noBound());
  }
}

template <typename T>
void warnUnbounded(const vexsvm::SvmScale<T>& scale, const std::vector<bool>& named, const std::string& dataPath,
                   const char* boundsKind, const std::string& boundsPath, unsigned long base, const char* reason) {
  if (scale.xscale.x == scale.xscale.y) return;
  const vexsvm::HostVector<double2>& bounds = scale.xbound();
  // Warns about features the data names that lie past the bounds or carry the noBound marker. The
  // index shown is shifted by base: with base 1, feature 0 prints as 1.
  for (unsigned long j = 0; j < named.size(); ++j) {
    if (!named[j] || (j < bounds.length() && !vexsvm::isNoBound(bounds.get(j)))) continue;
    vex::printf("Warning: feature %lu of %s has no bound in the %s %s; it is left out%s.\n", j + base,
                vex::shownPath(dataPath).c_str(), boundsKind, vex::shownPath(boundsPath).c_str(), reason);
  }
}

template <typename T>
void writeScale(const vexsvm::SvmScale<T>& scale, vex::CFile& file) {
  // Numbers as the model writer writes them: they read back exactly.
  using vexsvm::RealText;
  if (scale.xscale.x != scale.xscale.y) {
    file.printf("%s: %s %s\n", TAG_X_SCALE, RealText(scale.xscale.x).c_str(), RealText(scale.xscale.y).c_str());
  }
  // A feature without a bound (0 wherever measured) gets no line.
  if (scale.bounds != nullptr) {
    for (unsigned long j = 0; j < scale.bounds->length(); ++j) {
      const double2 b = scale.bounds->get(j);
      // Features at (0,0) or noBound get no line, and readScale reads them back as (0,0).
      if ((b.x == 0 && b.y == 0) || vexsvm::isNoBound(b)) continue;
      // Feature indices are written from 0, with no base added.
      file.printf("  %lu: %s %s\n", j, RealText(b.x).c_str(), RealText(b.y).c_str());
    }
  }
  if (scale.yscale.x != scale.yscale.y) {
    file.printf("%s: %s %s\n", TAG_Y_SCALE, RealText(scale.yscale.x).c_str(), RealText(scale.yscale.y).c_str());
    file.printf("  %s %s\n", RealText(scale.ybound.x).c_str(), RealText(scale.ybound.y).c_str());
  }
}

template <typename T>
void assignScale(vexsvm::SvmScale<T>& scale, const vexsvm::SvmScale<T>& other) {
  // Copying a scale onto itself would be a no-op, so it returns early.
  if (&scale == &other) return;
  const vexsvm::HostVector<double2>& source = other.xbound();
  scale.xscale = other.xscale;
  scale.yscale = other.yscale;
  scale.features = other.features;
  const unsigned long n = source.length();
  // The existing vector is reused when its length matches; otherwise a new one is allocated.
  if (scale.bounds == nullptr || scale.bounds->length() != n) {
    scale.bounds = std::make_unique<vexsvm::HostVector<double2>>(n, vex::MEM_HOST);
  }
  for (unsigned long j = 0; j < n; ++j) scale.bounds->set(j, source.get(j));
  scale.ybound = other.ybound;
  scale.squaredErrorFactor = other.squaredErrorFactor;
}

template <typename T>
void configure(vexsvm::SvmContext<T>& context, const std::string& svmType, const std::string& kernelType) {
  // Copies first: the names may be the record's own strings.
  const std::string typeName = svmType;
  const std::string kernelName = kernelType;
  // The type codes are set from the copies before the names are stored.
  context.configure(vexsvm::svmTypeCode(typeName), vexsvm::kernelCode(kernelName));
  context.svmTypeName = typeName;
  context.kernelName = kernelName;
}

template <typename T>
void setWeights(vexsvm::SvmContext<T>& context, const std::string& spec) {
  std::istringstream entries(spec);
  std::string entry;
  // Entries are split on whitespace, each "label:weight": "1:2.5" weights label 1 by 2.5, while
  // "1.5:2" and "1:2:3" are refused.
  while (entries >> entry) {
    // Quotes may open the list (and close it: the weight may end in them).
    std::string text = entry;
    char* label = vex::skipQuotes(&text[0]);
    char* colon = std::strchr(label, ':');
    long double l = 0, w = 0;
    const bool oneColon = colon != nullptr && std::strchr(colon + 1, ':') == nullptr;
    if (oneColon) *colon = '\0';
    if (!oneColon || !vexsvm_opt::parseNumber(label, l) ||
        !vexsvm_opt::parseNumber(colon + 1, w) || !(l == std::floor(l) && l >= INT_MIN && l <= INT_MAX)) {
      vexsvm_opt::refuseWeightEntry(entry);
    }
    const T weight = std::strtod(colon + 1, nullptr);
    // The negated test also catches NaN. A weight of 0 or below, or an infinite one, is refused.
    if (!(weight > 0) || !std::isfinite(weight)) {
      vex::fault("Invalid classification weight. The weight %s of label %lld in option -w is not a finite number above 0.",
                 vexsvm::RealText(weight).c_str(), (long long)l);
    }
    context.addClassWeight((T)l, weight);
  }
}

template <typename T>
vexsvm::HostVector<double2>* readerBounds(vexsvm::UserFileReader<T>& reader) {
  // Built once and cached on the reader.
  if (reader.xbound != nullptr) return reader.xbound.get();
  // Without bound lines the result is an empty vector.
  if (reader.featureBounds.empty()) {
    reader.xbound = std::make_unique<vexsvm::HostVector<double2>>(vex::MEM_HOST);
    return reader.xbound.get();
  }
  // The bound lines cover every feature of the training data; the support
  // vectors may end sooner (their last features 0 after scaling), and the
  // features past them must still be scaled.
  const unsigned long last = reader.featureBounds.rbegin()->first;
  if (last > MAX_SCALE_FEATURE) {
    vex::fault("The feature index %lu in the model file %s is too large.", last, vex::shownPath(reader.path).c_str());
  }
  // The writer gives every support-vector feature its line: fewer lines
  // mean lost ones, whose features would scale to the lower bound unnoticed.
  if (last + 1 < reader.features) {
    vex::fault("The model file %s has scaling bound lines for %lu features, but its support vectors have %lu.",
               vex::shownPath(reader.path).c_str(), last + 1, reader.features);
  }
  // Covers the highest bound line even past the support vectors: lines up to 9 with 7 features
  // give 10 entries. Features without a line get (0,0).
  const unsigned long n = std::max(reader.features, last + 1);
  reader.xbound = std::make_unique<vexsvm::HostVector<double2>>(n, make_double2(0, 0), vex::MEM_HOST);
  for (const auto& entry : reader.featureBounds) reader.xbound->set(entry.first, entry.second);
  return reader.xbound.get();
}

namespace {

bool isKernelKey(int key) { return key == vexsvm::KEY_DEGREE || key == vexsvm::KEY_GAMMA || key == vexsvm::KEY_COEF0; }

}  // namespace

template <typename T>
void checkHeaderLines(const vexsvm::UserFileReader<T>& reader, int category, int kernel) {
  const std::string shown = vex::shownPath(reader.path);
  const char* path = shown.c_str();
  // Bound for the SVM type and kernel; found before missing, and the first fault reported ends the
  // check. The kernel keys get a message naming the kernel.
  for (int key = 0; key < vexsvm::KEY_COUNT; ++key) {
    const unsigned long line = reader.keyLine[key];
    if (line != 0 && !vexsvm::keyBelongs(key, category, kernel)) {
      if (isKernelKey(key)) {
        vex::fault("The model file %s has a %s line (line %lu), which its %s kernel does not use.", path,
                   reader.keys[key], line, reader.kernelType.c_str());
      }
      vex::fault("The model file %s has a %s line (line %lu), which a %s model does not have.", path, reader.keys[key],
                 line, reader.svmType.c_str());
    }
  }
  // Required keys with no line are reported, kernel keys again with the kernel's name.
  for (int key = 0; key < vexsvm::KEY_COUNT; ++key) {
    if (reader.keyLine[key] != 0 || !vexsvm::keyRequired(key, category, kernel)) continue;
    if (isKernelKey(key)) {
      vex::fault("The model file %s has no %s line for its %s kernel.", path, reader.keys[key],
                 reader.kernelType.c_str());
    }
    vex::fault("The model file %s has no %s line.", path, reader.keys[key]);
  }
}

template <typename T>
void checkHeaderValues(const vexsvm::UserFileReader<T>& reader, const vexsvm::SvmContext<T>& context) {
  const std::string shown = vex::shownPath(reader.path);
  const char* path = shown.c_str();
  // Names the offending line when the key has one; otherwise reports that the line is absent.
  const auto refuse = [&](const char* message, int key, const std::string& value) {
    const unsigned long line = reader.keyLine[key];
    if (line == 0) vex::fault("%s: the model file %s has no %s line.", message, path, reader.keys[key]);
    vex::fault("%s '%s' in the model file %s at line %lu.", message, vexsvm::shownText(value.c_str()).c_str(), path,
               line);
  };
  if (context.svmType == vexsvm::SVM_TYPE_NONE) refuse("Unsupported SVM type", vexsvm::KEY_SVM_TYPE, reader.svmType);
  if (context.kernelType == SVM_KERNEL_NONE) {
    refuse("Unsupported kernel type", vexsvm::KEY_KERNEL_TYPE, reader.kernelType);
  }
  // Degree is a whole number from 0 (the reader refuses any other), and
  // Gamma a finite one: what remains is a negative Gamma.
  if (!(reader.gamma >= 0)) {
    vex::fault("Invalid gamma or degree parameters in the model file %s at line %lu: Gamma: %s is negative.", path,
               reader.keyLine[vexsvm::KEY_GAMMA], vexsvm::RealText(reader.gamma).c_str());
  }
}

template <typename T>
void checkProbabilityLines(const vexsvm::UserFileReader<T>& reader, int category) {
  static const char* const NONE = "The model does not contain probability parameters.";
  const std::string shown = vex::shownPath(reader.path);
  const char* path = shown.c_str();
  // Classification needs both probability lines.
  if (category == vexsvm::SVM_CLASSIFICATION) {
    for (int key : {vexsvm::KEY_PROBABILITY_A, vexsvm::KEY_PROBABILITY_B}) {
      if (reader.keyLine[key] == 0) vex::fault("%s The model file %s has no %s line.", NONE, path, reader.keys[key]);
    }
  } else if (category == vexsvm::SVM_REGRESSION) {
    // Regression needs a Sigma line whose value is not 0.
    const unsigned long line = reader.keyLine[vexsvm::KEY_SIGMA];
    if (line == 0) vex::fault("%s The model file %s has no %s line.", NONE, path, reader.keys[vexsvm::KEY_SIGMA]);
    if (reader.sigma == 0) vex::fault("%s The model file %s has Sigma: 0 at line %lu.", NONE, path, line);
  } else {
    // Other model types carry no probability parameters, so asking for them is refused.
    vex::fault("%s The model file %s holds a %s model (line %lu), which has none.", NONE, path, reader.svmType.c_str(),
               reader.keyLine[vexsvm::KEY_SVM_TYPE]);
  }
}

// Only double is instantiated.
template void initScale<double>(vexsvm::SvmScale<double>&, const vexsvm::SvmData<double>&);
template void readScale<double>(vexsvm::SvmScale<double>&, const std::string&);
template void leaveOutUnbounded<double>(vexsvm::SvmScale<double>&);
template void warnUnbounded<double>(const vexsvm::SvmScale<double>&, const std::vector<bool>&, const std::string&,
                                    const char*, const std::string&, unsigned long, const char*);
template void writeScale<double>(const vexsvm::SvmScale<double>&, vex::CFile&);
template void assignScale<double>(vexsvm::SvmScale<double>&, const vexsvm::SvmScale<double>&);
template void configure<double>(vexsvm::SvmContext<double>&, const std::string&, const std::string&);
template void setWeights<double>(vexsvm::SvmContext<double>&, const std::string&);
template vexsvm::HostVector<double2>* readerBounds<double>(vexsvm::UserFileReader<double>&);
template void checkHeaderLines<double>(const vexsvm::UserFileReader<double>&, int, int);
template void checkHeaderValues<double>(const vexsvm::UserFileReader<double>&, const vexsvm::SvmContext<double>&);
template void checkProbabilityLines<double>(const vexsvm::UserFileReader<double>&, int);

}  // namespace vexsvm_main
