#include "VexSvmEngine.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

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
// Lines of a scaling-parameter file are examined up to 1023 characters.
constexpr size_t LINE_SIZE = 1024;

void copyText(char* dst, size_t size, const std::string& src) {
  std::strncpy(dst, src.c_str(), size - 1);
  dst[size - 1] = '\0';
}

// An unsigned decimal feature index (leading spaces skipped); false when the
// token is not one.
bool parseFeature(const char* token, unsigned long& j) {
  while (*token == ' ') ++token;
  if (*token < '0' || *token > '9') return false;
  j = std::strtoul(token, nullptr, 10);
  return true;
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
  const double lo = std::strtod(first, nullptr);
  const double hi = std::strtod(second, nullptr);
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

template <typename T>
void readScale(vexsvm::SvmScale<T>& scale, const std::string& path) {
  vex::CTextFile file(std::ios_base::in);
  file.open(path.c_str(), false);

  std::map<unsigned long, double2> stored;
  std::string line;
  char buffer[LINE_SIZE];
  while (std::getline(file.stream, line)) {
    copyText(buffer, sizeof buffer, line);
    char* save = nullptr;
    if (std::strchr(buffer, ':') != nullptr) {
      char* tag = strtok_r(buffer, SEPARATOR, &save);
      char* lo = tag != nullptr ? strtok_r(nullptr, WHITESPACE, &save) : nullptr;
      char* hi = lo != nullptr ? strtok_r(nullptr, WHITESPACE, &save) : nullptr;
      if (hi == nullptr) continue;
      const double2 pair = make_double2(std::strtod(lo, nullptr), std::strtod(hi, nullptr));
      unsigned long j = 0;
      if (std::strcmp(tag, TAG_X_SCALE) == 0) {
        scale.xscale = pair;
      } else if (std::strcmp(tag, TAG_Y_SCALE) == 0) {
        scale.yscale = pair;
      } else if (parseFeature(tag, j)) {
        if (j > MAX_SCALE_FEATURE) {
          vex::fault("The feature index %lu in the scaling parameter file %s is too large.", j, path.c_str());
        }
        stored.emplace(j, pair);
        if (j + 1 > scale.features) scale.features = j + 1;
      }
    } else {
      char* lo = strtok_r(buffer, WHITESPACE, &save);
      char* hi = lo != nullptr ? strtok_r(nullptr, WHITESPACE, &save) : nullptr;
      if (hi == nullptr) continue;
      scale.ybound = make_double2(std::strtod(lo, nullptr), std::strtod(hi, nullptr));
    }
  }
  if (file.stream.bad()) vex::fault("failed reading from file: %s", path.c_str());

  scale.bounds = std::make_unique<vexsvm::HostVector<double2>>(scale.features, make_double2(0, 0), vex::MEM_HOST);
  for (const auto& entry : stored) scale.bounds->set(entry.first, entry.second);

  const double range = scale.yscale.y - scale.yscale.x;
  if (range != 0) {
    const double span = scale.ybound.y - scale.ybound.x;
    scale.squaredErrorFactor = (span * span) / (range * range);
  }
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
    if (w <= 0) throw vex::AppException("Invalid classification weight.");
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
  reader.xbound = std::make_unique<vexsvm::HostVector<double2>>(reader.features, make_double2(0, 0), vex::MEM_HOST);
  for (const auto& entry : reader.featureBounds) {
    if (entry.first < reader.features) reader.xbound->set(entry.first, entry.second);
  }
  return reader.xbound.get();
}

template void initScale<double>(vexsvm::SvmScale<double>&, const vexsvm::SvmData<double>&);
template void readScale<double>(vexsvm::SvmScale<double>&, const std::string&);
template void writeScale<double>(const vexsvm::SvmScale<double>&, const std::string&);
template void assignScale<double>(vexsvm::SvmScale<double>&, const vexsvm::SvmScale<double>&);
template void configure<double>(vexsvm::SvmContext<double>&, const std::string&, const std::string&);
template void setWeights<double>(vexsvm::SvmContext<double>&, const std::string&);
template vexsvm::HostVector<double2>* readerBounds<double>(vexsvm::UserFileReader<double>&);

}  // namespace vexsvm_main
