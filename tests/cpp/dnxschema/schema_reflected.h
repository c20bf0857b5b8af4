// Reflected copies of schema messages, whose classes are lite ones without
// reflection of their own: for the value checks, printing and comparing
// field by field.
#pragma once

#include "dnxnet/vexschemareflect.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>

namespace schematest {

// Unknown fields stay unknown fields.
inline std::unique_ptr<google::protobuf::Message> reflected(const google::protobuf::MessageLite& message) {
  std::unique_ptr<google::protobuf::Message> copy = vex::reflectedMessage(message);
  EXPECT_TRUE(copy->ParseFromString(message.SerializeAsString()));
  return copy;
}

inline bool sameMessage(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b) {
  return google::protobuf::util::MessageDifferencer::Equals(*reflected(a), *reflected(b));
}

}  // namespace schematest
