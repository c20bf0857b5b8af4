#include "vexsvm/rsfilereader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "inc/vexfile.h"

namespace vexsvm {

namespace {

// Decimal floating point, the whole token: one without a number in front,
// or with more after it ("1,5", "1.5.5"), is not read as a part.
bool parseReal(const char* token, double& v) {
  char* end = nullptr;
  v = std::strtod(token, &end);
  return end != token && *end == '\0';
}

// Unsigned decimal digits (spaces before them allowed) up to INT_MAX: a
// feature index that fits a column index, or a count of the header.
bool parseWhole(const char* token, unsigned long& v) {
  while (*token == ' ' || *token == '\t') ++token;
  if (*token < '0' || *token > '9') return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoul(token, &end, 10);
  return *end == '\0' && errno != ERANGE && v <= (unsigned long)INT_MAX;
}

// A token as a message shows it: a long one is cut to its first characters.
std::string shown(const char* token) {
  constexpr size_t SHOWN = 60;
  return std::strlen(token) <= SHOWN ? std::string(token) : std::string(token, SHOWN) + "...";
}

}  // namespace

// ---------------------------------------------------------------- lines

template <typename T>
class UserFileReader<T>::Lines {
public:
  vex::CTextFile file{std::ios_base::in};
  std::string line;
  UserFileReader<T>& reader;

  explicit Lines(UserFileReader<T>& reader) : reader(reader) {
    file.open(reader.path.c_str(), false);
    reader.lineNumber = 0;
  }

  // The next line without its '\n' (and the '\r' of a CRLF line end), in the
  // reader's line buffer.
  bool next() {
    if (!std::getline(file.stream, line)) {
      if (file.stream.bad()) vex::fault("failed reading from file: %s", reader.path.c_str());
      return false;
    }
    ++reader.lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Tokenising would end the line at the byte and drop the rest unread.
    const size_t nul = line.find('\0');
    if (nul != std::string::npos) reader.refuseLine("a NUL byte at column %lu", (unsigned long)nul + 1);
    const unsigned long need = line.size() + 1;
    if (reader.lineBuffer == nullptr || need > reader.lineCapacity) {
      while (need > reader.lineCapacity) reader.lineCapacity *= 2;
      reader.lineBuffer.reset();
      reader.lineBuffer = std::make_unique<char[]>(reader.lineCapacity);
    }
    std::memcpy(reader.lineBuffer.get(), line.c_str(), need);
    reader.save = reader.lineBuffer.get();
    reader.lineEnd = reader.lineBuffer.get() + line.size();
    return true;
  }
};

template <typename T>
UserFileReader<T>::UserFileReader(const std::string& path, unsigned long base)
    : AbstractFileBase<T>(base), path(path) {}

// Splits the current line in place, as strtok does.
template <typename T>
char* UserFileReader<T>::nextToken(const char* delims) {
  char* s = save;
  if (s == nullptr) return nullptr;
  s += std::strspn(s, delims);
  if (*s == '\0') {
    save = s;
    return nullptr;
  }
  char* e = s + std::strcspn(s, delims);
  if (*e != '\0') {
    *e = '\0';
    save = e + 1;
  } else {
    save = e;
  }
  return s;
}

template <typename T>
void UserFileReader<T>::refuseLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string what = vex::vformat(format, args);
  va_end(args);
  vex::fault("Error in loading SVM numeric values in %s at line %lu: %s.", path.c_str(), lineNumber, what.c_str());
}

template <typename T>
void UserFileReader<T>::refuseClassCount() {
  vex::fault("Invalid class count in model file %s: NrClass %lu is below 2.", path.c_str(), nrClass);
}

// A file that no longer matches its scan (changed between the passes, or
// counts preset by a caller that do not fit it) must not overrun buffers.
template <typename T>
void UserFileReader<T>::refuseMismatch() {
  vex::fault(
      "The data file %s does not match its scan at line %lu: it changed since, or the counts given do not fit it.",
      path.c_str(), lineNumber);
}

template <typename T>
void UserFileReader<T>::refuseLeadingValues() {
  if (nrClass == 2) refuseLine("the line does not start with a label");
  refuseLine("the line does not start with the %lu coefficients of NrClass %lu", nrClass - 1, nrClass);
}

template <typename T>
unsigned long UserFileReader<T>::readCount(const char* key, const char* token) {
  unsigned long v = 0;
  if (!parseWhole(token, v)) {
    refuseLine("%s '%s' is not a whole number from 0 to %d", key, shown(token).c_str(), INT_MAX);
  }
  return v;
}

// Blanks after the last pair end the line; anything else must be a whole
// pair: a lone index ("5:") or a token without ':' is refused, not dropped.
template <typename T>
bool UserFileReader<T>::nextPair(unsigned long& index, T& value) {
  if (save != nullptr) save += std::strspn(save, this->delimiters);
  char* indexToken = nextToken(this->separatorText);
  if (indexToken == nullptr) return false;
  // nextToken leaves save right after the token when no ':' ended it.
  const bool separated = save != indexToken + std::strlen(indexToken);
  char* valueToken = separated ? nextToken(this->delimiters) : nullptr;
  if (valueToken == nullptr) {
    if (separated) refuseLine("the feature index '%s' has no value", shown(indexToken).c_str());
    refuseLine("'%s' is not an index:value pair", shown(indexToken).c_str());
  }
  if (!parseWhole(indexToken, index)) {
    refuseLine("the feature index '%s' is not a whole number from 0 to %d", shown(indexToken).c_str(), INT_MAX);
  }
  if (index < this->base) {
    vex::fault("Base index underflow detected in sparse data: the feature index %lu in %s at line %lu is below %lu.",
               index, path.c_str(), lineNumber, this->base);
  }
  value = strictReal(valueToken);
  return true;
}

template <typename T>
T UserFileReader<T>::checkFinite(double v, const char* token) {
  if (finiteOnly && !std::isfinite(v)) {
    vex::fault("The value %s in %s at line %lu is not a finite number.", shown(token).c_str(), path.c_str(),
               lineNumber);
  }
  return (T)v;
}

template <typename T>
T UserFileReader<T>::strictReal(const char* token) {
  double v = 0;
  if (!parseReal(token, v)) refuseLine("'%s' is not a number", shown(token).c_str());
  return checkFinite(v, token);
}

// The two values of a scale line; a missing value is refused, not read as
// an empty range.
template <typename T>
double2 UserFileReader<T>::readDouble2(char* first) {
  char* a = first != nullptr ? first : nextToken(this->delimiters);
  char* b = a ? nextToken(this->delimiters) : nullptr;
  if (b == nullptr) refuseLine("only %d of the 2 values", a == nullptr ? 0 : 1);
  return make_double2(strictReal(a), strictReal(b));
}

// The writer puts one bound line per feature, from feature 0 up: a lost,
// repeated or garbled line would scale some feature wrongly without a word.
template <typename T>
void UserFileReader<T>::readScaleBound(char* token, bool isX) {
  if (!isX) {
    ybound = readDouble2(token);
    return;
  }
  const size_t length = std::strlen(token);
  unsigned long feature = 0;
  if (length < 2 || token[length - 1] != ':') refuseLine("'%s' is not a feature number and ':'", shown(token).c_str());
  token[length - 1] = '\0';
  if (!parseWhole(token, feature)) refuseLine("'%s' is not a feature number", shown(token).c_str());
  if (feature != featureBounds.size()) {
    refuseLine("the bound line of feature %lu follows the lines of %lu features (one line per feature from 0 up)",
               feature, (unsigned long)featureBounds.size());
  }
  featureBounds.emplace(feature, readDouble2(nullptr));
}

template <typename T>
unsigned long UserFileReader<T>::fetchNumericValues(T* dst, unsigned long n, char* token) {
  unsigned long count = 0;
  char* t = token;
  while (count < n && t != nullptr && std::strchr(t, this->separator) == nullptr) {
    dst[count++] = strictReal(t);
    if (count < n) t = nextToken(this->delimiters);
  }
  return count;
}

// n values need at least 2n - 1 characters from token on: a count the line
// cannot hold is refused before anything is allocated for it.
template <typename T>
std::unique_ptr<HostVector<T>> UserFileReader<T>::createNumericArray(char* token, unsigned long n) {
  if (n > (unsigned long)(lineEnd - token + 1) / 2) refuseLine("the line is too short for %lu values", n);
  auto v = std::make_unique<HostVector<T>>(n, T(0), vex::MEM_HOST);
  const unsigned long count = fetchNumericValues(v->data, n, token);
  if (count != n) refuseLine("only %lu of the %lu values", count, n);
  return v;
}

template <typename T>
std::unique_ptr<HostVector<int>> UserFileReader<T>::createIntegerArray(char* token, unsigned long n) {
  if (n > (unsigned long)(lineEnd - token + 1) / 2) refuseLine("the line is too short for %lu values", n);
  auto v = std::make_unique<HostVector<int>>(n, 0, vex::MEM_HOST);
  char* t = token;
  for (unsigned long i = 0; i < n; ++i) {
    if (t == nullptr) refuseLine("only %lu of the %lu values", i, n);
    unsigned long count = 0;
    if (!parseWhole(t, count)) refuseLine("'%s' is not a whole number from 0 to %d", shown(t).c_str(), INT_MAX);
    v->set(i, (int)count);
    if (i + 1 < n) t = nextToken(this->delimiters);
  }
  return v;
}

template <typename T>
bool UserFileReader<T>::fetchModelDesc(char* keyToken) {
  const int key = keyOf(keyToken);
  if (key == KEY_SV) return false;
  if (key < 0) return true;
  char* value = nextToken(this->delimiters);
  if (value == nullptr) return true;
  keysRead.set(key);
  switch (key) {
    case KEY_SVM_TYPE:
      svmType = value;
      break;
    case KEY_KERNEL_TYPE:
      kernelType = value;
      break;
    case KEY_DEGREE:
      degree = (T)readCount(keyToken, value);
      break;
    case KEY_GAMMA:
      gamma = strictReal(value);
      break;
    case KEY_COEF0:
      coef0 = strictReal(value);
      break;
    case KEY_SIGMA:
      sigma = strictReal(value);
      break;
    case KEY_NR_CLASS:
      nrClass = readCount(keyToken, value);
      break;
    case KEY_TOTAL_SV:
      totalSV = readCount(keyToken, value);
      totalSVRead = true;
      break;
    case KEY_BASE_INDEX: {
      const unsigned long b = readCount(keyToken, value);
      if (b > 1)
        vex::fault("Unrecognizable base index %lu in %s at line %lu: it must be 0 or 1.", b, path.c_str(), lineNumber);
      this->base = b;
      break;
    }
    case KEY_NR_SV:
    case KEY_LABELS:
    case KEY_RHO:
    case KEY_PROBABILITY_A:
    case KEY_PROBABILITY_B:
      // Their lengths follow "NrClass:", which may come later in the header.
      pendingArrays[key] = {lineNumber, std::string(value) + ' ' + std::string(save, lineEnd)};
      break;
    default:
      break;
  }
  return true;
}

// Reads the header's arrays once the class count is known; a repeated key
// has replaced the earlier line.
template <typename T>
void UserFileReader<T>::fetchModelArrays() {
  const unsigned long pairs = nrClass * (nrClass - 1) / 2;
  const unsigned long current = lineNumber;
  for (const auto& entry : pendingArrays) {
    // Tokenised in place like a line of the file: the line buffer holds at
    // least the longest line read, so the text fits.
    const std::string& text = entry.second.text;
    std::memcpy(lineBuffer.get(), text.c_str(), text.size() + 1);
    save = lineBuffer.get();
    lineEnd = lineBuffer.get() + text.size();
    lineNumber = entry.second.number;
    char* value = nextToken(this->delimiters);
    switch (entry.first) {
      case KEY_NR_SV:
        nrSV = createIntegerArray(value, nrClass);
        break;
      case KEY_LABELS:
        labels = createNumericArray(value, nrClass);
        break;
      default: {
        if (nrClass > (unsigned long)(lineEnd - value + 1)) {
          refuseLine("the line is too short for NrClass %lu", nrClass);
        }
        std::unique_ptr<HostVector<T>>& slot = entry.first == KEY_RHO             ? rho
                                               : entry.first == KEY_PROBABILITY_A ? probA
                                                                                  : probB;
        slot = createNumericArray(value, pairs);
        break;
      }
    }
  }
  pendingArrays.clear();
  lineNumber = current;
}

template <typename T>
void UserFileReader<T>::fetchSvInfo(char* first) {
  if (nrClass < 2) refuseClassCount();
  // The first token is the first leading value; the others are skipped.
  bool complete = std::strchr(first, this->separator) == nullptr;
  for (unsigned long k = 0; k + 2 < nrClass; ++k) {
    char* t = nextToken(this->delimiters);
    if (t == nullptr || std::strchr(t, this->separator) != nullptr) {
      complete = false;
      break;
    }
  }
  if (!complete && shortLine == 0) shortLine = lineNumber;
  unsigned long index;
  T value;
  bool ascending = true;
  lineIndexes.clear();
  while (nextPair(index, value)) {
    if (!lineIndexes.empty() && index <= lineIndexes.back()) ascending = false;
    lineIndexes.push_back(index);
    ++nnzCount;
    if ((unsigned int)index > (unsigned int)largestIndex) largestIndex = (unsigned int)index;
  }
  // Indexes may come in any order (the sparse second pass sorts each row),
  // but a feature given twice would make every kernel value of the row
  // wrong (and a sparse solve may never converge on it).
  if (!ascending) {
    std::sort(lineIndexes.begin(), lineIndexes.end());
    const auto twice = std::adjacent_find(lineIndexes.begin(), lineIndexes.end());
    if (twice != lineIndexes.end()) refuseLine("the feature index %lu appears twice", *twice);
  }
  ++rows;
}

// Header mode starts at a first line "SvmType:" and ends at the line "SV:".
template <typename T>
bool UserFileReader<T>::isHeader(char* first, bool& headerMode, bool firstLine) {
  if (firstLine) headerMode = std::strcmp(first, this->keys[KEY_SVM_TYPE]) == 0;
  if (!headerMode) return false;
  if (std::strcmp(first, this->keys[KEY_SV]) == 0) headerMode = false;
  return true;
}

template <typename T>
void UserFileReader<T>::initScan() {
  Lines lines(*this);
  bool firstLine = true;
  bool header = false;
  bool xMode = false;
  bool yMode = false;
  while (lines.next()) {
    const char lead = lineBuffer[0];
    char* first = nextToken(this->delimiters);
    if (first == nullptr) continue;
    if (firstLine) {
      header = std::strcmp(first, this->keys[KEY_SVM_TYPE]) == 0;
      firstLine = false;
    }
    if (!header) {
      fetchSvInfo(first);
      continue;
    }
    if (xMode) {
      if (lead == ' ') {
        readScaleBound(first, true);
        continue;
      }
      xMode = false;
    }
    // The label bounds are one line; without it every prediction would be
    // unscaled to the lower bound.
    if (yMode) {
      yMode = false;
      if (lead != ' ') refuseLine("the Y-scale line before has no bound line");
      readScaleBound(first, false);
      continue;
    }
    if (lead == ' ') refuseLine("a scaling bound line without an X-scale or Y-scale line before it");
    // A written range with lo > hi has its bound lines too, so any
    // non-empty range opens the bound block.
    if (std::strcmp(first, this->keys[KEY_X_SCALE]) == 0) {
      xscale = readDouble2(nullptr);
      xMode = xscale.x != xscale.y;
    } else if (std::strcmp(first, this->keys[KEY_Y_SCALE]) == 0) {
      yscale = readDouble2(nullptr);
      yMode = yscale.x != yscale.y;
    } else {
      header = fetchModelDesc(first);
      if (!header) fetchModelArrays();
    }
  }
  if (header) fetchModelArrays();
  features = nnzCount == 0 ? 0 : largestIndex - this->base + 1;
}

// Rows without pairs are zero vectors: a data file whose lines hold only
// labels, or a model whose support vectors are all 0 (its features scaled to
// 0), is read as one feature of zeros. A file needs a row.
template <typename T>
void UserFileReader<T>::checkScan() {
  if (shortLine != 0) {
    lineNumber = shortLine;
    refuseLeadingValues();
  }
  if (rows == 0) {
    vex::fault("No proper data is found in input file %s (no line with a label).", path.c_str());
  }
  if (features == 0) features = 1;
  if (svmType.empty()) return;
  // Every support-vector line counts, with or without pairs: a lost or
  // repeated line would change the model without a word.
  if (!totalSVRead) vex::fault("The model file %s has no TotalSV line.", path.c_str());
  if (totalSV != rows) {
    vex::fault("The model file %s states TotalSV %lu but holds %lu support vectors.", path.c_str(), totalSV, rows);
  }
  if (nrSV == nullptr) return;
  unsigned long sum = 0;
  for (unsigned long c = 0; c < nrSV->length(); ++c) sum += (unsigned long)nrSV->get(c);
  if (sum != totalSV) {
    vex::fault("The model file %s: the class sizes of NrSV add up to %lu, not to TotalSV %lu.", path.c_str(), sum,
               totalSV);
  }
}

template <typename T>
void UserFileReader<T>::initBuf(unsigned long n) {
  values.reset();
  values = std::make_unique<HostVector<T>>(n, T(0), vex::MEM_HOST);
  const unsigned long lead = nrClass - 1;
  if (lineValues == nullptr) lineValues = std::make_unique<HostVector<T>>(lead, vex::MEM_HOST);
  if (rows != 0 && lead > ULONG_MAX / rows) throw vex::RuntimeException("Unable to allocate memory");
  coefficients.reset();
  coefficients = std::make_unique<HostVector<T>>(lead * rows, T(0), vex::MEM_HOST);
}

template <typename T>
template <typename PairFn, typename RowFn>
void UserFileReader<T>::secondPass(PairFn onPair, RowFn onRow) {
  if (nrClass < 2) refuseClassCount();
  const unsigned long lead = nrClass - 1;
  Lines lines(*this);
  bool firstLine = true;
  bool header = false;
  while (lines.next()) {
    char* first = nextToken(this->delimiters);
    if (first == nullptr) continue;
    const bool wasFirst = firstLine;
    firstLine = false;
    if (isHeader(first, header, wasFirst)) continue;
    if (lead > (unsigned long)(lineEnd - first + 1) / 2) refuseLeadingValues();
    if (lineValues == nullptr) lineValues = std::make_unique<HostVector<T>>(lead, vex::MEM_HOST);
    if (fetchNumericValues(lineValues->data, lead, first) != lead) refuseLeadingValues();
    unsigned long index;
    T value;
    while (nextPair(index, value)) onPair(index - this->base, value);
    onRow();
  }
}

// ---------------------------------------------------------------- dense

template <typename T>
unsigned long DenseFileReader<T>::nnz() const {
  return this->features * this->rows;
}

template <typename T>
void DenseFileReader<T>::read() {
  this->initScan();
  this->checkScan();
  if (this->features > ULONG_MAX / this->rows) throw vex::RuntimeException("Unable to allocate memory");
  this->initBuf(nnz());
  read(this->values->data, nullptr, nullptr, this->coefficients->data);
}

template <typename T>
void DenseFileReader<T>::read(T* values, int* colIdx, int* rowPtr, T* coefficients) {
  (void)colIdx;
  (void)rowPtr;
  const unsigned long features = this->features;
  const unsigned long rows = this->rows;
  const unsigned long lead = this->nrClass - 1;
  unsigned long r = 0;
  this->secondPass(
      [&](unsigned long feature, T value) {
        if (r >= rows || feature >= features) this->refuseMismatch();
        values[r * features + feature] = value;
      },
      [&]() {
        if (r >= rows) this->refuseMismatch();
        if (coefficients != nullptr) {
          std::memcpy(coefficients + r * lead, this->lineValues->data, lead * sizeof(T));
        }
        ++r;
      });
}

// ---------------------------------------------------------------- sparse

template <typename T>
unsigned long SparseFileReader<T>::nnz() const {
  return this->nnzCount;
}

template <typename T>
void SparseFileReader<T>::read() {
  this->initScan();
  this->checkScan();
  this->initBuf(nnz());
  if (colIdx == nullptr) colIdx = std::make_unique<HostVector<int>>(nnz(), 0, vex::MEM_HOST);
  if (rowPtr == nullptr) rowPtr = std::make_unique<HostVector<int>>(this->rows + 1, 0, vex::MEM_HOST);
  read(this->values->data, colIdx->data, rowPtr->data, this->coefficients->data);
}

template <typename T>
void SparseFileReader<T>::read(T* values, int* colIdx, int* rowPtr, T* coefficients) {
  const unsigned long nnz = this->nnzCount;
  const unsigned long rows = this->rows;
  const unsigned long lead = this->nrClass - 1;
  unsigned long e = 0;
  unsigned long r = 0;
  unsigned long rowStart = 0;
  std::vector<std::pair<int, T>> row;
  this->secondPass(
      [&](unsigned long feature, T value) {
        if (e >= nnz) this->refuseMismatch();
        colIdx[e] = (int)feature;
        values[e] = value;
        ++e;
      },
      [&]() {
        if (r >= rows) this->refuseMismatch();
        if (coefficients != nullptr) {
          std::memcpy(coefficients + r * lead, this->lineValues->data, lead * sizeof(T));
        }
        // A row's pairs are stored in column order whatever the line's order.
        if (!std::is_sorted(colIdx + rowStart, colIdx + e)) {
          row.clear();
          for (unsigned long k = rowStart; k < e; ++k) row.emplace_back(colIdx[k], values[k]);
          std::sort(row.begin(), row.end(),
                    [](const std::pair<int, T>& a, const std::pair<int, T>& b) { return a.first < b.first; });
          for (unsigned long k = rowStart; k < e; ++k) {
            colIdx[k] = row[k - rowStart].first;
            values[k] = row[k - rowStart].second;
          }
        }
        rowStart = e;
        ++r;
        rowPtr[r] = (int)e;
      });
}

template class UserFileReader<double>;
template class DenseFileReader<double>;
template class SparseFileReader<double>;

}  // namespace vexsvm
