// Reflection of the description schema. The message classes are lite ones
// (no descriptors, nothing registered in protobuf's process-wide pool, so
// that two copies of the library can live in one process); what needs
// descriptors (text parsing, the value checks) works on a reflected copy
// whose descriptors come from a pool that belongs to this copy alone.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace vex {

// The descriptor of a schema message by its full name ("dnxns.Process"),
// null for a name the schema does not define.
const google::protobuf::Descriptor* schemaDescriptor(const std::string& fullName);

// An empty reflected message of the same type as message.
std::unique_ptr<google::protobuf::Message> reflectedMessage(const google::protobuf::MessageLite& message);

}  // namespace vex
