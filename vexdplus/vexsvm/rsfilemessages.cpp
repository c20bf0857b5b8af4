// The reader's refusals: a line that is wrong, named with its file, its
// number and its token; a file that is no model; a file that no longer
// matches its scan.
#include <climits>
#include <cstdarg>
#include <string>

#include "inc/vextext.h"
#include "vexsvm/rsfilereader.h"
#include "vexsvm/rsfiletext.h"

namespace vexsvm {

using filetext::CharSet;
using filetext::spanNot;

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
  if (line != nullptr && odd >= line && odd < lineEnd)
    text += vex::format(" at column %lu", (unsigned long)(odd - line) + 1);
  return text + ")";
}

template <typename T>
void UserFileReader<T>::refuseClassCount() {
  vex::fault("Invalid class count in model file %s: NrClass %lu is below 2.", vex::shownPath(path).c_str(), nrClass);
}

template <typename T>
const char* UserFileReader<T>::fileKind() const {
  return kind == MODEL_FILE || keyLine[KEY_SVM_TYPE] != 0 ? "model" : "data";
}

// A file that no longer matches its scan (changed between the passes, or
// counts preset by a caller that do not fit it) must not overrun buffers.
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

template void UserFileReader<double>::refuseLine(const char*, ...);
template std::string UserFileReader<double>::quoted(const char*) const;
template void UserFileReader<double>::refuseClassCount();
template const char* UserFileReader<double>::fileKind() const;
template void UserFileReader<double>::refuseMismatch();
template void UserFileReader<double>::checkFilled(unsigned long, unsigned long, bool);
template void UserFileReader<double>::refuseNotModel(const char*);
template void UserFileReader<double>::refuseLeadingValues();
template void UserFileReader<double>::refusePair(char*, const char*, bool, bool);

}  // namespace vexsvm
