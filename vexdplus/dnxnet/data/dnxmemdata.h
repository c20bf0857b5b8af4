// Records held in memory: a column-major matrix with one record per column
// and one label per record. Also the batch that the samplers hand out.
#pragma once

#include "dnxnet/data/dnxuserdata.h"

namespace dnxnet {

template <typename T>
class DNXMemoryData : public DNXRandomAccessData<T> {
public:
  // No records yet; the record matrix lives in page-locked memory, so that a
  // batch is copied to the device at full speed.
  explicit DNXMemoryData(const DNXFeaturesParam& features);
  // Views of the caller's matrix and labels (never freed, never resized).
  DNXMemoryData(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y, const DNXFeaturesParam& features);

  size_t count() const override { return labels.length(); }
  size_t getNextBlock(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y) override;
  // index is not checked: callers pass index < count().
  unsigned getDataItem(const vex::HVector<T>& dst, size_t index) const override;
  // Every record has the shape's size: only the labels are read.
  void checkRecords(uint64_t labels) override;

  const vex::HostMatrix<T>& X() const { return records; }
  const vex::HVector<unsigned>& y() const { return labels; }
  size_t reclen() const { return records.rows; }
  // Reshapes to count records of reclen elements; storage is reallocated
  // (contents lost) only beyond its capacity.
  void alloc(size_t reclen, size_t count);

protected:
  // Where the labels come from, for messages: the records' origin unless a
  // file of their own holds them.
  virtual const std::string& labelOrigin() const { return this->origin; }

  vex::HostMatrix<T> records;
  vex::HVector<unsigned> labels;
};

}  // namespace dnxnet
