// The header of a model file as the scan reads it: each key's line, its
// values counted and checked, the scaling bound lines, and the arrays whose
// lengths follow the class count.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "inc/vextext.h"
#include "vexsvm/rsfilereader.h"
#include "vexsvm/rsfiletext.h"

namespace vexsvm {

using filetext::CharSet;
using filetext::parseWhole;
using filetext::span;
using filetext::spanNot;

template <typename T>
unsigned long UserFileReader<T>::readCount(const char* key, const char* token) {
  unsigned long v = 0;
  if (parseWhole(token, tokenEnd(token), v)) return v;
  if (key == nullptr) refuseLine("%s is not a whole number from 0 to %d", quoted(token).c_str(), INT_MAX);
  refuseLine("%s %s is not a whole number from 0 to %d", key, quoted(token).c_str(), INT_MAX);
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

template unsigned long UserFileReader<double>::readCount(const char*, const char*);
template unsigned long UserFileReader<double>::countTokens() const;
template void UserFileReader<double>::expectValues(const char*, unsigned long, unsigned long, bool);
template double2 UserFileReader<double>::readPair(char*);
template void UserFileReader<double>::readScaleBound(char*, bool);
template void UserFileReader<double>::refuseKey(const char*);
template int UserFileReader<double>::fetchModelDesc(char*);
template void UserFileReader<double>::fetchModelArrays();

}  // namespace vexsvm
