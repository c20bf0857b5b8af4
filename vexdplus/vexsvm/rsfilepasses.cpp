// The second pass, after a scan: a model header passed over, each data line
// read again into dense rows or compressed ones, whole or a chunk of rows at
// a time.
#include <algorithm>
#include <climits>
#include <cstring>

#include "vexsvm/rsfilereader.h"

namespace vexsvm {

// Header mode starts at a first line "SvmType:" and ends at the line "SV:".
// A model file met where the scan found none is a data file's reader
// given a model (the library's load runs the second pass alone).
template <typename T>
bool UserFileReader<T>::isHeader(char* first, bool& headerMode, bool firstLine) {
  // On the first line, header mode is set only when its first token is exactly the SvmType key;
  // every later line keeps the mode the line before left.
  if (firstLine) headerMode = std::strcmp(first, this->keys[KEY_SVM_TYPE]) == 0;
  if (!headerMode) return false;
  // A model header where the scan recorded none: setting the key's line first makes checkData
  // refuse the file, naming this line.
  if (firstLine && keyLine[KEY_SVM_TYPE] == 0) {
    keyLine[KEY_SVM_TYPE] = lineNumber;
    checkData();
  }
  // The "SV:" line itself is still reported as header and skipped; the lines after it are read as
  // data.
  if (std::strcmp(first, this->keys[KEY_SV]) == 0) headerMode = false;
  return true;
}

// ---------------------------------------------------------------- dense

template <typename T>
unsigned long DenseFileReader<T>::nnz() const {
  // For example, 3 rows of 4 features give 12 values; read() refuses a product that would wrap
  // before it sizes anything by it.
  return this->features * this->rows;
}

template <typename T>
void DenseFileReader<T>::read() {
  this->initScan();
  this->checkScan();
  // checkScan leaves features and rows at least 1, so the division is defined.
  if (this->features > ULONG_MAX / this->rows) throw vex::RuntimeException("Unable to allocate memory");
  // initBuf zero-fills the values, which is what leaves absent features at 0.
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
  // Each row carries nrClass - 1 leading values; readDataLine has already refused a class count
  // below 2.
  const unsigned long lead = this->nrClass - 1;
  unsigned long r = 0;
  unsigned long e = 0;
  this->secondPass(
      [&](unsigned long feature, T value) {
        // The value count binds only after a scan; features beyond the scan's count are refused by
        // readDataLine, whose limit is features.
        if (r >= rows || (this->scanned && e >= this->nnzCount)) this->refuseMismatch();
        // Row-major, so feature 2 of row 1 with 4 features lands at 1 * 4 + 2 = 6.
        values[r * features + feature] = value;
        ++e;
      },
      [&]() {
        if (r >= rows) this->refuseMismatch();
        if (coefficients != nullptr) {
          // lineValues holds the leading values that readDataLine has just read for this row.
          std::memcpy(coefficients + r * lead, this->lineValues->data, lead * sizeof(T));
        }
        ++r;
      });
  // Refuses a file that now holds fewer rows or values than its scan counted.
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
  // The index buffers are allocated only when absent; rowPtr starts zeroed, which gives rowPtr[0]
  // its 0.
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
        // Sorts only the pairs of the row just ended, from rowStart up to e.
        sortRow(colIdx + rowStart, values + rowStart, e - rowStart, row);
        rowStart = e;
        ++r;
        // rowPtr[0] is never written here: a caller's buffer must already hold 0 there.
        rowPtr[r] = (int)e;
      });
  this->checkFilled(r, e, true);
}

// A row's pairs are stored in column order whatever the line's order.
template <typename T>
void SparseFileReader<T>::sortRow(int* colIdx, T* values, unsigned long n, std::vector<std::pair<int, T>>& work) {
  // A row already in column order needs no copy.
  if (std::is_sorted(colIdx, colIdx + n)) return;
  work.clear();
  for (unsigned long k = 0; k < n; ++k) work.emplace_back(colIdx[k], values[k]);
  // readDataLine has refused repeated columns, so the order of equal keys never matters.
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
  // A zero limit becomes 1, so every chunk takes at least one row.
  maxValues = std::max(1ul, maxValues);
  maxRows = std::max(1ul, maxRows);
  std::vector<T> values, coefficients;
  std::vector<int> columns, offsets{0};
  values.reserve(maxValues);
  columns.reserve(maxValues);
  std::vector<std::pair<int, T>> work;
  // Counted over the whole pass, against the scan.
  unsigned long rowsRead = 0, valuesRead = 0;
  // The chunk points into these vectors, which are cleared right after onChunk returns: its data
  // holds only during the call.
  const auto hand = [&]() {
    onChunk(RowChunk<T>{values.data(), columns.data(), offsets.data(), coefficients.data(), offsets.size() - 1});
    values.clear();
    columns.clear();
    coefficients.clear();
    // offsets keeps its leading 0 for the next chunk.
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
        // The last offset is where this row's pairs start in values.
        const unsigned long start = (unsigned long)offsets.back();
        sortRow(columns.data() + start, values.data() + start, values.size() - start, work);
        offsets.push_back((int)values.size());
        // For example, with maxValues 100 and rows of 40 values, the chunk is handed after its
        // third row, at 120 values.
        if (values.size() >= maxValues || offsets.size() - 1 >= maxRows) hand();
      });
  // Checked before the last chunk is handed, so a file shorter than its scan faults first.
  this->checkFilled(rowsRead, valuesRead, true);
  if (offsets.size() > 1) hand();
}

template bool UserFileReader<double>::isHeader(char*, bool&, bool);
template void UserFileReader<double>::fillDense(double*, double*);
template class DenseFileReader<double>;
template class SparseFileReader<double>;

}  // namespace vexsvm
