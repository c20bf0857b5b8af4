// Engine operations that only the command-line program uses: text forms of a
// scale (range specifications and the scaling-parameter file), measuring and
// copying a scale, the parameter record's set-up from type and kernel names
// and from the class-weight options, and the optional arrays of a model file.
#pragma once

#include <cuda_runtime.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/vexfile.h"
#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsfilereader.h"
#include "vexsvm/rsfilewriter.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsscale.h"
#include "vexsvm/rsvector.h"

namespace vexsvm_main {

// Texts of the scaling-parameter file.
extern const char* SEPARATOR;
extern const char* TAG_X_SCALE;
extern const char* TAG_Y_SCALE;

// Largest feature index a scaling-parameter file may name: its bounds vector
// is allocated up to that index, so a stray huge index must not ask for
// gigabytes.
constexpr unsigned long MAX_SCALE_FEATURE = (1ul << 26) - 1;

// "lo:hi" as (lo, hi), two finite numbers with lo < hi; an empty text is
// (0, 0), no scaling.
double2 readSpec(const std::string& spec);

// Measures the feature bounds (when the x range is set) and the label bounds
// (when the y range is set) of a data set.
template <typename T>
void initScale(vexsvm::SvmScale<T>& scale, const vexsvm::SvmData<T>& data);

// Reads a scaling-parameter file into scale; ranges the file does not state
// keep their values.
template <typename T>
void readScale(vexsvm::SvmScale<T>& scale, const std::string& path);

// Marks every feature bound (0, 0) of a scale with x range as no bound
// (vexsvm::noBound), to be left out: a scaling-parameter file has no line
// for such a feature, whether the data it was measured on never held the
// feature or held it only as 0, so that restoring the file scales as
// measuring did.
template <typename T>
void leaveOutUnbounded(vexsvm::SvmScale<T>& scale);

// Warns once for each named feature that a scale with x range has no bound
// for (past its bounds, or marked as none): it is left out. Features are
// numbered as in the data file (from base); the bounds come from the
// boundsKind ("model file", "scaling parameter file") at boundsPath, and
// reason ends the warning.
template <typename T>
void warnUnbounded(const vexsvm::SvmScale<T>& scale, const std::vector<bool>& named, const std::string& dataPath,
                   const char* boundsKind, const std::string& boundsPath, unsigned long base, const char* reason);

// Writes a scaling-parameter file into file, opened for output; the caller
// commits it.
template <typename T>
void writeScale(const vexsvm::SvmScale<T>& scale, vex::CFile& file);

// Copies other into scale (bounds as an owned copy).
template <typename T>
void assignScale(vexsvm::SvmScale<T>& scale, const vexsvm::SvmScale<T>& other);

// Sets the SVM type and kernel from their names; unknown names are recorded
// as codes that initialize() rejects.
template <typename T>
void configure(vexsvm::SvmContext<T>& context, const std::string& svmType, const std::string& kernelType);

// Adds the class weights of "label:weight label:weight ..."; refuses an
// entry of another form, naming it, and a weight that is not above 0.
template <typename T>
void setWeights(vexsvm::SvmContext<T>& context, const std::string& spec);

// The per-feature bounds of a model file (a feature without a line has
// (0, 0)): as many as the support vectors' features or the bound lines,
// whichever is more; an empty vector when the file has none. Made once and
// owned by the reader.
template <typename T>
vexsvm::HostVector<double2>* readerBounds(vexsvm::UserFileReader<T>& reader);

// Refuses a model file with a line that its type or kernel does not use
// (keyBelongs), or without a line that it needs (keyRequired): Degree,
// Gamma, Coef0 of its kernel, otherwise read as 0; Rho; Labels and NrSV of
// classification. category and kernel are the context's codes.
template <typename T>
void checkHeaderLines(const vexsvm::UserFileReader<T>& reader, int category, int kernel);

// Refuses the values of a model file's header that the parameter record
// refuses ("Unsupported SVM type", "Unsupported kernel type", "Invalid gamma
// or degree parameters"), naming the file and the line, before the record
// is initialised; context is configured from the reader's names.
template <typename T>
void checkHeaderValues(const vexsvm::UserFileReader<T>& reader, const vexsvm::SvmContext<T>& context);

// For option -b 1: refuses a model file without probability parameters as
// prediction would ("The model does not contain probability parameters."),
// naming the file and the line it lacks. category is the context's code.
template <typename T>
void checkProbabilityLines(const vexsvm::UserFileReader<T>& reader, int category);

// One of the reader's optional arrays; a missing one is created empty so that
// its length can be tested.
template <typename V>
vexsvm::HostVector<V>* optionalArray(std::unique_ptr<vexsvm::HostVector<V>>& slot) {
  if (slot == nullptr) slot = std::make_unique<vexsvm::HostVector<V>>(vex::MEM_HOST);
  return slot.get();
}

// Data of a vector, or null for an empty one (an absent optional array).
template <typename V>
V* dataOrNull(const vexsvm::HostVector<V>* v) {
  return v != nullptr && v->length() != 0 ? v->data : nullptr;
}

}  // namespace vexsvm_main
