// The first pass of the readers: the file opened once and rewound for each
// pass, the scan that counts the data lines and reads the model header, and
// the checks of what it found.
#include "vexsvm/rsfilereader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "inc/vexfile.h"

namespace vexsvm {

template <typename T>
UserFileReader<T>::UserFileReader(const std::string& path, unsigned long base)
    : AbstractFileBase<T>(base), path(path) {}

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
void UserFileReader<T>::endPass() {
  lineBuffer.reset();
  std::vector<unsigned int>().swap(lineIndexes);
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

template class UserFileReader<double>;

}  // namespace vexsvm
