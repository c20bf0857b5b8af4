// Small record sources for the data-set tests.
#pragma once

#include "dnxnet/data/dnxmemdata.h"

#include <memory>
#include <vector>

namespace datatest {

// The byte of element i of record j: every record is different.
inline unsigned char recordByte(size_t j, size_t i) { return static_cast<unsigned char>(j * 7 + i * 3 + 1); }

// count records of the shape, element i of record j = recordByte(j, i),
// label j % 10.
inline std::unique_ptr<dnxnet::DNXMemoryData<unsigned char>> memoryRecords(size_t count,
                                                                           const dnxnet::DNXFeaturesParam& shape) {
  auto data = std::make_unique<dnxnet::DNXMemoryData<unsigned char>>(shape);
  data->alloc(shape.length, count);
  for (size_t j = 0; j < count; ++j) {
    for (size_t i = 0; i < shape.length; ++i) data->X().data.data[j * shape.length + i] = recordByte(j, i);
    data->y().data[j] = static_cast<unsigned>(j % 10);
  }
  return data;
}

// The same records read in order only (as an LMDB source is).
class SequentialRecords : public dnxnet::DNXUserData<unsigned char> {
public:
  SequentialRecords(size_t count, const dnxnet::DNXFeaturesParam& shape)
      : dnxnet::DNXUserData<unsigned char>(shape), records(memoryRecords(count, shape)) {}
  void rewind(size_t n) override {
    if (n != 0 || records->count() != 0) records->rewind(n);
  }
  bool hasMore() const override { return records->hasMore(); }
  size_t getNextBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y) override {
    return records->getNextBlock(X, y);
  }

private:
  std::unique_ptr<dnxnet::DNXMemoryData<unsigned char>> records;
};

// The record index of every column of a batch of memoryRecords (fewer than
// 256 records: the first byte tells the record); a column that is not an
// intact record, with its label, gives count.
inline std::vector<size_t> recordsOf(const dnxnet::DNXMemoryData<unsigned char>& batch, size_t count) {
  std::vector<size_t> found;
  for (size_t k = 0; k < batch.count(); ++k) {
    const unsigned char* column = batch.X().data.data + k * batch.reclen();
    size_t j = 0;
    while (j < count && column[0] != recordByte(j, 0)) ++j;
    bool intact = j < count && batch.y().data[k] == j % 10;
    for (size_t i = 0; intact && i < batch.reclen(); ++i) intact = column[i] == recordByte(j, i);
    found.push_back(intact ? j : count);
  }
  return found;
}

}  // namespace datatest
