// One message of the description schema, filled from protobuf text format.
#pragma once

#include <string>

namespace vex {

template <typename T>
class Schema {
public:
  T message;            // created without an arena, owned here
  bool loaded = false;  // true once a read succeeded

  virtual ~Schema() = default;

  // Replaces the message by the parse of text; a parse error faults with
  // "error in parsing protobuf text string: <line>:<column>: <reason>"
  // (the parser's first error; nothing goes to standard error), a value the schema does not
  // allow as checkSchemaValues does, and both leave loaded as it was (the
  // message is then partly filled and must not be used).
  void readText(const std::string& text);
  // Reads the whole file at path as text, then as readText.
  void readFile(const std::string& path);
};

}  // namespace vex
