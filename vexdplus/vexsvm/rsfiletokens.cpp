// The reader's lines and tokens: a line read into the growing buffer and
// split in place, index:value pairs and numbers read whole and checked,
// the leading values of a data line, and a feature given twice on one.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "inc/vexfile.h"
#include "vexsvm/rsfilereader.h"
#include "vexsvm/rsfiletext.h"

namespace vexsvm {

using filetext::CharSet;
using filetext::span;
using filetext::spanNot;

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

}  // namespace

namespace filetext {

bool parseWhole(const char* token, const char* stop, unsigned long& v) {
  while (*token == ' ' || *token == '\t') ++token;
  if (*token < '0' || *token > '9') return false;
  const std::from_chars_result r = std::from_chars(token, stop, v);
  return r.ec == std::errc() && r.ptr == stop && v <= (unsigned long)INT_MAX;
}

}  // namespace filetext

using filetext::parseWhole;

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

template <typename T>
void UserFileReader<T>::checkRepeats() {
  std::sort(lineIndexes.begin(), lineIndexes.end());
  const auto twice = std::adjacent_find(lineIndexes.begin(), lineIndexes.end());
  if (twice != lineIndexes.end()) {
    refuseLine("the feature index %lu appears twice", (unsigned long)*twice + this->base);
  }
}

template bool UserFileReader<double>::nextLine();
template char* UserFileReader<double>::nextToken(const char*);
template const char* UserFileReader<double>::tokenEnd(const char*) const;
template bool UserFileReader<double>::nextPair(unsigned long&, double&);
template double UserFileReader<double>::checkFinite(double, const char*);
template double UserFileReader<double>::strictReal(const char*);
template unsigned long UserFileReader<double>::fetchNumericValues(double*, unsigned long, char*);
template void UserFileReader<double>::checkRepeats();

}  // namespace vexsvm
