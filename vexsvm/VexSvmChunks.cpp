/*
 * Scans a data file once, counting its rows, features and stored values while an optional observer
 * sees each pair and row end, then reads it again. The second read either fills the reader's
 * buffers whole (fillScanned) or goes a chunk at a time (DataChunks::forEach), building a dense or
 * compressed matrix per chunk and handing it to a callback. ScanBounds is such an observer: it
 * gathers feature and label bounds during the scan and later stores them into an SvmScale.
 * ChunkEvaluation sums the per-chunk results of a prediction into one accuracy or regression
 * figure.
 */
#include "VexSvmChunks.h"

#include <algorithm>
#include <climits>
#include <new>

#include "vexsvm/rsdense.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rssparse.h"
#include "inc/vexexcept.h"
#include "inc/vexvectors.h"

namespace vexsvm_main {

using vexsvm::HostVector;

template <typename T>
std::unique_ptr<vexsvm::SparseFileReader<T>> scanDataFile(const std::string& path, unsigned long base,
                                                          vexsvm::ScanObserver<T>* observer) {
  // The observer is attached only for the scan; once it ends, the reader keeps no pointer to it.
  auto reader = std::make_unique<vexsvm::SparseFileReader<T>>(path, base);
  reader->kind = vexsvm::DATA_FILE;
  reader->finiteOnly = true;
  reader->observer = observer;
  reader->initScan();
  reader->observer = nullptr;
  reader->checkScan();
  return reader;
}

template <typename T>
bool holdsDense(const vexsvm::SparseFileReader<T>& reader, bool denseAsked) {
  // An explicit request wins; otherwise the layout follows the size comparison on the scan's
  // counts.
  return denseAsked || vexmag::denseTakesLess(reader.rows, reader.features, reader.nnzCount);
}

template <typename T>
bool fillScanned(vexsvm::SparseFileReader<T>& reader, bool denseAsked) {
  if (!holdsDense(reader, denseAsked)) {
    reader.readScanned();
    return false;
  }
  // Stops features * rows from wrapping around unsigned long before the buffer is sized from it.
  if (reader.features > ULONG_MAX / reader.rows) throw vex::RuntimeException("Unable to allocate memory");
  reader.initBuf(reader.features * reader.rows);
  reader.fillDense(reader.values->data, reader.coefficients->data);
  return true;
}

template <typename T>
void ScanBounds<T>::pair(unsigned long feature, T value) {
  // A no-op when features are not measured, so no per-feature storage is grown.
  if (!features) return;
  // Both vectors grow together to the highest index seen plus one, and new counts start at 0. An
  // allocation failure is reported with the element count and the per-element size.
  if (feature >= bounds.size()) {
    try {
      bounds.resize(feature + 1);
      stored.resize(feature + 1, 0);
    } catch (const std::bad_alloc&) {
      vex::detail::allocationFailure(feature + 1, sizeof(double2) + sizeof(unsigned long), vex::MEM_HOST);
    }
  }
  double2& b = bounds[feature];
  // The first value of a feature sets both bounds, and later ones widen them: values 3, -1, 5 give
  // (3,3), then (-1,3), then (-1,5).
  if (stored[feature]++ == 0) {
    b = make_double2(value, value);
  } else {
    if (value < b.x) b.x = value;
    if (b.y < value) b.y = value;
  }
}

template <typename T>
void ScanBounds<T>::endRow(T label) {
  if (labels) {
    // The first row's label seeds the bounds. Rows are counted even when labels are not measured,
    // because store compares per-feature counts with this total.
    if (rows == 0) ybound = make_double2(label, label);
    if (label < ybound.x) ybound.x = label;
    if (label > ybound.y) ybound.y = label;
  }
  ++rows;
}

template <typename T>
void ScanBounds<T>::store(vexsvm::SvmScale<T>& scale, unsigned long fileFeatures) const {
  scale.features = fileFeatures;
  // Bounds are kept only when the x range is not empty; otherwise the vector has no entries.
  const bool scaled = scale.xscale.x != scale.xscale.y;
  scale.bounds = std::make_unique<HostVector<double2>>(scaled ? fileFeatures : 0, make_double2(0, 0), vex::MEM_HOST);
  // Features the scan never saw keep (0,0).
  for (unsigned long j = 0; scaled && j < std::min(fileFeatures, (unsigned long)bounds.size()); ++j) {
    if (stored[j] == 0) continue;
    double2 b = bounds[j];
    // A feature missing from some rows has an implied 0 there: values 2 and 5 in 2 of 3 rows give
    // (0,5), and -3 and -1 give (-3,0).
    if (stored[j] < rows) b = make_double2(std::min(b.x, 0.0), std::max(b.y, 0.0));
    scale.bounds->set(j, b);
  }
  // Without a y range, ybound and the squared error factor stay as they were.
  if (scale.yscale.x == scale.yscale.y) return;
  scale.ybound = ybound;
  if (scale.yscale.y - scale.yscale.x != 0) scale.squaredErrorFactor = vexsvm::squaredErrorFactor(ybound, scale.yscale);
}

template <typename T>
DataChunks<T>::DataChunks(const std::string& path, unsigned long base, vexsvm::SvmContext<T>& context,
                          bool denseAsked, vexsvm::ScanObserver<T>* observer)
    : reader(scanDataFile<T>(path, base, observer)), context(&context) {
  // Decided once from the scan's counts, so every chunk uses the same layout.
  dense = holdsDense(*reader, denseAsked);
}

template <typename T>
void DataChunks<T>::forEach(unsigned long width, const std::function<void(vexsvm::UserData<T>&)>& use,
                            std::vector<bool>* named) {
  const unsigned long features = reader->features;
  // At least 1, so the row count per chunk is never a division by zero. Dense rows count their
  // features: 1000 features give 524288 / 1000 = 524 rows per chunk.
  const unsigned long perRow = std::max({1ul, width, dense ? features : 1ul});
  // Declared outside the callback so it lasts through every chunk.
  HostVector<T> rows(vex::MEM_HOST);
  // Widened to the file's features, never shrunk.
  if (named != nullptr && named->size() < features) named->resize(features, false);
  reader->readChunks(CHUNK_VALUES, CHUNK_VALUES / perRow, [&](const vexsvm::RowChunk<T>& chunk) {
    const unsigned long n = chunk.rows;
    // In compressed rows, the last row pointer is the chunk's total count of stored values.
    const unsigned long stored = (unsigned long)chunk.rowPtr[n];
    // Taken from the lines' pairs: dense rows hold every feature.
    for (unsigned long e = 0; named != nullptr && e < stored; ++e) (*named)[chunk.colIdx[e]] = true;
    std::unique_ptr<vexmag::AbstractMatrix<T>> matrix;
    if (dense) {
      if (features > ULONG_MAX / n) throw vex::RuntimeException("Unable to allocate memory");
      rows.alloc(n * features);
      // Clearing is needed because a feature absent from a line is 0, and the buffer may still
      // hold the previous chunk.
      rows.setAll(T(0));
      for (unsigned long r = 0; r < n; ++r) {
        T* row = rows.data + r * features;
        for (int k = chunk.rowPtr[r]; k < chunk.rowPtr[r + 1]; ++k) row[chunk.colIdx[k]] = chunk.values[k];
      }
      // The dense matrix is built on the buffer's pointer and length, which the next chunk
      // overwrites.
      matrix = std::make_unique<vexmag::DenseMatrix<T>>(std::make_unique<HostVector<T>>(rows.data, n * features),
                                                        features, n, context->blasContext.get());
    } else {
      // The compressed matrix uses the chunk's own arrays, with n + 1 row pointers.
      matrix = std::make_unique<vexmag::SparseMatrix<T>>(
          std::make_unique<HostVector<T>>(chunk.values, stored), std::make_unique<HostVector<int>>(chunk.colIdx, stored),
          std::make_unique<HostVector<int>>(chunk.rowPtr, n + 1), features, n, context->sparseContext.get());
    }
    // The matrix is destroyed when this callback returns, so use must not keep data or its matrix.
    vexsvm::UserData<T> data(matrix.get(), chunk.coefficients, n);
    use(data);
  });
}

template <typename T>
void ChunkEvaluation<T>::add(const HostVector<T>& predictions, const vexsvm::SvmData<T>& data) {
  if (regression) {
    moments.add(predictions, data);
    return;
  }
  const unsigned long m = data.x().rows;
  // A row counts as correct only when the prediction exactly equals the label.
  for (unsigned long i = 0; i < m; ++i) correct += predictions.get(i) == data.y(i);
  n += m;
}

template <typename T>
T ChunkEvaluation<T>::a() const {
  if (regression) return moments.meanSquaredError();
  // For example, 45 correct of 50 gives 90. With no rows the result is 0.
  return n == 0 ? T(0) : (T)correct * 100 / (T)n;
}

template <typename T>
T ChunkEvaluation<T>::b() const {
  // -1 marks that classification has no second figure.
  return regression ? moments.squaredCorrelation() : T(-1);
}

template std::unique_ptr<vexsvm::SparseFileReader<double>> scanDataFile<double>(const std::string&, unsigned long,
                                                                                vexsvm::ScanObserver<double>*);
template bool holdsDense<double>(const vexsvm::SparseFileReader<double>&, bool);
template bool fillScanned<double>(vexsvm::SparseFileReader<double>&, bool);
template class ScanBounds<double>;
template class DataChunks<double>;
template class ChunkEvaluation<double>;

}  // namespace vexsvm_main
