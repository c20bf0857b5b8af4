// The data mean file reader of the model description.
#include "dnxnet/dnxprocessschema.h"

#include "dnxnet/dnxdatapath.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vextext.h"

#include <cmath>

namespace dnxnet {

template <typename T>
bool DNXProcessSchema<T>::readMeanData(const vex::HVector<T>& vector, const std::string& directory) const {
  if (!message.has_data_transform() || message.data_transform().mean_data_file().empty()) return false;
  const std::string path = joinDataPath(directory, message.data_transform().mean_data_file());
  const vex::DataFile file(path);
  const size_t bytes = vector.length() * sizeof(T);
  if (file.size != bytes)
    vex::fault("Incompatible size of mean data file '%s': %llu bytes, not the %lu of %lu floats",
               vex::shownPath(path).c_str(), (unsigned long long)file.size, (unsigned long)bytes,
               (unsigned long)vector.length());
  file.read(vector.data, bytes, 0);
  checkMeanData(vector.data, vector.length(), "the mean data file '" + vex::shownPath(path) + "'");
  return true;
}

template <typename T>
void checkMeanData(const T* data, size_t length, const std::string& source) {
  for (size_t i = 0; i < length; ++i)
    if (!std::isfinite(data[i]))
      vex::fault("Invalid non-finite mean data value %g at %lu of the %lu floats in %s, which must all be finite",
                 double(data[i]), i + 1, (unsigned long)length, source.c_str());
}

template class DNXProcessSchema<float>;
template void checkMeanData(const float*, size_t, const std::string&);

}  // namespace dnxnet
