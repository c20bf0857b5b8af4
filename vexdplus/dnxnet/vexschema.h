// One message of the description schema, filled from protobuf text format.
#pragma once

#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vex {

// Replaces message, any message of the schema, by the parse of text, as
// Schema<T>::readText below; on failure message is left as it was.
void readSchemaText(const std::string& text, google::protobuf::MessageLite& message);

template <typename T>
class Schema {
public:
  T message;            // created without an arena, owned here
  bool loaded = false;  // true once a read succeeded

  virtual ~Schema() = default;

  // Replaces the message by the parse of text; a parse error faults with
  // "error in parsing protobuf text string: <line>:<column>: <reason>"
  // (the parser's first error; nothing goes to standard error), a value the schema does not
  // allow as checkSchemaValues does, and both leave the message and loaded
  // as they were.
  void readText(const std::string& text);
  // Reads the whole file at path as text, then as readText.
  void readFile(const std::string& path);
};

}  // namespace vex
