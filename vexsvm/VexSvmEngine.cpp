#include "VexSvmEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vexsvm/rsenums.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"

namespace vexsvm_main {

const char* SEPARATOR = ":";
const char* WHITESPACE = " ";
const char* TAG_X_SCALE = "X-scale";
const char* TAG_Y_SCALE = "Y-scale";

namespace {

// Specifications are parsed from a copy of at most 4095 characters.
constexpr size_t SPEC_SIZE = 4096;

void copyText(char* dst, size_t size, const std::string& src) {
  std::strncpy(dst, src.c_str(), size - 1);
  dst[size - 1] = '\0';
}

}  // namespace

double2 readSpec(const std::string& spec) {
  if (spec.empty()) return make_double2(0, 0);
  if (spec.find(':') == std::string::npos) {
    throw vex::AppException("The scale parameter is of incorrect format.");
  }
  char buffer[SPEC_SIZE];
  copyText(buffer, sizeof buffer, spec);
  char* save = nullptr;
  char* first = strtok_r(buffer, SEPARATOR, &save);
  char* second = first != nullptr ? strtok_r(nullptr, SEPARATOR, &save) : nullptr;
  if (first == nullptr || second == nullptr) return make_double2(0, 0);
  first = vex::skipQuotes(first);
  // A number, then nothing but the quotes or spaces that may close the text.
  auto number = [](const char* token, double& value) {
    char* end = nullptr;
    value = std::strtod(token, &end);
    if (end == token) return false;
    while (*end == '"' || *end == '\'' || *end == ' ') ++end;
    return *end == '\0';
  };
  double lo = 0, hi = 0;
  if (!number(first, lo) || !number(second, hi)) {
    throw vex::AppException("The scale parameter is of incorrect format.");
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    throw vex::AppException("The bounds of the scale parameter are not finite numbers.");
  }
  if (hi <= lo) throw vex::AppException("The lower bound of the scale parameter exceeds its upper bound.");
  return make_double2(lo, hi);
}

template <typename T>
void initScale(vexsvm::SvmScale<T>& scale, const vexsvm::SvmData<T>& data) {
  const vexmag::AbstractMatrix<T>& x = data.x();
  const unsigned long rows = x.rows;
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
  const double range = scale.yscale.y - scale.yscale.x;
  if (range != 0) {
    const double span = bound.y - bound.x;
    scale.squaredErrorFactor = (span * span) / (range * range);
  }
}

namespace {

// Checks the tokens of one line of a scaling-parameter file: a pair of
// whole, finite numbers, lower bound first. Refusals name the file and line.
class ScaleLine {
public:
  ScaleLine(const std::string& path, unsigned long number) : path(path), number(number) {}

  [[noreturn]] void refuse(const char* reason) const {
    vex::fault("Invalid scaling parameter file %s, line %lu: %s.", path.c_str(), number, reason);
  }

  double2 pair(char* first, char* second, char* rest) const {
    if (first == nullptr || second == nullptr || rest != nullptr) refuse("not a scaling parameter line");
    const double2 p = make_double2(real(first), real(second));
    if (p.y < p.x) refuse("the lower bound exceeds the upper bound");
    return p;
  }

private:
  const std::string& path;
  unsigned long number;

  double real(const char* token) const {
    char* end = nullptr;
    const double v = std::strtod(token, &end);
    if (end == token || *end != '\0') refuse("not a scaling parameter line");
    if (!std::isfinite(v)) refuse("a value is not a finite number");
    return v;
  }
};

// A feature number: spaces, then decimal digits only.
bool parseFeature(const char* token, unsigned long& j) {
  while (*token == ' ') ++token;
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
// range would scale every value to its lower bound.
template <typename T>
void readScale(vexsvm::SvmScale<T>& scale, const std::string& path) {
  vex::CTextFile file(std::ios_base::in);
  file.open(path.c_str(), false);
  scale.xscale = make_double2(0, 0);
  scale.yscale = make_double2(0, 0);
  enum { NO_BLOCK, X_BLOCK, Y_BLOCK, Y_BOUND_READ } block = NO_BLOCK;
  bool stated = false;

  static const char* const BLANKS = " \t";
  std::map<unsigned long, double2> stored;
  std::string line;
  unsigned long number = 0;
  while (std::getline(file.stream, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(BLANKS) == std::string::npos) continue;
    const ScaleLine check(path, number);
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    char* save = nullptr;
    if (line.find(':') != std::string::npos) {
      char* tag = strtok_r(buffer.data(), SEPARATOR, &save);
      char* lo = strtok_r(nullptr, BLANKS, &save);
      char* hi = lo != nullptr ? strtok_r(nullptr, BLANKS, &save) : nullptr;
      char* rest = hi != nullptr ? strtok_r(nullptr, BLANKS, &save) : nullptr;
      unsigned long j = 0;
      if (tag == nullptr) check.refuse("not a scaling parameter line");
      const double2 pair = check.pair(lo, hi, rest);
      const bool isX = std::strcmp(tag, TAG_X_SCALE) == 0;
      if (isX || std::strcmp(tag, TAG_Y_SCALE) == 0) {
        // A range is written only when its bounds differ.
        if (pair.x == pair.y) check.refuse("the lower bound exceeds the upper bound");
        (isX ? scale.xscale : scale.yscale) = pair;
        block = isX ? X_BLOCK : Y_BLOCK;
        stated = true;
      } else if (parseFeature(tag, j)) {
        if (block != X_BLOCK) check.refuse("a feature bound outside the X-scale block");
        if (j > MAX_SCALE_FEATURE) {
          vex::fault("The feature index %lu in the scaling parameter file %s is too large.", j, path.c_str());
        }
        stored.emplace(j, pair);
        if (j + 1 > scale.features) scale.features = j + 1;
      } else {
        check.refuse("not a scaling parameter line");
      }
    } else {
      char* lo = strtok_r(buffer.data(), BLANKS, &save);
      char* hi = lo != nullptr ? strtok_r(nullptr, BLANKS, &save) : nullptr;
      char* rest = hi != nullptr ? strtok_r(nullptr, BLANKS, &save) : nullptr;
      const double2 pair = check.pair(lo, hi, rest);
      if (block != Y_BLOCK) check.refuse("a label bound not right after a Y-scale line");
      scale.ybound = pair;
      block = Y_BOUND_READ;
    }
  }
  if (file.stream.bad()) vex::fault("failed reading from file: %s", path.c_str());
  if (!stated) vex::fault("Invalid scaling parameter file %s: it states no X-scale or Y-scale range.", path.c_str());
  if (block == Y_BLOCK) vex::fault("Invalid scaling parameter file %s: the Y-scale line has no bound line.", path.c_str());

  scale.bounds = std::make_unique<vexsvm::HostVector<double2>>(scale.features, make_double2(0, 0), vex::MEM_HOST);
  for (const auto& entry : stored) scale.bounds->set(entry.first, entry.second);

  const double range = scale.yscale.y - scale.yscale.x;
  if (range != 0) {
    const double span = scale.ybound.y - scale.ybound.x;
    scale.squaredErrorFactor = (span * span) / (range * range);
  }
}

template <typename T>
void extendBounds(vexsvm::SvmScale<T>& scale, unsigned long features) {
  const unsigned long n = scale.bounds != nullptr ? scale.bounds->length() : 0;
  if (scale.xscale.x == scale.xscale.y || n >= features) return;
  auto bounds = std::make_unique<vexsvm::HostVector<double2>>(features, make_double2(0, 0), vex::MEM_HOST);
  for (unsigned long j = 0; j < n; ++j) bounds->set(j, scale.bounds->get(j));
  scale.bounds = std::move(bounds);
  scale.features = features;
}

template <typename T>
void writeScale(const vexsvm::SvmScale<T>& scale, const std::string& path) {
  vex::CTextFile file(std::ios_base::out | std::ios_base::trunc);
  file.open(path.c_str(), false);
  // A feature without a bound was constant or absent: it gets no line.
  if (scale.xscale.x != scale.xscale.y) file.printf("%s: %g %g\n", TAG_X_SCALE, scale.xscale.x, scale.xscale.y);
  if (scale.bounds != nullptr) {
    for (unsigned long j = 0; j < scale.bounds->length(); ++j) {
      const double2 b = scale.bounds->get(j);
      if (b.x == 0 && b.y == 0) continue;
      file.printf("  %lu: %g %g\n", j, b.x, b.y);
    }
  }
  if (scale.yscale.x != scale.yscale.y) {
    file.printf("%s: %g %g\n", TAG_Y_SCALE, scale.yscale.x, scale.yscale.y);
    file.printf("  %g %g\n", scale.ybound.x, scale.ybound.y);
  }
  file.stream.flush();
  if (!file.stream.good()) vex::fault("failed writing to file: %s", path.c_str());
}

template <typename T>
void assignScale(vexsvm::SvmScale<T>& scale, const vexsvm::SvmScale<T>& other) {
  if (&scale == &other) return;
  const vexsvm::HostVector<double2>& source = other.xbound();
  scale.xscale = other.xscale;
  scale.yscale = other.yscale;
  scale.features = other.features;
  const unsigned long n = source.length();
  if (scale.bounds == nullptr || scale.bounds->length() != n) {
    scale.bounds = std::make_unique<vexsvm::HostVector<double2>>(n, vex::MEM_HOST);
  }
  for (unsigned long j = 0; j < n; ++j) scale.bounds->set(j, source.get(j));
  scale.ybound = other.ybound;
  scale.squaredErrorFactor = other.squaredErrorFactor;
}

template <typename T>
void configure(vexsvm::SvmContext<T>& context, const std::string& svmType, const std::string& kernelType) {
  static const char* const TYPES[] = {"smo-C-classification", "smo-nu-classification", "smo-one-class",
                                      "smo-epsilon-regression", "smo-nu-regression"};
  static const char* const KERNELS[] = {"linear", "polynomial", "radial", "sigmoid"};
  int type = vexsvm::SVM_TYPE_NONE;
  for (int k = 0; k < 5; ++k) {
    if (svmType == TYPES[k]) type = k;
  }
  int kernel = SVM_KERNEL_NONE;
  for (int k = 0; k < 4; ++k) {
    if (kernelType == KERNELS[k]) kernel = k;
  }
  // Copies first: the names may be the record's own strings.
  const std::string typeName = svmType;
  const std::string kernelName = kernelType;
  context.configure(type, kernel);
  context.svmTypeName = typeName;
  context.kernelName = kernelName;
}

template <typename T>
void setWeights(vexsvm::SvmContext<T>& context, const std::string& spec) {
  if (spec.empty()) return;
  char buffer[SPEC_SIZE];
  copyText(buffer, sizeof buffer, spec);
  char* save = nullptr;
  char* label = strtok_r(buffer, SEPARATOR, &save);
  if (label != nullptr) label = vex::skipQuotes(label);
  while (label != nullptr) {
    char* weight = strtok_r(nullptr, WHITESPACE, &save);
    if (weight == nullptr) break;
    const T w = std::strtod(weight, nullptr);
    if (!(w > 0) || !std::isfinite(w)) throw vex::AppException("Invalid classification weight.");
    context.addClassWeight(std::strtod(label, nullptr), w);
    label = strtok_r(nullptr, SEPARATOR, &save);
  }
}

template <typename T>
vexsvm::HostVector<double2>* readerBounds(vexsvm::UserFileReader<T>& reader) {
  if (reader.xbound != nullptr) return reader.xbound.get();
  if (reader.featureBounds.empty()) {
    reader.xbound = std::make_unique<vexsvm::HostVector<double2>>(vex::MEM_HOST);
    return reader.xbound.get();
  }
  // The bound lines cover every feature of the training data; the support
  // vectors may end sooner (their last features 0 after scaling), and the
  // features past them must still be scaled.
  const unsigned long last = reader.featureBounds.rbegin()->first;
  if (last > MAX_SCALE_FEATURE) {
    vex::fault("The feature index %lu in the model file %s is too large.", last, reader.path.c_str());
  }
  const unsigned long n = std::max(reader.features, last + 1);
  reader.xbound = std::make_unique<vexsvm::HostVector<double2>>(n, make_double2(0, 0), vex::MEM_HOST);
  for (const auto& entry : reader.featureBounds) reader.xbound->set(entry.first, entry.second);
  return reader.xbound.get();
}

template void initScale<double>(vexsvm::SvmScale<double>&, const vexsvm::SvmData<double>&);
template void readScale<double>(vexsvm::SvmScale<double>&, const std::string&);
template void extendBounds<double>(vexsvm::SvmScale<double>&, unsigned long);
template void writeScale<double>(const vexsvm::SvmScale<double>&, const std::string&);
template void assignScale<double>(vexsvm::SvmScale<double>&, const vexsvm::SvmScale<double>&);
template void configure<double>(vexsvm::SvmContext<double>&, const std::string&, const std::string&);
template void setWeights<double>(vexsvm::SvmContext<double>&, const std::string&);
template vexsvm::HostVector<double2>* readerBounds<double>(vexsvm::UserFileReader<double>&);

}  // namespace vexsvm_main
