// Checks of a parsed description that the text parser lets pass: a number
// given for an enumeration must name one of its values (the reader keeps any
// number), real numbers must be finite (an infinite learning rate would show
// only as NaN scores after training), and nothing may be left unknown.
#pragma once

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace vex {

// Faults naming the first offending field by its path from the root, such as
// "network.sequence.item[1].pooling.param.type" (repeated fields counted from 0).
void checkSchemaValues(const google::protobuf::Message& message);

}  // namespace vex
