// Text-format readers of the description schema.
#include "dnxnet/vexschema.h"

#include "dnxnet/dnxnet_core.pb.h"
#include "dnxnet/dnxnet_data.pb.h"
#include "dnxnet/vexschemacheck.h"
#include "dnxnet/vexschemareflect.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vextext.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace vex {

namespace {
// The parser descends one call level per nested message: a description
// nested thousands deep would overflow the stack. The schema nests a few
// dozen messages at most.
constexpr int DESCRIPTION_DEPTH = 100;

// Keeps the parser's first error, its line and column from 1 and its reason,
// for the caller's message; without a collector the parser would write them
// to the process's standard error, where R cannot catch them.
class FirstError : public google::protobuf::io::ErrorCollector {
public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (!text.empty()) return;
    text = line >= 0 ? std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message : message;
  }
  std::string text;
};
}  // namespace

void readSchemaText(const std::string& text, google::protobuf::MessageLite& message) {
  google::protobuf::TextFormat::Parser parser;
  FirstError error;
  parser.RecordErrorsTo(&error);
  parser.SetRecursionLimit(DESCRIPTION_DEPTH);
  // The text is read into a reflected message, checked there and handed to
  // the lite message in the binary form.
  std::unique_ptr<google::protobuf::Message> read = reflectedMessage(message);
  if (!parser.ParseFromString(text, read.get())) {
    if (error.text.empty()) fault("error in parsing protobuf text string");
    fault("error in parsing protobuf text string: %s", error.text.c_str());
  }
  checkSchemaValues(*read);
  if (!message.ParseFromString(read->SerializeAsString())) fault("error in parsing protobuf text string");
}

template <typename T>
void Schema<T>::readText(const std::string& text) {
  readSchemaText(text, message);
  loaded = true;
}

template <typename T>
void Schema<T>::readFile(const std::string& path) {
  if (path.empty()) fault("missing model schema");
  const int fd = openRegular(path.c_str());
  if (fd < 0) fault("error in opening text schema %s\n", shownPath(path).c_str());
  std::string text;
  char chunk[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(chunk, size_t(n));
  ::close(fd);
  // A read error must not pass as a shorter description.
  if (n < 0) fault("error in opening text schema %s\n", shownPath(path).c_str());
  readText(text);
}

template class Schema<dnxns::Process>;
template class Schema<dnxns::DataSource>;

}  // namespace vex
