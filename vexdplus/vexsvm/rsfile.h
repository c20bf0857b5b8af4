// Text files of the SVM engine: data files (one sample per line, leading
// values then index:value pairs) and model files (a keyed header, then the
// support vectors as data lines). Readers work in two passes: a scan that
// counts and parses the header, and a fill of caller-sized buffers.
#pragma once

#include <cuda_runtime.h>

#include <bitset>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexsvm/rscore.h"
#include "vexsvm/rsvector.h"
#include "inc/vexfile.h"

namespace vexsvm {

// Keys of the model file header, in table order.
enum SVM_FILE_KEY : int {
  KEY_SVM_TYPE = 0,
  KEY_KERNEL_TYPE,
  KEY_DEGREE,
  KEY_GAMMA,
  KEY_COEF0,
  KEY_BIAS,
  KEY_NR_CLASS,
  KEY_TOTAL_SV,
  KEY_RHO,
  KEY_LABELS,
  KEY_NR_SV,
  KEY_SIGMA,
  KEY_PROBABILITY_A,
  KEY_PROBABILITY_B,
  KEY_BASE_INDEX,
  KEY_X_SCALE,
  KEY_Y_SCALE,
  KEY_Y_BOUND,
  KEY_SV,
  KEY_COUNT
};

// Text of a real number that reads back as the same double: the fewest
// significant digits that do, laid out as %g lays out at least 15 digits,
// so whole numbers up to 15 digits stay whole ("1000000", not "1e+06") and
// short values keep their %g form ("0.5", "1e-05"). Both zeros are "0";
// infinities and NaN are written as %g writes them.
class RealText {
public:
  explicit RealText(double v);
  const char* c_str() const { return text; }

private:
  char text[32];
};

template <typename T>
class AbstractFileBase {
public:
  unsigned long base;
  char separator = ':';
  const char* separatorText = ":";
  const char* delimiters = " \t";
  const char* const* keys;

  explicit AbstractFileBase(unsigned long base);
  virtual ~AbstractFileBase() {}
};

template <typename T>
class UserFileReader : public AbstractFileBase<T> {
public:
  std::string path;
  std::string svmType;
  std::string kernelType;
  T degree = 0;
  T gamma = 0;
  T coef0 = 0;
  T sigma = 0;
  unsigned long nrClass = 2;
  unsigned long totalSV = 0;
  // A model file states its support-vector count; the scan checks it.
  bool totalSVRead = false;
  // The header keys read with a value.
  std::bitset<KEY_COUNT> keysRead;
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
  // Refuses a scan that found no sample, a short data line, or a model
  // whose TotalSV or NrSV do not match its support-vector lines.
  void checkScan();
  void initBuf(unsigned long n);

protected:
  // Line source shared by both passes: opens the path afresh.
  class Lines;
  // Tokenising state of the current line.
  char* save = nullptr;
  char* lineEnd = nullptr;
  // Number of the first data line that holds fewer leading values than the
  // header's class count asks for (0: none): the second pass would fail on
  // it, so checkScan refuses before buffers are sized from the class count.
  unsigned long shortLine = 0;
  // Number of the current line, from 1.
  unsigned long lineNumber = 0;
  // Header array lines by key, read when the header is complete.
  struct PendingLine {
    unsigned long number;
    std::string text;
  };
  std::map<int, PendingLine> pendingArrays;
  // Indexes of the current data line (scan), to find a repeated one when
  // they are not ascending.
  std::vector<unsigned long> lineIndexes;

  char* nextToken(const char* delimiters);
  // Raises "Error in loading SVM numeric values" naming the file, the
  // current line and what is wrong with it.
  [[noreturn]] void refuseLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  [[noreturn]] void refuseClassCount();
  [[noreturn]] void refuseMismatch();
  // A line without the leading values its class count asks for.
  [[noreturn]] void refuseLeadingValues();
  // A header count ("NrClass:", "TotalSV:"): whole, from 0 to INT_MAX.
  unsigned long readCount(const char* key, const char* token);
  bool fetchModelDesc(char* keyToken);
  void fetchModelArrays();
  void fetchSvInfo(char* first);
  void readScaleBound(char* token, bool isX);
  // The two values of a scale line from first on (the line's next token when null).
  double2 readDouble2(char* first);
  std::unique_ptr<HostVector<T>> createNumericArray(char* token, unsigned long n);
  std::unique_ptr<HostVector<int>> createIntegerArray(char* token, unsigned long n);
  // Reads up to n values from token on; returns how many it read.
  unsigned long fetchNumericValues(T* dst, unsigned long n, char* token);
  // A number of the file, the whole token; non-finite values refused when
  // finiteOnly.
  T strictReal(const char* token);
  T checkFinite(double v, const char* token);
  // Next pair of the line: false when the index or the value is missing.
  bool nextPair(unsigned long& index, T& value);
  // Runs the second pass, calling onRow(pairs) after every data line and
  // onPair(feature, value) for every pair.
  template <typename PairFn, typename RowFn>
  void secondPass(PairFn onPair, RowFn onRow);
  // True when the line is a header line (also consumes the "SV:" line).
  bool isHeader(char* first, bool& headerMode, bool firstLine);
};

template <typename T>
class DenseFileReader : public UserFileReader<T> {
public:
  using UserFileReader<T>::UserFileReader;
  using UserFileReader<T>::read;
  void read() override;
  void read(T* values, int* colIdx, int* rowPtr, T* coefficients) override;
  unsigned long nnz() const override;
};

template <typename T>
class SparseFileReader : public UserFileReader<T> {
public:
  std::unique_ptr<HostVector<int>> colIdx;
  std::unique_ptr<HostVector<int>> rowPtr;

  using UserFileReader<T>::UserFileReader;
  using UserFileReader<T>::read;
  void read() override;
  void read(T* values, int* colIdx, int* rowPtr, T* coefficients) override;
  unsigned long nnz() const override;
};

template <typename T>
class UserFileWriter : public AbstractFileBase<T> {
public:
  vex::CTextFile file;
  std::string path;

  UserFileWriter(const std::string& path, unsigned long base);
  UserFileWriter(const UserFileWriter&) = delete;
  UserFileWriter& operator=(const UserFileWriter&) = delete;

  // Writes the whole model file. colIdx and rowPtr null: dense support
  // vectors, totalSV rows of features values. nrSV, labels, rho, probA and
  // probB may be null. Raises when the file cannot be written or closed.
  void write(const std::string& svmType, const std::string& kernelType, T degree, T gamma, T coef0, T* svValues,
             int* colIdx, int* rowPtr, unsigned long features, unsigned long totalSV, unsigned long nrClass, int* nrSV,
             T* labels, T* rho, T* coefficients, T sigma, T* probA, T* probB, double2 xscale, double2 yscale,
             double2* xbound, double2 ybound);
  void printData(T* values, unsigned long features, unsigned long rows, T* coefficients, unsigned long classes,
                 int* colIdx, int* rowPtr);
  void printArray(const std::string& key, T* values, unsigned long n);
  void print(const std::string& key, const double2& pair);
  // Opens the file when it is not open yet (printData callers).
  void open();
  // Closes the file; a failed flush raises.
  void close();

private:
  void emit(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Refuses a model with non-finite numbers or class sizes that do not add
  // up to its support vectors.
  void checkModel(T gamma, T coef0, const T* svValues, const int* rowPtr, unsigned long features, unsigned long totalSV,
                  unsigned long nrClass, const int* nrSV, const T* labels, const T* rho, const T* coefficients, T sigma,
                  const T* probA, const T* probB, double2 xscale, double2 yscale, const double2* xbound,
                  double2 ybound) const;
};

}  // namespace vexsvm
