#include "dnxnet/vexschemareflect.h"

#include "inc/vexexcept.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <cstddef>

namespace vex {

// The schema's descriptor set (protoc --descriptor_set_out, imports first),
// compiled into the library at build time.
extern const unsigned char SCHEMA_DESCRIPTOR_SET[];
extern const size_t SCHEMA_DESCRIPTOR_SET_SIZE;

namespace {

struct SchemaPool {
  google::protobuf::DescriptorPool pool;
  google::protobuf::DynamicMessageFactory factory{&pool};

  SchemaPool() {
    google::protobuf::FileDescriptorSet files;
    if (!files.ParseFromArray(SCHEMA_DESCRIPTOR_SET, static_cast<int>(SCHEMA_DESCRIPTOR_SET_SIZE)))
      fault("The description schema compiled into the library is damaged");
    for (const google::protobuf::FileDescriptorProto& file : files.file())
      if (pool.BuildFile(file) == nullptr) fault("The description schema compiled into the library is damaged");
  }
};

// Built at first use and never destroyed: when this copy's statics are
// destroyed at exit, another copy of the library may already have shut
// protobuf down.
SchemaPool& schemaPool() {
  static SchemaPool* const pool = new SchemaPool;
  return *pool;
}

}  // namespace

const google::protobuf::Descriptor* schemaDescriptor(const std::string& fullName) {
  return schemaPool().pool.FindMessageTypeByName(fullName);
}

std::unique_ptr<google::protobuf::Message> reflectedMessage(const google::protobuf::MessageLite& message) {
  const google::protobuf::Descriptor* type = schemaDescriptor(message.GetTypeName());
  if (type == nullptr) fault("No description schema message is named '%s'", message.GetTypeName().c_str());
  return std::unique_ptr<google::protobuf::Message>(schemaPool().factory.GetPrototype(type)->New());
}

}  // namespace vex
