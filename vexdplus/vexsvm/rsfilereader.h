// Readers of the SVM engine's text files: data files (one sample per line,
// leading values then index:value pairs) and model files (a keyed header,
// then the support vectors as data lines). Readers work in two passes: a
// scan that counts and parses the header, and a fill of caller-sized
// buffers. Both passes read one opening of the file.
//
// The readers' members are defined by concern: the scan (rsfilereader.cpp),
// lines and tokens (rsfiletokens.cpp), the model header
// (rsfilemodelheader.cpp), the second passes (rsfilepasses.cpp) and the
// refusals (rsfilemessages.cpp).
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/vexfile.h"
#include "inc/vextext.h"
#include "vexsvm/rscore.h"
#include "vexsvm/rsfileheader.h"
#include "vexsvm/rsvector.h"

namespace vexsvm {

// What a reader is given: any file (a first line "SvmType:" makes a model
// file), or the one kind its caller reads, the other kind being refused.
enum SVM_FILE_KIND : int { ANY_FILE, DATA_FILE, MODEL_FILE };

// Sees the data lines of a file as its scan reads them: the pairs of each
// line (features counted from 0), then the line's label. A caller measures
// the data in the pass that counts them.
template <typename T>
class ScanObserver {
public:
  virtual ~ScanObserver() {}
  virtual void pair(unsigned long feature, T value) = 0;
  virtual void endRow(T label) = 0;
};

template <typename T>
class UserFileReader : public AbstractFileBase<T> {
public:
  std::string path;
  SVM_FILE_KIND kind = ANY_FILE;
  std::string svmType;
  std::string kernelType;
  T degree = 0;
  T gamma = 0;
  T coef0 = 0;
  T sigma = 0;
  unsigned long nrClass = 2;
  unsigned long totalSV = 0;
  // Line of each header key read (from 1; 0 when absent).
  std::array<unsigned long, KEY_COUNT> keyLine{};
  std::unique_ptr<HostVector<int>> nrSV;
  std::unique_ptr<HostVector<T>> rho;
  std::unique_ptr<HostVector<T>> labels;
  std::unique_ptr<HostVector<T>> probA;
  std::unique_ptr<HostVector<T>> probB;
  unsigned long features = 0;
  unsigned long rows = 0;
  unsigned long nnzCount = 0;
  unsigned long largestIndex = 0;
  std::unique_ptr<HostVector<T>> values;
  std::unique_ptr<HostVector<T>> coefficients;
  std::unique_ptr<HostVector<T>> lineValues;
  std::map<unsigned long, double2> featureBounds;
  std::unique_ptr<HostVector<double2>> xbound;
  double2 ybound = make_double2(0, 0);
  double2 xscale = make_double2(0, 0);
  double2 yscale = make_double2(0, 0);
  std::unique_ptr<char[]> lineBuffer;
  unsigned long lineCapacity = 8192;
  // Refuse infinite and NaN numbers, naming the file and line: samples and
  // models that a caller predicts with or scales must hold finite values.
  bool finiteOnly = false;
  // Given the data lines of the scan (a data file's: one label a line).
  ScanObserver<T>* observer = nullptr;

  UserFileReader(const std::string& path, unsigned long base);
  UserFileReader(const UserFileReader&) = delete;
  UserFileReader& operator=(const UserFileReader&) = delete;
  ~UserFileReader() override {}

  // First pass, buffers, second pass.
  virtual void read() = 0;
  // Second pass into caller buffers sized by the first pass.
  virtual void read(T* values, int* colIdx, int* rowPtr, T* coefficients) = 0;
  // Elements of the values buffer.
  virtual unsigned long nnz() const = 0;

  void initScan();
  // Runs the second pass from the start of the file: for every data line,
  // onPair(feature, value) for each of its pairs (features from 0, in the
  // line's order), then onRow() with the line's leading values in
  // lineValues. Each line is checked as readDataLine checks it, against
  // the features counted by the scan.
  template <typename PairFn, typename RowFn>
  void secondPass(PairFn onPair, RowFn onRow);
  // Reads the data line whose first token is first: its nrClass - 1
  // leading values into lineValues, then its pairs, calling
  // onPair(feature, value) for each. Refuses a line without its leading
  // values, a malformed pair, a feature index given twice, and a feature at
  // or beyond limit (a file that changed since its scan, or counts given
  // that do not fit it). Returns the number of pairs.
  template <typename PairFn>
  unsigned long readDataLine(char* first, unsigned long limit, PairFn onPair);
  // Second pass, after a scan, into a dense buffer of rows x features
  // values, zero-filled, row after row (absent features keep their 0), and
  // the leading values into coefficients (may be null). The data reader
  // of either kind can fill it.
  void fillDense(T* values, T* coefficients);
  // Refuses a scan that found no sample, a short data line, or a model
  // without support vectors or whose TotalSV or NrSV do not match its
  // support-vector lines.
  void checkScan();
  void initBuf(unsigned long n);

protected:
  // The file, opened by the first pass and rewound by the next: a file
  // renamed over the path in between (as every output of this system is
  // replaced) leaves the passes reading the one they began with.
  std::unique_ptr<vex::CTextFile> file;
  // The file from its start: opened once, only a regular file (a pipe
  // cannot be read twice, and its open could block).
  std::istream& rewind();
  // Reads the next line of the pass into lineBuffer (without its '\n', and
  // the '\r' of a CRLF line end) and starts tokenising it; false at the end.
  bool nextLine();
  // Frees what only a pass needs: the line buffer (its capacity is kept for
  // the next pass) and the indexes of a line.
  void endPass();
  // Tokenising state of the current line.
  char* save = nullptr;
  char* lineEnd = nullptr;
  // The last token nextToken returned and its end (its terminating zero).
  const char* lastToken = nullptr;
  const char* lastTokenEnd = nullptr;
  // Number of the current line, from 1.
  unsigned long lineNumber = 0;
  // Set by the scan: its count of values holds for a dense second pass too
  // (a caller that gives the counts of a dense file gives no such count).
  bool scanned = false;
  // Header array lines by key, read when the header is complete: the
  // tokenised line and where its values start.
  struct PendingLine {
    unsigned long number;
    std::string text;
    size_t values;
  };
  std::map<int, PendingLine> pendingArrays;
  // Features of the current data line, to find a repeated one when they
  // are not ascending.
  std::vector<unsigned int> lineIndexes;

  char* nextToken(const char* delimiters);
  // The end of a token of the current line, found without a scan for the
  // last one returned.
  const char* tokenEnd(const char* token) const;
  // Raises "Error in loading SVM numeric values" naming the file, the
  // current line and what is wrong with it.
  [[noreturn]] void refuseLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A token as a message quotes it (shownText), followed by the first byte
  // that is not printable text and its column in the line, when it has one.
  std::string quoted(const char* token) const;
  [[noreturn]] void refuseClassCount();
  [[noreturn]] void refuseMismatch();
  // "model" for a model file (asked for, or found by the first line), else "data".
  const char* fileKind() const;
  // A second pass that filled fewer rows or values than counted; the
  // values only when they were counted (by a scan, or by the caller).
  void checkFilled(unsigned long rowsFilled, unsigned long valuesFilled, bool valuesCounted);
  // A file given as a model that is none, and why.
  [[noreturn]] void refuseNotModel(const char* why);
  // Refuses a model file where a data file is expected, once its first
  // line is known.
  void checkData() const;
  // A line without the leading values its class count asks for.
  [[noreturn]] void refuseLeadingValues();
  // A header count ("NrClass:", "TotalSV:"; key null for an array's
  // element): whole, from 0 to INT_MAX.
  unsigned long readCount(const char* key, const char* token);
  // Tokens left on the current line.
  unsigned long countTokens() const;
  // Refuses a line of what (a key, a bound line) that holds found values
  // where it takes expected; perClass names the class count that sets them.
  void expectValues(const char* what, unsigned long expected, unsigned long found, bool perClass);
  [[noreturn]] void refuseKey(const char* token);
  // One header line; returns its key.
  int fetchModelDesc(char* keyToken);
  void fetchModelArrays();
  // Refuses a feature given twice on the line (lineIndexes, not ascending).
  void checkRepeats();
  void readScaleBound(char* token, bool isX);
  double2 readPair(char* first);
  // Reads up to n values from token on; returns how many it read.
  unsigned long fetchNumericValues(T* dst, unsigned long n, char* token);
  // A number of the file, the whole token; non-finite values refused when
  // finiteOnly.
  T strictReal(const char* token);
  T checkFinite(double v, const char* token);
  // Next pair of the line: false when the line has no more.
  bool nextPair(unsigned long& index, T& value);
  // Refuses the pair whose index token (up to indexEnd) is not a whole
  // number, or has no value (valued false) after its ':' (separated).
  [[noreturn]] void refusePair(char* indexToken, const char* indexEnd, bool separated, bool valued);
  // True when the line is a header line (also consumes the "SV:" line).
  bool isHeader(char* first, bool& headerMode, bool firstLine);
};

template <typename T>
template <typename PairFn>
unsigned long UserFileReader<T>::readDataLine(char* first, unsigned long limit, PairFn onPair) {
  if (nrClass < 2) refuseClassCount();
  const unsigned long lead = nrClass - 1;
  // A class count beyond what the line can hold is refused before its
  // values are sized by it.
  if (lead > (unsigned long)(lineEnd - first + 1) / 2) refuseLeadingValues();
  if (lineValues == nullptr || lineValues->length() != lead) {
    lineValues = std::make_unique<HostVector<T>>(lead, vex::MEM_HOST);
  }
  if (fetchNumericValues(lineValues->data, lead, first) != lead) refuseLeadingValues();
  lineIndexes.clear();
  bool ascending = true;
  unsigned long index;
  T value;
  while (nextPair(index, value)) {
    const unsigned long feature = index - this->base;
    // Buffers are sized by the features: a larger index must not be stored.
    if (feature >= limit) refuseMismatch();
    if (!lineIndexes.empty() && feature <= lineIndexes.back()) ascending = false;
    lineIndexes.push_back((unsigned int)feature);
    onPair(feature, value);
  }
  // Indexes may come in any order (the sparse second pass sorts each row),
  // but a feature given twice would make every kernel value of the row
  // wrong (and a sparse solve may never converge on it).
  if (!ascending) checkRepeats();
  return lineIndexes.size();
}

template <typename T>
template <typename PairFn, typename RowFn>
void UserFileReader<T>::secondPass(PairFn onPair, RowFn onRow) {
  rewind();
  bool firstLine = true;
  bool header = false;
  bool inLine = false;
  try {
    while (nextLine()) {
      char* first = nextToken(this->delimiters);
      if (first == nullptr) continue;
      const bool wasFirst = firstLine;
      firstLine = false;
      if (isHeader(first, header, wasFirst)) continue;
      inLine = true;
      readDataLine(first, features, onPair);
      inLine = false;
      onRow();
    }
  } catch (const vex::AppException&) {
    // A model's header is not read again: a line that the scan took and
    // that fails now may be read with a class count or base of the header
    // scanned, not of the file as it is. Only the change can be named.
    if (inLine && keyLine[KEY_SVM_TYPE] != 0) refuseMismatch();
    throw;
  }
  endPass();
}

template <typename T>
class DenseFileReader : public UserFileReader<T> {
public:
  using UserFileReader<T>::UserFileReader;
  using UserFileReader<T>::read;
  void read() override;
  void read(T* values, int* colIdx, int* rowPtr, T* coefficients) override;
  unsigned long nnz() const override;
};

// Whole rows of a data file, a chunk of them: compressed rows (rowPtr from
// 0, columns ascending within a row) and their leading values, lead a row.
template <typename T>
struct RowChunk {
  T* values;
  int* colIdx;
  int* rowPtr;
  T* coefficients;
  unsigned long rows;
};

template <typename T>
class SparseFileReader : public UserFileReader<T> {
public:
  std::unique_ptr<HostVector<int>> colIdx;
  std::unique_ptr<HostVector<int>> rowPtr;

  // The second pass, after a scan, in chunks of whole rows in file order,
  // each handed to onChunk and then dropped: a chunk takes rows while it
  // stores fewer than maxValues values and holds fewer than maxRows rows
  // (at least one row, however long). The memory follows the chunk, not
  // the file.
  void readChunks(unsigned long maxValues, unsigned long maxRows,
                  const std::function<void(const RowChunk<T>&)>& onChunk);

  using UserFileReader<T>::UserFileReader;
  using UserFileReader<T>::read;
  void read() override;
  void read(T* values, int* colIdx, int* rowPtr, T* coefficients) override;
  unsigned long nnz() const override;
  // read() after its scan: the buffers and the second pass.
  void readScanned();

private:
  // Sorts the n pairs of a row by column (work is scratch space).
  static void sortRow(int* colIdx, T* values, unsigned long n, std::vector<std::pair<int, T>>& work);
};

// A token of a file as a message shows it: escaped (vex::shownText), a long
// one cut to its first 60 characters and "...".
inline std::string shownText(const char* text) { return vex::shownText(text, 60); }

}  // namespace vexsvm
