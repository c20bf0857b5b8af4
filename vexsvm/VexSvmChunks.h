// Data files read a chunk of rows at a time, so that scaling and prediction
// hold a chunk of the file, never the whole of it, and figures of a
// prediction gathered chunk by chunk.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsfilereader.h"
#include "vexsvm/rshandler.h"
#include "vexsvm/rsscale.h"
#include "vexsvm/rsvector.h"

namespace vexsvm_main {

// Values that a chunk of rows holds at once, as read and as the caller
// makes them (a scaled copy of every feature, dense rows): 2^19, 4 MiB
// dense or 6 MiB compressed. (On a file of 400,000 rows, 167 MB, 2^20
// changed the time by less than the noise of a shared machine and raised
// the peak from 14 to 23 MB.)
constexpr unsigned long CHUNK_VALUES = 1ul << 19;

// Opens and scans a data file: its rows, features and stored values
// counted, a file of no sample or a model file refused; observer (may be
// null) sees its lines.
template <typename T>
std::unique_ptr<vexsvm::SparseFileReader<T>> scanDataFile(const std::string& path, unsigned long base,
                                                          vexsvm::ScanObserver<T>* observer = nullptr);

// Whether the rows of a scanned file are held dense: where that takes less
// memory than compressed rows, or when asked.
template <typename T>
bool holdsDense(const vexsvm::SparseFileReader<T>& reader, bool denseAsked);

// The second pass of a scanned file into its reader's buffers, dense rows
// where holdsDense says so (then true), else compressed ones.
template <typename T>
bool fillScanned(vexsvm::SparseFileReader<T>& reader, bool denseAsked);

// The bounds of a data set's features and labels, measured as the scan of
// its file reads the lines: the scale that initScale measures on the whole
// data set, without holding it.
template <typename T>
class ScanBounds : public vexsvm::ScanObserver<T> {
public:
  // Measures the features, the labels, or both.
  ScanBounds(bool features, bool labels) : features(features), labels(labels) {}
  void pair(unsigned long feature, T value) override;
  void endRow(T label) override;
  // Puts the measured bounds of the file's features (a feature that some row
  // leaves out has a 0 among its values) and labels into scale, whose
  // ranges say which it scales, as initScale does.
  void store(vexsvm::SvmScale<T>& scale, unsigned long fileFeatures) const;

private:
  bool features;
  bool labels;
  std::vector<double2> bounds;
  std::vector<unsigned long> stored;  // rows that store each feature
  unsigned long rows = 0;
  double2 ybound = make_double2(0, 0);
};

// A data file, scanned, whose rows are then read a chunk at a time as data
// sets over a matrix of the file's features: compressed rows, or dense ones
// where the whole file takes less memory so (or when asked), as the file
// would be read whole.
template <typename T>
class DataChunks {
public:
  std::unique_ptr<vexsvm::SparseFileReader<T>> reader;
  vexsvm::SvmContext<T>* context;
  bool dense;

  DataChunks(const std::string& path, unsigned long base, vexsvm::SvmContext<T>& context, bool denseAsked,
             vexsvm::ScanObserver<T>* observer = nullptr);

  unsigned long features() const { return reader->features; }
  // Reads the rows once more, in file order, handing each chunk to use.
  // width: the values a row may take as the caller makes it (a scaled copy
  // of every feature; dense rows take their features whatever it says); a
  // chunk holds at most CHUNK_VALUES / width rows. named (may be null)
  // gets the features (from 0) that some line of the file names, whatever
  // layout holds the rows.
  void forEach(unsigned long width, const std::function<void(vexsvm::UserData<T>&)>& use,
               std::vector<bool>* named = nullptr);
};

// The figures of a prediction, gathered over its chunks as the evaluators
// give them for all rows at once: the accuracy in percent, or the mean
// squared error and the squared correlation coefficient.
template <typename T>
class ChunkEvaluation {
public:
  explicit ChunkEvaluation(bool regression) : regression(regression) {}
  // The predictions of a chunk's rows against the chunk's labels.
  void add(const vexsvm::HostVector<T>& predictions, const vexsvm::SvmData<T>& data);
  T a() const;
  T b() const;

private:
  bool regression;
  unsigned long n = 0;
  unsigned long correct = 0;
  vexsvm::RegressionMoments<T> moments;
};

}  // namespace vexsvm_main
