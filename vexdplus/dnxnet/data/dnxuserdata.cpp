// Record sources: block shape checks and the random-access read position.
#include "dnxnet/data/dnxuserdata.h"

#include "inc/vexexcept.h"
#include "inc/vextext.h"

namespace dnxnet {

template <typename T>
void DNXUserData<T>::checkBlock(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y, size_t reclen) {
  // X may have more columns than y has labels: only the first y.length() columns are written. The
  // row count must equal reclen exactly.
  if (X.rows != reclen || X.cols < y.length())
    vex::fault("Mismatched data block: %lu x %lu elements for %lu records of %lu elements", X.rows, X.cols,
               static_cast<unsigned long>(y.length()), static_cast<unsigned long>(reclen));
}

template <typename T>
void DNXUserData<T>::checkRecord(const vex::HVector<T>& dst, size_t reclen) {
  if (dst.length() != reclen)
    vex::fault("Mismatched data record: %lu elements for a record of %lu elements",
               static_cast<unsigned long>(dst.length()), static_cast<unsigned long>(reclen));
}

template <typename T>
void DNXUserData<T>::faultEmpty() const {
  // A source made in memory has no origin to name, so the message leaves it out.
  if (origin.empty()) vex::fault("The data set holds no records");
  vex::fault("The data set '%s' holds no records", vex::shownPath(origin).c_str());
}

template <typename T>
void DNXUserData<T>::checkLabel(const std::string& where, size_t record, unsigned label, uint64_t labels) {
  // labels is 64 bits wide, so ANY_LABEL (2^32) lies above every unsigned label and refuses none.
  if (label < labels) return;
  if (where.empty())
    vex::fault("The label %u of record %lu is not below the model's %lu classes", label, (unsigned long)record + 1,
               (unsigned long)labels);
  vex::fault("The label %u of record %lu in the data set '%s' is not below the model's %lu classes", label,
             (unsigned long)record + 1, vex::shownPath(where).c_str(), (unsigned long)labels);
}

template <typename T>
void DNXUserData<T>::checkRecords(uint64_t labels) {
  // Blocks of 256 records are read into the method's own buffers, so the source's data is never
  // handed to a caller while it is checked.
  constexpr size_t BLOCK = 256;
  vex::HostMatrix<T> X(features.length, BLOCK, vex::MEM_HOST);
  vex::HVector<unsigned> y(BLOCK, vex::MEM_HOST);
  size_t record = 0;
  rewind(0);
  while (hasMore()) {
    const size_t n = getNextBlock(X, y);
    // A block of zero records ends the scan even when hasMore() still says true, so it cannot loop
    // forever.
    if (n == 0) break;
    for (size_t j = 0; j < n; ++j) checkLabel(origin, record + j, y.data[j], labels);
    record += n;
  }
  // Leaves the source at its first record for the run that follows.
  rewind(0);
}

template <typename T>
void DNXRandomAccessData<T>::rewind(size_t n) {
  // An empty source reports itself as empty, not as an invalid offset. n equal to count() is
  // refused too.
  if (count() == 0) this->faultEmpty();
  if (n >= count()) vex::fault("Invalid rewind offset");
  position = n;
}

template <typename T>
void DNXRandomAccessData<T>::getDataItems(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y,
                                          const size_t* indexes) const {
  this->checkBlock(X, y, this->features.length);
  for (size_t k = 0; k < y.length(); ++k)
    y.data[k] = getDataItem(vex::HVector<T>(X.data.data + k * X.rows, X.rows, vex::MEM_HOST), indexes[k]);
}

// Explicit instantiations for byte and float records.
template class DNXUserData<unsigned char>;
template class DNXUserData<float>;
template class DNXRandomAccessData<unsigned char>;
template class DNXRandomAccessData<float>;

}  // namespace dnxnet
