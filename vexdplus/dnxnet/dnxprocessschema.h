// The model description, and the reader of the data mean file it names.
#pragma once

#include "dnxnet/dnxnet_core.pb.h"
#include "dnxnet/vexschema.h"
#include "inc/vexvectors.h"

#include <string>

namespace dnxnet {

template <typename T>
class DNXProcessSchema : public vex::Schema<dnxns::Process> {
public:
  // Reads the mean file named by data_transform.mean_data_file, a data file
  // of directory (dnxdatapath.h), into the elements of vector: raw floats in
  // machine byte order, exactly 4 x length bytes, all finite. Returns false,
  // touching nothing, when the description names no mean file.
  bool readMeanData(const vex::HVector<T>& vector, const std::string& directory) const;
};

// Faults at the first mean value that is not finite, naming the source of
// the values (the mean file's path, or the array passed): one NaN or
// infinity would reach every score of every sample.
template <typename T>
void checkMeanData(const T* data, size_t length, const std::string& source);

}  // namespace dnxnet
