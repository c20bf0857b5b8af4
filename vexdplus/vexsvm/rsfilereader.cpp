#include "vexsvm/rsfilereader.h"

#include <algorithm>
#include <charconv>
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
bool parseReal(const char* token, const char* stop, double& v) {
  // Plain decimals, nearly every token, take the quicker exact conversion;
  // the rest (a sign +, hexadecimal, non-finite, out of range) take strtod.
  const std::from_chars_result r = std::from_chars(token, stop, v);
  if (r.ec == std::errc() && r.ptr == stop && std::isfinite(v)) return true;
  char* end = nullptr;
  v = std::strtod(token, &end);
  return end != token && *end == '\0';
}

// Unsigned decimal digits (spaces before them allowed) up to INT_MAX: a
// feature index that fits a column index, or a count of the header.
bool parseWhole(const char* token, const char* stop, unsigned long& v) {
  while (*token == ' ' || *token == '\t') ++token;
  if (*token < '0' || *token > '9') return false;
  const std::from_chars_result r = std::from_chars(token, stop, v);
  return r.ec == std::errc() && r.ptr == stop && v <= (unsigned long)INT_MAX;
}

// strspn and strcspn for the reader's sets of one or two characters (blanks,
// the separator), inline and with the set in registers: the library's
// calls, several per value, were a tenth of training on a dense data file of
// a few thousand rows, and the tokeniser is still the largest part of
// reading a file.
class CharSet {
public:
  explicit CharSet(const char* set) : a(set[0]), b(set[0] != '\0' && set[1] != '\0' ? set[1] : set[0]) {}
  bool has(char c) const { return c == a || c == b; }

private:
  char a, b;
};

inline size_t span(const char* s, CharSet set) {
  const char* p = s;
  while (*p != '\0' && set.has(*p)) ++p;
  return size_t(p - s);
}

inline size_t spanNot(const char* s, CharSet set) {
  const char* p = s;
  while (*p != '\0' && !set.has(*p)) ++p;
  return size_t(p - s);
}

}  // namespace

// ---------------------------------------------------------------- lines

// Reads straight into the one growing line buffer: a line is held once
// (a line of a million pairs is some 16 MB), and the buffer's pages past
// the longest line are never touched.
template <typename T>
bool UserFileReader<T>::nextLine() {
  std::istream& in = file->stream;
  unsigned long length = 0;
  for (;;) {
    if (lineBuffer == nullptr) lineBuffer.reset(new char[lineCapacity]);
    in.getline(lineBuffer.get() + length, (std::streamsize)(lineCapacity - length));
    length += (unsigned long)in.gcount();
    if (in.bad()) vex::fault("failed reading from file: %s", vex::shownPath(path).c_str());
    if (!in.fail()) {
      if (!in.eof()) --length;  // the '\n', counted and not stored
      break;
    }
    if (in.eof()) {
      // Nothing more: the end of the file, or of a last line that filled
      // the buffer and has no line end.
      if (length == 0) return false;
      break;
    }
    // The buffer is full and the line goes on: twice the capacity, the
    // line so far kept.
    in.clear();
    std::unique_ptr<char[]> grown(new char[2 * lineCapacity]);
    std::memcpy(grown.get(), lineBuffer.get(), length);
    lineBuffer = std::move(grown);
    lineCapacity *= 2;
  }
  char* line = lineBuffer.get();
  ++lineNumber;
  // Invisible in most editors, the mark would be read as part of the
  // first number or key.
  if (lineNumber == 1 && length >= 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
    if (kind == MODEL_FILE) refuseNotModel("it starts with a UTF-8 byte-order mark at line 1");
    refuseLine("the file starts with a UTF-8 byte-order mark");
  }
  // A compressed file would be refused at its first binary byte as a line
  // gone wrong; what helps is to decompress it.
  if (lineNumber == 1 && length >= 2 && std::memcmp(line, "\x1F\x8B", 2) == 0) {
    const char* const gzip =
        "looks gzip-compressed (it starts with the bytes 1f 8b): decompress it first, e.g. with gunzip";
    if (kind == MODEL_FILE) refuseNotModel(("it " + std::string(gzip)).c_str());
    refuseLine("the file %s", gzip);
  }
  // Every model file a writer writes ends with a line end: a last line
  // without one was cut, and would be read as a shorter support vector.
  if (in.eof() && keyLine[KEY_SVM_TYPE] != 0) {
    vex::fault("The model file %s looks cut: its last line, %lu, has no line end.", vex::shownPath(path).c_str(),
               lineNumber);
  }
  if (length > 0 && line[length - 1] == '\r') --length;
  line[length] = '\0';
  // Tokenising would end the line at the byte and drop the rest unread.
  const void* nul = std::memchr(line, '\0', length);
  if (nul != nullptr) refuseLine("a NUL byte at column %lu", (unsigned long)((const char*)nul - line) + 1);
  save = line;
  lastToken = nullptr;
  lineEnd = line + length;
  return true;
}

template <typename T>
void UserFileReader<T>::endPass() {
  lineBuffer.reset();
  std::vector<unsigned int>().swap(lineIndexes);
}

template <typename T>
std::istream& UserFileReader<T>::rewind() {
  lineNumber = 0;
  if (file == nullptr) {
    auto opened = std::make_unique<vex::CTextFile>(std::ios_base::in);
    opened->openRegular(path.c_str());
    file = std::move(opened);
  } else {
    file->stream.clear();
    file->stream.seekg(0);
    if (file->stream.fail()) vex::fault("failed reading from file: %s", vex::shownPath(path).c_str());
  }
  return file->stream;
}

template <typename T>
UserFileReader<T>::UserFileReader(const std::string& path, unsigned long base)
    : AbstractFileBase<T>(base), path(path) {}

// Splits the current line in place, as strtok does.
template <typename T>
char* UserFileReader<T>::nextToken(const char* delims) {
  char* s = save;
  if (s == nullptr) return nullptr;
  const CharSet set(delims);
  s += span(s, set);
  if (*s == '\0') {
    save = s;
    return nullptr;
  }
  char* e = s + spanNot(s, set);
  lastToken = s;
  lastTokenEnd = e;
  if (*e != '\0') {
    *e = '\0';
    save = e + 1;
  } else {
    save = e;
  }
  return s;
}

template <typename T>
const char* UserFileReader<T>::tokenEnd(const char* token) const {
  return token == lastToken ? lastTokenEnd : token + std::strlen(token);
}

template <typename T>
void UserFileReader<T>::refuseLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string what = vex::vformat(format, args);
  va_end(args);
  vex::fault("Error in loading SVM numeric values in %s at line %lu: %s.", vex::shownPath(path).c_str(), lineNumber,
             what.c_str());
}

template <typename T>
std::string UserFileReader<T>::quoted(const char* token) const {
  std::string text = "'" + shownText(token) + "'";
  const char* odd = vex::firstUnprintable(token);
  if (odd == nullptr) return text;
  text += vex::format(" (the unprintable byte 0x%02x", (unsigned char)*odd);
  const char* line = lineBuffer.get();
  if (line != nullptr && odd >= line && odd < lineEnd) text += vex::format(" at column %lu", (unsigned long)(odd - line) + 1);
  return text + ")";
}

template <typename T>
void UserFileReader<T>::refuseClassCount() {
  vex::fault("Invalid class count in model file %s: NrClass %lu is below 2.", vex::shownPath(path).c_str(), nrClass);
}

// A file that no longer matches its scan (changed between the passes, or
// counts preset by a caller that do not fit it) must not overrun buffers.
template <typename T>
const char* UserFileReader<T>::fileKind() const {
  return kind == MODEL_FILE || keyLine[KEY_SVM_TYPE] != 0 ? "model" : "data";
}

template <typename T>
void UserFileReader<T>::refuseMismatch() {
  vex::fault("The %s file %s does not match its scan at line %lu: it changed since, or the counts given do not fit it.",
             fileKind(), vex::shownPath(path).c_str(), lineNumber);
}

template <typename T>
void UserFileReader<T>::checkFilled(unsigned long rowsFilled, unsigned long valuesFilled, bool valuesCounted) {
  const bool rowsDiffer = rowsFilled != rows;
  if (!rowsDiffer && (!valuesCounted || valuesFilled == nnzCount)) return;
  vex::fault(
      "The %s file %s does not match its scan: it holds %lu %s, not %lu; it changed since, or the counts given do "
      "not fit it.",
      fileKind(), vex::shownPath(path).c_str(), rowsDiffer ? rowsFilled : valuesFilled, rowsDiffer ? "rows" : "values",
      rowsDiffer ? rows : nnzCount);
}

template <typename T>
void UserFileReader<T>::refuseNotModel(const char* why) {
  vex::fault("The file %s is not a model file: %s.", vex::shownPath(path).c_str(), why);
}

template <typename T>
void UserFileReader<T>::refuseLeadingValues() {
  if (nrClass == 2) refuseLine("the line does not start with a label");
  refuseLine("the line does not start with the %lu coefficients of NrClass %lu", nrClass - 1, nrClass);
}

template <typename T>
unsigned long UserFileReader<T>::readCount(const char* key, const char* token) {
  unsigned long v = 0;
  if (parseWhole(token, tokenEnd(token), v)) return v;
  if (key == nullptr) refuseLine("%s is not a whole number from 0 to %d", quoted(token).c_str(), INT_MAX);
  refuseLine("%s %s is not a whole number from 0 to %d", key, quoted(token).c_str(), INT_MAX);
}

// The index token runs on to the next ':' (separated) or the line's end: a
// token without ':' before a pair, or at the end, is named alone.
template <typename T>
void UserFileReader<T>::refusePair(char* indexToken, const char* indexEnd, bool separated, bool valued) {
  const size_t word = spanNot(indexToken, CharSet(this->delimiters));
  if (indexToken + word != indexEnd) {
    indexToken[word] = '\0';
    refuseLine("%s is not an index:value pair", quoted(indexToken).c_str());
  }
  if (!valued && separated) refuseLine("the feature index %s has no value", quoted(indexToken).c_str());
  if (!valued) refuseLine("%s is not an index:value pair", quoted(indexToken).c_str());
  refuseLine("the feature index %s is not a whole number from 0 to %d", quoted(indexToken).c_str(), INT_MAX);
}

// Blanks after the last pair end the line; anything else must be a whole
// pair: a lone index ("5:") or a token without ':' is refused, not dropped.
template <typename T>
bool UserFileReader<T>::nextPair(unsigned long& index, T& value) {
  if (save != nullptr) save += span(save, CharSet(this->delimiters));
  // The index tokeniser would skip a leading ':' and take the value for
  // the index.
  if (save != nullptr && *save == this->separator) {
    refuseLine("%s has no feature index before its ':'", quoted(nextToken(this->delimiters)).c_str());
  }
  char* indexToken = nextToken(this->separatorText);
  if (indexToken == nullptr) return false;
  const char* const indexEnd = lastTokenEnd;
  // nextToken leaves save right after the token when no ':' ended it.
  const bool separated = save != indexEnd;
  char* valueToken = separated ? nextToken(this->delimiters) : nullptr;
  if (valueToken == nullptr || !parseWhole(indexToken, indexEnd, index)) {
    refusePair(indexToken, indexEnd, separated, valueToken != nullptr);
  }
  if (index < this->base && !svmType.empty()) {
    vex::fault(
        "Base index underflow detected in sparse data: the feature index %lu in %s at line %lu is below %lu (a model "
        "file written with indexes from 0 needs the header line BaseIdx: 0).",
        index, vex::shownPath(path).c_str(), lineNumber, this->base);
  }
  if (index < this->base) {
    vex::fault(
        "Base index underflow detected in sparse data: the feature index %lu in %s at line %lu is below %lu (number "
        "the features from 1; vexsvm reads a file that numbers them from 0 with the option -I 0).",
        index, vex::shownPath(path).c_str(), lineNumber, this->base);
  }
  value = strictReal(valueToken);
  return true;
}

template <typename T>
T UserFileReader<T>::checkFinite(double v, const char* token) {
  if (finiteOnly && !std::isfinite(v)) {
    vex::fault("The value %s in %s at line %lu is not a finite number.", shownText(token).c_str(),
               vex::shownPath(path).c_str(), lineNumber);
  }
  return (T)v;
}

template <typename T>
T UserFileReader<T>::strictReal(const char* token) {
  double v = 0;
  if (!parseReal(token, tokenEnd(token), v)) refuseLine("%s is not a number", quoted(token).c_str());
  return checkFinite(v, token);
}

// Tokens from save to the end of the line, left as they are.
template <typename T>
unsigned long UserFileReader<T>::countTokens() const {
  unsigned long n = 0;
  const CharSet blanks(this->delimiters);
  for (const char* s = save; s != nullptr;) {
    s += span(s, blanks);
    if (*s == '\0') break;
    ++n;
    s += spanNot(s, blanks);
  }
  return n;
}

template <typename T>
void UserFileReader<T>::expectValues(const char* what, unsigned long expected, unsigned long found, bool perClass) {
  if (found == expected) return;
  if (expected == 0) refuseLine("%s takes no value", what);
  if (found == 0) refuseLine("%s has no value", what);
  const char* plural = found == 1 ? "" : "s";
  if (perClass) refuseLine("%s holds %lu value%s, not %lu (NrClass %lu)", what, found, plural, expected, nrClass);
  refuseLine("%s holds %lu value%s, not %lu", what, found, plural, expected);
}

// The two values of a scale line from first on (the line's next token when
// null); the caller has counted them.
template <typename T>
double2 UserFileReader<T>::readPair(char* first) {
  char* a = first != nullptr ? first : nextToken(this->delimiters);
  char* b = nextToken(this->delimiters);
  return make_double2(strictReal(a), strictReal(b));
}

// The writer puts one bound line per feature, from feature 0 up: a lost,
// repeated or garbled line would scale some feature wrongly without a word.
template <typename T>
void UserFileReader<T>::readScaleBound(char* token, bool isX) {
  if (!isX) {
    expectValues("the Y-scale bound line", 2, 1 + countTokens(), false);
    ybound = readPair(token);
    if (ybound.y < ybound.x) refuseLine("the label bounds have their minimum above their maximum");
    return;
  }
  const size_t length = std::strlen(token);
  unsigned long feature = 0;
  if (length < 2 || token[length - 1] != ':') refuseLine("%s is not a feature number and ':'", quoted(token).c_str());
  token[length - 1] = '\0';
  if (!parseWhole(token, token + length - 1, feature)) refuseLine("%s is not a feature number", quoted(token).c_str());
  if (feature != featureBounds.size()) {
    refuseLine("the bound line of feature %lu follows the lines of %lu features (one line per feature from 0 up)",
               feature, (unsigned long)featureBounds.size());
  }
  const std::string what = "the bound line of feature " + std::to_string(feature);
  expectValues(what.c_str(), 2, countTokens(), false);
  const double2 bound = readPair(nullptr);
  if (bound.y < bound.x) refuseLine("the bounds of feature %lu have their minimum above their maximum", feature);
  featureBounds.emplace(feature, bound);
}

template <typename T>
unsigned long UserFileReader<T>::fetchNumericValues(T* dst, unsigned long n, char* token) {
  unsigned long count = 0;
  char* t = token;
  while (count < n && t != nullptr && std::memchr(t, this->separator, tokenEnd(t) - t) == nullptr) {
    dst[count++] = strictReal(t);
    if (count < n) t = nextToken(this->delimiters);
  }
  return count;
}

// A key glued to its value ("Rho:0.5") or a line of no key: a header line
// that no writer writes, and whose value would be lost.
template <typename T>
void UserFileReader<T>::refuseKey(const char* token) {
  for (int k = 0; k < KEY_COUNT; ++k) {
    const char* key = this->keys[k];
    if (k != KEY_Y_BOUND && std::strncmp(token, key, std::strlen(key)) == 0) {
      refuseLine("a blank must follow the key %s", key);
    }
  }
  refuseLine("%s is not a key of the model header", quoted(token).c_str());
}

template <typename T>
int UserFileReader<T>::fetchModelDesc(char* keyToken) {
  const int key = keyOf(keyToken);
  if (key < 0) refuseKey(keyToken);
  const char* name = this->keys[key];
  // A second line would silently replace the first.
  if (keyLine[key] != 0) refuseLine("a second %s line (the first is line %lu)", name, keyLine[key]);
  keyLine[key] = lineNumber;
  const HeaderRule& rule = headerRule(key);
  if (rule.count == COUNT_CLASSES || rule.count == COUNT_PAIRS) {
    // Their lengths follow "NrClass:", which may come later in the header.
    pendingArrays[key] = {lineNumber, std::string(lineBuffer.get(), lineEnd), (size_t)(save - lineBuffer.get())};
    return key;
  }
  if (rule.value != VALUE_ANY) expectValues(name, valuesOf(rule.count, nrClass), countTokens(), false);
  char* value = nextToken(this->delimiters);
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
      break;
    case KEY_BASE_INDEX: {
      const unsigned long b = readCount(keyToken, value);
      if (b > 1)
        vex::fault("Unrecognizable base index %lu in %s at line %lu: it must be 0 or 1.", b,
                   vex::shownPath(path).c_str(), lineNumber);
      this->base = b;
      break;
    }
    case KEY_X_SCALE:
    case KEY_Y_SCALE: {
      // A range is written only when its bounds differ, lower first.
      const double2 range = readPair(value);
      if (!(range.x < range.y)) {
        refuseLine("the lower bound of the %s range is not below its upper bound",
                   key == KEY_X_SCALE ? "X-scale" : "Y-scale");
      }
      (key == KEY_X_SCALE ? xscale : yscale) = range;
      break;
    }
    default:
      break;
  }
  return key;
}

// Reads the header's arrays once the class count is known: exactly the
// values the class count asks for.
template <typename T>
void UserFileReader<T>::fetchModelArrays() {
  const unsigned long current = lineNumber;
  for (const auto& entry : pendingArrays) {
    // Back in the line buffer as it was tokenised, so that columns count
    // from its start: the buffer holds at least the longest line read.
    const std::string& text = entry.second.text;
    std::memcpy(lineBuffer.get(), text.c_str(), text.size() + 1);
    save = lineBuffer.get() + entry.second.values;
    lastToken = nullptr;
    lineEnd = lineBuffer.get() + text.size();
    lineNumber = entry.second.number;
    const int key = entry.first;
    const HeaderRule& rule = headerRule(key);
    const unsigned long n = valuesOf(rule.count, nrClass);
    expectValues(this->keys[key], n, countTokens(), true);
    if (rule.value == VALUE_COUNT) {
      nrSV = std::make_unique<HostVector<int>>(n, 0, vex::MEM_HOST);
      for (unsigned long i = 0; i < n; ++i) nrSV->set(i, (int)readCount(nullptr, nextToken(this->delimiters)));
      continue;
    }
    auto values = std::make_unique<HostVector<T>>(n, T(0), vex::MEM_HOST);
    for (unsigned long i = 0; i < n; ++i) {
      const char* token = nextToken(this->delimiters);
      const T v = strictReal(token);
      // Labels are the 32-bit integers that training accepts.
      if (rule.value == VALUE_LABEL && !(v == std::floor(v) && v >= INT_MIN && v <= INT_MAX)) {
        refuseLine("the label %s is not a whole number from %d to %d", quoted(token).c_str(), INT_MIN, INT_MAX);
      }
      // Three classes or more are voted for in ascending label order.
      if (rule.value == VALUE_LABEL && n > 2 && i > 0 && !(values->get(i - 1) < v)) {
        refuseLine("the labels of NrClass %lu are not in ascending order", nrClass);
      }
      values->set(i, v);
    }
    (key == KEY_RHO ? rho : key == KEY_LABELS ? labels : key == KEY_PROBABILITY_A ? probA : probB) = std::move(values);
  }
  pendingArrays.clear();
  lineNumber = current;
}

template <typename T>
void UserFileReader<T>::checkRepeats() {
  std::sort(lineIndexes.begin(), lineIndexes.end());
  const auto twice = std::adjacent_find(lineIndexes.begin(), lineIndexes.end());
  if (twice != lineIndexes.end()) {
    refuseLine("the feature index %lu appears twice", (unsigned long)*twice + this->base);
  }
}

// Header mode starts at a first line "SvmType:" and ends at the line "SV:".
// A model file met where the scan found none is a data file's reader
// given a model (the library's load runs the second pass alone).
template <typename T>
bool UserFileReader<T>::isHeader(char* first, bool& headerMode, bool firstLine) {
  if (firstLine) headerMode = std::strcmp(first, this->keys[KEY_SVM_TYPE]) == 0;
  if (!headerMode) return false;
  if (firstLine && keyLine[KEY_SVM_TYPE] == 0) {
    keyLine[KEY_SVM_TYPE] = lineNumber;
    checkData();
  }
  if (std::strcmp(first, this->keys[KEY_SV]) == 0) headerMode = false;
  return true;
}

template <typename T>
void UserFileReader<T>::checkData() const {
  const unsigned long line = keyLine[KEY_SVM_TYPE];
  if (line != 0) {
    vex::fault("Unexpected model content in input data file %s at line %lu.", vex::shownPath(path).c_str(), line);
  }
}

template <typename T>
void UserFileReader<T>::initScan() {
  scanned = true;
  rewind();
  bool firstLine = true;
  bool header = false;
  bool xMode = false;
  bool yMode = false;
  while (nextLine()) {
    const bool indented = lineBuffer[0] == ' ' || lineBuffer[0] == '\t';
    char* first = nextToken(this->delimiters);
    if (first == nullptr) continue;
    if (firstLine) {
      header = std::strcmp(first, this->keys[KEY_SVM_TYPE]) == 0;
      firstLine = false;
      if (header && kind == DATA_FILE) {
        keyLine[KEY_SVM_TYPE] = lineNumber;
        checkData();
      }
      if (!header && kind == MODEL_FILE) {
        const std::string why = vex::format("its first line (line %lu) starts with %s, not with the key %s",
                                            lineNumber, quoted(first).c_str(), this->keys[KEY_SVM_TYPE]);
        refuseNotModel(why.c_str());
      }
    }
    if (!header) {
      // The whole line, its leading values too, so that the first line
      // that is wrong is the one refused.
      readDataLine(first, ULONG_MAX, [&](unsigned long feature, T value) {
        ++nnzCount;
        largestIndex = std::max(largestIndex, feature + this->base);
        if (observer != nullptr) observer->pair(feature, value);
      });
      if (observer != nullptr) observer->endRow(lineValues->get(0));
      ++rows;
      continue;
    }
    if (xMode && indented) {
      readScaleBound(first, true);
      continue;
    }
    // Without bound lines every feature would scale to the lower bound.
    if (xMode && featureBounds.empty()) {
      lineNumber = keyLine[KEY_X_SCALE];
      refuseLine("the X-scale line has no bound lines after it");
    }
    xMode = false;
    // The label bounds are one line; without it every prediction would be
    // unscaled to the lower bound.
    if (yMode) {
      yMode = false;
      if (!indented) refuseLine("the Y-scale line before has no bound line");
      readScaleBound(first, false);
      continue;
    }
    if (indented) refuseLine("a scaling bound line without an X-scale or Y-scale line before it");
    const int key = fetchModelDesc(first);
    xMode = key == KEY_X_SCALE;
    yMode = key == KEY_Y_SCALE;
    if (key == KEY_SV) {
      header = false;
      fetchModelArrays();
    }
  }
  if (firstLine && kind == MODEL_FILE) refuseNotModel(lineNumber == 0 ? "it is empty" : "it holds only blank lines");
  if (header) {
    fetchModelArrays();
    refuseNotModel("its header does not end with the line SV:");
  }
  endPass();
  features = nnzCount == 0 ? 0 : largestIndex - this->base + 1;
}

// Rows without pairs are zero vectors: a data file whose lines hold only
// labels, or a model whose support vectors are all 0 (its features scaled to
// 0), is read as one feature of zeros. A file needs a row.
template <typename T>
void UserFileReader<T>::checkScan() {
  if (svmType.empty() && rows == 0) {
    vex::fault("No proper data is found in input file %s (no line with a label).", vex::shownPath(path).c_str());
  }
  if (features == 0) features = 1;
  if (svmType.empty()) return;
  // Every support-vector line counts, with or without pairs: a lost or
  // repeated line would change the model without a word.
  if (keyLine[KEY_TOTAL_SV] == 0) vex::fault("The model file %s has no TotalSV line.", vex::shownPath(path).c_str());
  if (totalSV != rows) {
    vex::fault("The model file %s states TotalSV %lu at line %lu but holds %lu support vectors.",
               vex::shownPath(path).c_str(), totalSV, keyLine[KEY_TOTAL_SV], rows);
  }
  if (rows == 0) refuseNotModel("it holds no support vectors");
  if (nrSV == nullptr) return;
  unsigned long sum = 0;
  for (unsigned long c = 0; c < nrSV->length(); ++c) sum += (unsigned long)nrSV->get(c);
  if (sum != totalSV) {
    vex::fault("The model file %s: the class sizes of NrSV at line %lu add up to %lu, not to TotalSV %lu.",
               vex::shownPath(path).c_str(), keyLine[KEY_NR_SV], sum, totalSV);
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
  this->fillDense(this->values->data, this->coefficients->data);
}

template <typename T>
void DenseFileReader<T>::read(T* values, int*, int*, T* coefficients) {
  this->fillDense(values, coefficients);
}

template <typename T>
void UserFileReader<T>::fillDense(T* values, T* coefficients) {
  const unsigned long features = this->features;
  const unsigned long rows = this->rows;
  const unsigned long lead = this->nrClass - 1;
  unsigned long r = 0;
  unsigned long e = 0;
  this->secondPass(
      [&](unsigned long feature, T value) {
        if (r >= rows || (this->scanned && e >= this->nnzCount)) this->refuseMismatch();
        values[r * features + feature] = value;
        ++e;
      },
      [&]() {
        if (r >= rows) this->refuseMismatch();
        if (coefficients != nullptr) {
          std::memcpy(coefficients + r * lead, this->lineValues->data, lead * sizeof(T));
        }
        ++r;
      });
  this->checkFilled(r, e, this->scanned);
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
  readScanned();
}

template <typename T>
void SparseFileReader<T>::readScanned() {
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
        sortRow(colIdx + rowStart, values + rowStart, e - rowStart, row);
        rowStart = e;
        ++r;
        rowPtr[r] = (int)e;
      });
  this->checkFilled(r, e, true);
}

// A row's pairs are stored in column order whatever the line's order.
template <typename T>
void SparseFileReader<T>::sortRow(int* colIdx, T* values, unsigned long n, std::vector<std::pair<int, T>>& work) {
  if (std::is_sorted(colIdx, colIdx + n)) return;
  work.clear();
  for (unsigned long k = 0; k < n; ++k) work.emplace_back(colIdx[k], values[k]);
  std::sort(work.begin(), work.end(),
            [](const std::pair<int, T>& a, const std::pair<int, T>& b) { return a.first < b.first; });
  for (unsigned long k = 0; k < n; ++k) {
    colIdx[k] = work[k].first;
    values[k] = work[k].second;
  }
}

template <typename T>
void SparseFileReader<T>::readChunks(unsigned long maxValues, unsigned long maxRows,
                                     const std::function<void(const RowChunk<T>&)>& onChunk) {
  const unsigned long lead = this->nrClass - 1;
  maxValues = std::max(1ul, maxValues);
  maxRows = std::max(1ul, maxRows);
  std::vector<T> values, coefficients;
  std::vector<int> columns, offsets{0};
  values.reserve(maxValues);
  columns.reserve(maxValues);
  std::vector<std::pair<int, T>> work;
  // Counted over the whole pass, against the scan.
  unsigned long rowsRead = 0, valuesRead = 0;
  const auto hand = [&]() {
    onChunk(RowChunk<T>{values.data(), columns.data(), offsets.data(), coefficients.data(), offsets.size() - 1});
    values.clear();
    columns.clear();
    coefficients.clear();
    offsets.resize(1);
  };
  this->secondPass(
      [&](unsigned long feature, T value) {
        if (valuesRead >= this->nnzCount) this->refuseMismatch();
        columns.push_back((int)feature);
        values.push_back(value);
        ++valuesRead;
      },
      [&]() {
        if (rowsRead >= this->rows) this->refuseMismatch();
        ++rowsRead;
        coefficients.insert(coefficients.end(), this->lineValues->data, this->lineValues->data + lead);
        const unsigned long start = (unsigned long)offsets.back();
        sortRow(columns.data() + start, values.data() + start, values.size() - start, work);
        offsets.push_back((int)values.size());
        if (values.size() >= maxValues || offsets.size() - 1 >= maxRows) hand();
      });
  this->checkFilled(rowsRead, valuesRead, true);
  if (offsets.size() > 1) hand();
}

template class UserFileReader<double>;
template class DenseFileReader<double>;
template class SparseFileReader<double>;

}  // namespace vexsvm
