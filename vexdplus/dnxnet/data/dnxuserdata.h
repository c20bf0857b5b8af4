// Record sources: every data set hands out its records through one interface,
// in order, a block at a time, into a caller's matrix (one column per record)
// and label vector. Random-access sources also tell their record count and
// copy any single record by index.
#pragma once

#include "dnxnet/dnxfeatures.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexvectors.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dnxnet {

// A label limit above every label a record can hold: no label is refused.
constexpr uint64_t ANY_LABEL = uint64_t(1) << 32;

template <typename T>
class DNXUserData {
public:
  DNXFeaturesParam features;  // the shape of one record: features.length elements
  // Where the records come from (a file or data base path), for messages;
  // empty for records made in memory.
  std::string origin;
  // Every file the records are read from, so that no output replaces one.
  std::vector<std::string> inputs;

  explicit DNXUserData(const DNXFeaturesParam& features) : features(features) {}
  DNXUserData(const DNXUserData&) = delete;
  DNXUserData& operator=(const DNXUserData&) = delete;
  virtual ~DNXUserData() {}

  // Moves the read position to the 0-based record n.
  virtual void rewind(size_t n) = 0;
  virtual bool hasMore() const = 0;
  // Copies at most y.length() records from the read position on into the
  // columns of X and their labels into y; returns the number copied (0 at
  // the end) and advances the read position by it. X must have the record
  // length as rows and at least y.length() columns; neither is resized.
  virtual size_t getNextBlock(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y) = 0;

  // Faults "The data set '<origin>' holds no records": what any use of an
  // empty source reports.
  [[noreturn]] void faultEmpty() const;
  // Reads every record once and faults at the first whose label is not
  // below labels or whose size is not the shape's, naming the record and the
  // value: a run must not meet a bad record only when it happens to draw it.
  // The read position is left at the first record.
  virtual void checkRecords(uint64_t labels);

protected:
  // Faults when the label of record (0-based) of the data set where is not
  // below labels.
  static void checkLabel(const std::string& where, size_t record, unsigned label, uint64_t labels);
  // A block or record buffer whose shape does not fit records of reclen
  // elements would be written out of bounds: refuse it.
  static void checkBlock(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y, size_t reclen);
  static void checkRecord(const vex::HVector<T>& dst, size_t reclen);
};

template <typename T>
class DNXRandomAccessData : public DNXUserData<T> {
public:
  using DNXUserData<T>::DNXUserData;

  // n >= count() faults "Invalid rewind offset" (or faultEmpty when there
  // are no records).
  void rewind(size_t n) override;
  bool hasMore() const override { return position < count(); }

  virtual size_t count() const = 0;
  // Copies record index into dst's storage and returns its label; the read
  // position does not move.
  virtual unsigned getDataItem(const vex::HVector<T>& dst, size_t index) const = 0;
  // Copies the records indexes[0], indexes[1], ... into the columns of X and
  // their labels into y, y.length() records, as getDataItem does one by
  // one; a source may read them more cheaply together.
  virtual void getDataItems(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y, const size_t* indexes) const;

  size_t cursor() const { return position; }
  // Callers keep the position at most count().
  void forward(size_t n) { position += n; }

protected:
  size_t position = 0;  // the next record getNextBlock reads
};

}  // namespace dnxnet
