// Text-format readers of the description schema.
#include "dnxnet/vexschema.h"

#include "dnxnet/dnxnet_core.pb.h"
#include "dnxnet/dnxnet_data.pb.h"
#include "inc/vexexcept.h"

#include <google/protobuf/text_format.h>

#include <fstream>
#include <iterator>

namespace vex {

template <typename T>
void Schema<T>::readText(const std::string& text) {
  if (!google::protobuf::TextFormat::ParseFromString(text, &message)) fault("error in parsing protobuf text string");
  loaded = true;
}

template <typename T>
void Schema<T>::readFile(const std::string& path) {
  if (path.empty()) fault("missing model schema");
  std::ifstream file(path);
  if (!file) fault("error in opening text schema %s\n", path.c_str());
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // A read error (a directory, a failing device) must not pass as an
    // empty description.
    fault("error in opening text schema %s\n", path.c_str());
  }
  readText(text);
}

template class Schema<dnxns::Process>;
template class Schema<dnxns::DataSource>;

}  // namespace vex
