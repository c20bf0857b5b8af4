// Records held in memory.
#include "dnxnet/data/dnxmemdata.h"

#include <algorithm>
#include <cstring>

namespace dnxnet {

template <typename T>
DNXMemoryData<T>::DNXMemoryData(const DNXFeaturesParam& features)
    : DNXRandomAccessData<T>(features), records(vex::MEM_PINNED), labels(vex::MEM_HOST) {}

template <typename T>
DNXMemoryData<T>::DNXMemoryData(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y,
                                const DNXFeaturesParam& features)
    : DNXRandomAccessData<T>(features),
      records(X.data.data, X.rows, X.cols),
      labels(y.data, y.length(), vex::MEM_HOST) {}

// The read position is the index of the next record, and n is clamped to what is left. For
// example, with count() 10, position 8 and y.length() 4, two records are copied from element
// offset 8 * reclen(), and the call returns 2.
template <typename T>
size_t DNXMemoryData<T>::getNextBlock(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y) {
  this->checkBlock(X, y, reclen());
  // An empty block may come without buffers, and memcpy takes no null pointer.
  if (this->position >= count() || y.length() == 0) return 0;
  const size_t n = std::min(y.length(), count() - this->position);
  // With one record per column, records position to position + n - 1 form one contiguous run, so
  // one copy moves them all.
  std::memcpy(X.data.data, records.data.data + this->position * reclen(), n * reclen() * sizeof(T));
  std::memcpy(y.data, labels.data + this->position, n * sizeof(unsigned));
  this->position += n;
  return n;
}

template <typename T>
unsigned DNXMemoryData<T>::getDataItem(const vex::HVector<T>& dst, size_t index) const {
  // Only dst's length is checked against the record length; index is used as given.
  this->checkRecord(dst, reclen());
  std::memcpy(dst.data, records.data.data + index * reclen(), reclen() * sizeof(T));
  return labels.data[index];
}

template <typename T>
void DNXMemoryData<T>::checkRecords(uint64_t limit) {
  // j is passed 0-based, and checkLabel reports it 1-based. Resetting position leaves the read
  // position at the first record, as the base contract requires.
  for (size_t j = 0; j < count(); ++j) this->checkLabel(labelOrigin(), j, labels.data[j], limit);
  this->position = 0;
}

template <typename T>
void DNXMemoryData<T>::alloc(size_t reclen, size_t count) {
  // rows is the record length and cols the record count, so X() keeps the one-record-per-column
  // layout.
  records.rows = reclen;
  records.cols = count;
  records.data.alloc(reclen * count);
  labels.alloc(count);
}

// Explicit instantiations for byte and float records.
template class DNXMemoryData<unsigned char>;
template class DNXMemoryData<float>;

}  // namespace dnxnet
