#include "vexsvm/rsfilewriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "inc/vexexcept.h"
#include "inc/vextext.h"
#include "vexsvm/rscontext.h"

namespace vexsvm {

RealText::RealText(double v) {
  if (v == 0) {
    std::strcpy(text, "0");
    return;
  }
  if (!std::isfinite(v)) {
    *std::to_chars(text, text + sizeof text - 1, v, std::chars_format::general, 6).ptr = '\0';  // as "%g"
    return;
  }
  // The shortest digits that read back, once; %g's rule picks the form they
  // are laid out in. Laying them out by hand spares a second conversion,
  // which was a third of writing a model of many classes.
  char scientific[32];
  const char* const end =
      std::to_chars(scientific, scientific + sizeof scientific, v, std::chars_format::scientific).ptr;
  const char* c = scientific;
  char* out = text;
  if (*c == '-') *out++ = *c++;
  char digits[20];
  int count = 0;
  for (; *c != 'e'; ++c) {
    if (*c != '.') digits[count++] = *c;
  }
  int exponent = 0;
  std::from_chars(c + 1 + (c[1] == '+'), end, exponent);
  if (exponent < -4 || exponent >= std::max(count, 15)) {
    *std::copy((const char*)scientific, end, text) = '\0';
    return;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -exponent - 1, '0');
    out = std::copy(digits, digits + count, out);
  } else {
    const int whole = exponent + 1;
    out = std::copy(digits, digits + std::min(count, whole), out);
    if (count < whole) out = std::fill_n(out, whole - count, '0');
    if (count > whole) {
      *out++ = '.';
      out = std::copy(digits + whole, digits + count, out);
    }
  }
  *out = '\0';
}

template <typename T>
UserFileWriter<T>::UserFileWriter(const std::string& path, unsigned long base)
    : AbstractFileBase<T>(base), file(std::ios_base::out | std::ios_base::trunc), path(path) {}

template <typename T>
void UserFileWriter<T>::emit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vex::vformat(format, args);
  va_end(args);
  file.write(text.data(), text.size());
}

template <typename T>
void UserFileWriter<T>::open() {
  if (!file.isOpen()) file.open(path.c_str(), false);
}

template <typename T>
void UserFileWriter<T>::close() {
  file.commit();
}

template <typename T>
void UserFileWriter<T>::printArray(const std::string& key, T* values, unsigned long n) {
  std::string line = key;
  for (unsigned long i = 0; i < n; ++i) {
    line += ' ';
    line += RealText(values[i]).c_str();
  }
  line += '\n';
  file.write(line.data(), line.size());
}

template <typename T>
void UserFileWriter<T>::print(const std::string& key, const double2& pair) {
  emit("%s %s %s\n", key.c_str(), RealText(pair.x).c_str(), RealText(pair.y).c_str());
}

namespace {
// "<index>:<value> " of a support-vector line.
template <typename I>
void appendEntry(std::string& line, I index, double value) {
  char text[24];
  line.append(text, std::to_chars(text, text + sizeof text, index).ptr);
  line += ':';
  line += RealText(value).c_str();
  line += ' ';
}
}  // namespace

// A line at a time, the numbers appended as text: formatting each through
// printf took a tenth of training many small classes. A long line goes out
// in pieces: a row of a million values would be held whole as text, 16 MB
// and more while the text grows.
template <typename T>
template <typename RowOf>
void UserFileWriter<T>::printRows(unsigned long rows, const T* coefficients, unsigned long lead, RowOf rowOf) {
  constexpr size_t PIECE = 1 << 16;
  const T* c = coefficients;
  std::string line;
  const auto piece = [&]() {
    if (line.size() < PIECE) return;
    file.write(line.data(), line.size());
    line.clear();
  };
  for (unsigned long r = 0; r < rows; ++r) {
    line.clear();
    for (unsigned long k = 0; k < lead; ++k) {
      line += RealText(*c++).c_str();
      line += ' ';
    }
    // Values 0 are left out in either layout: a zero that compressed rows
    // store is the value that dense rows leave out.
    const Row row = rowOf(r);
    for (unsigned long e = 0; e < row.count; ++e) {
      if (row.values[e] == 0) continue;
      if (row.columns == nullptr) {
        appendEntry(line, e + this->base, row.values[e]);
      } else {
        appendEntry(line, row.columns[e] + (int)this->base, row.values[e]);
      }
      piece();
    }
    line += '\n';
    file.write(line.data(), line.size());
  }
}

template <typename T>
void UserFileWriter<T>::printData(T* values, unsigned long features, unsigned long rows, T* coefficients,
                                  unsigned long classes, int* colIdx, int* rowPtr) {
  const unsigned long lead = (coefficients != nullptr && classes >= 2) ? classes - 1 : 0;
  // Row offsets mean CSR rows: a CSR matrix that stores no value has no
  // column or value array to point at.
  if (rowPtr == nullptr) {
    printRows(rows, coefficients, lead, [&](unsigned long r) { return Row{values + r * features, nullptr, features}; });
    return;
  }
  printRows(rows, coefficients, lead, [&](unsigned long r) {
    if (rowPtr[r + 1] > rowPtr[r] && (colIdx == nullptr || values == nullptr)) {
      throw vex::RuntimeException("The SVM sparse columns are missing.");
    }
    return Row{values + rowPtr[r], colIdx + rowPtr[r], (unsigned long)(rowPtr[r + 1] - rowPtr[r])};
  });
}

// A model file that its readers would refuse, or that would predict NaN,
// is not written (and an existing file is left as it was).
template <typename T>
void UserFileWriter<T>::checkModel(const ModelArrays<T>& model) const {
  const std::string fault = model.fault();
  if (!fault.empty()) vex::fault("The model is not saved to %s: %s.", vex::shownPath(path).c_str(), fault.c_str());
}

template <typename T>
template <typename Lines>
void UserFileWriter<T>::writeModel(const std::string& svmType, const std::string& kernelType, T degree,
                                   ModelArrays<T> m, Lines lines) {
  const char* const* keys = this->keys;
  // A line is written only where the model's type and kernel use it; the
  // probability parameters of another type are neither checked nor written.
  const int category = categoryOf(svmTypeCode(svmType)), kernel = kernelCode(kernelType);
  const auto has = [&](int key) { return keyBelongs(key, category, kernel); };
  if (!has(KEY_PROBABILITY_A)) m.probA = m.probB = nullptr;
  if (!has(KEY_SIGMA)) m.sigma = 0;
  m.category = category;
  checkModel(m);
  open();
  emit("%s %s\n", keys[KEY_SVM_TYPE], svmType.c_str());
  emit("%s %s\n", keys[KEY_KERNEL_TYPE], kernelType.c_str());
  if (has(KEY_DEGREE)) emit("%s %d\n", keys[KEY_DEGREE], (int)degree);
  if (has(KEY_GAMMA)) emit("%s %s\n", keys[KEY_GAMMA], RealText(m.gamma == 0 ? T(1) / (T)m.features : m.gamma).c_str());
  if (has(KEY_COEF0)) emit("%s %s\n", keys[KEY_COEF0], RealText(m.coef0).c_str());
  if (m.xscale.x != m.xscale.y) {
    print(keys[KEY_X_SCALE], m.xscale);
    // Without per-feature bounds no bound line is written.
    for (unsigned long j = 0; m.xbound != nullptr && j < m.features; ++j) {
      emit("  %lu: %s %s\n", j, RealText(m.xbound[j].x).c_str(), RealText(m.xbound[j].y).c_str());
    }
  }
  if (m.yscale.x != m.yscale.y) {
    print(keys[KEY_Y_SCALE], m.yscale);
    print(keys[KEY_Y_BOUND], m.ybound);
  }
  emit("%s %d\n", keys[KEY_NR_CLASS], (int)m.nrClass);
  emit("%s %d\n", keys[KEY_TOTAL_SV], (int)m.totalSV);
  const unsigned long pairs = m.nrClass * (m.nrClass - 1) / 2;
  if (m.rho != nullptr) printArray(keys[KEY_RHO], const_cast<T*>(m.rho), pairs);
  if (m.labels != nullptr && has(KEY_LABELS)) printArray(keys[KEY_LABELS], const_cast<T*>(m.labels), m.nrClass);
  if (m.sigma != 0) emit("%s %s\n", keys[KEY_SIGMA], RealText(m.sigma).c_str());
  if (m.probA != nullptr) printArray(keys[KEY_PROBABILITY_A], const_cast<T*>(m.probA), pairs);
  if (m.probB != nullptr) printArray(keys[KEY_PROBABILITY_B], const_cast<T*>(m.probB), pairs);
  if (m.nrSV != nullptr && has(KEY_NR_SV)) {
    emit("%s", keys[KEY_NR_SV]);
    for (unsigned long i = 0; i < m.nrClass; ++i) emit(" %d", m.nrSV[i]);
    emit("\n");
  }
  emit("%s\n", keys[KEY_SV]);
  lines();
  close();
}

template <typename T>
void UserFileWriter<T>::write(const std::string& svmType, const std::string& kernelType, T degree, T gamma, T coef0,
                              T* svValues, int* colIdx, int* rowPtr, unsigned long features, unsigned long totalSV,
                              unsigned long nrClass, int* nrSV, T* labels, T* rho, T* coefficients, T sigma, T* probA,
                              T* probB, double2 xscale, double2 yscale, double2* xbound, double2 ybound) {
  writeModel(svmType, kernelType, degree,
             {gamma, coef0, svValues, colIdx, rowPtr, features, totalSV, nrClass, nrSV, labels, rho, coefficients,
              sigma, probA, probB, xscale, yscale, xbound, ybound},
             [&] { printData(svValues, features, totalSV, coefficients, nrClass, colIdx, rowPtr); });
}

template <typename T>
void UserFileWriter<T>::write(const std::string& svmType, const std::string& kernelType, T degree, T gamma, T coef0,
                              const vexmag::AbstractMatrix<T>& sv, unsigned long nrClass, int* nrSV, T* labels, T* rho,
                              T* coefficients, T sigma, T* probA, T* probB, double2 xscale, double2 yscale,
                              double2* xbound, double2 ybound) {
  // The arrays' check of the values, row by row.
  for (unsigned long r = 0; r < sv.rows; ++r) {
    const Row row = sv.row(r);
    for (unsigned long e = 0; e < row.count; ++e) {
      if (!std::isfinite(row.values[e])) {
        vex::fault("The model is not saved to %s: a support vector value is not a finite number.",
                   vex::shownPath(path).c_str());
      }
    }
  }
  writeModel(svmType, kernelType, degree,
             {gamma, coef0, nullptr, nullptr, nullptr, sv.features, sv.rows, nrClass, nrSV, labels, rho, coefficients,
              sigma, probA, probB, xscale, yscale, xbound, ybound},
             [&] {
               const unsigned long lead = (coefficients != nullptr && nrClass >= 2) ? nrClass - 1 : 0;
               printRows(sv.rows, coefficients, lead, [&](unsigned long r) { return sv.row(r); });
             });
}
template class UserFileWriter<double>;

}  // namespace vexsvm
