// Record sources: block shape checks and the random-access read position.
#include "dnxnet/data/dnxuserdata.h"

#include "inc/vexexcept.h"

namespace dnxnet {

template <typename T>
void DNXUserData<T>::checkBlock(const vex::HostMatrix<T>& X, const vex::HVector<unsigned>& y, size_t reclen) {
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
  if (origin.empty()) vex::fault("The data set holds no records");
  vex::fault("The data set '%s' holds no records", origin.c_str());
}

template <typename T>
void DNXRandomAccessData<T>::rewind(size_t n) {
  if (count() == 0) this->faultEmpty();
  if (n >= count()) vex::fault("Invalid rewind offset");
  position = n;
}

template class DNXUserData<unsigned char>;
template class DNXUserData<float>;
template class DNXRandomAccessData<unsigned char>;
template class DNXRandomAccessData<float>;

}  // namespace dnxnet
