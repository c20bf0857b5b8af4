// The data mean file reader of the model description.
#include "dnxnet/dnxprocessschema.h"

#include "dnxnet/dnxdatapath.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"

#include <ios>

namespace dnxnet {

template <typename T>
bool DNXProcessSchema<T>::readMeanData(const vex::HVector<T>& vector, const std::string& directory) const {
  if (!message.has_data_transform() || message.data_transform().mean_data_file().empty()) return false;
  const std::string path = joinDataPath(directory, message.data_transform().mean_data_file());
  vex::CFile file(std::ios_base::in | std::ios_base::binary);
  file.openRegular(path.c_str());
  const size_t bytes = vector.length() * sizeof(T);
  if (file.size() != static_cast<long>(bytes)) vex::fault("Incompatible size of mean data file '%s'", path.c_str());
  file.read(vector.data, bytes);
  return true;
}

template class DNXProcessSchema<float>;

}  // namespace dnxnet
