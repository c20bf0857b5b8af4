/*
 * Walks a parsed reflected message depth first and faults on the first unknown field, enum number
 * without a declared value, or non-finite float or double it meets, at any depth. Each fault names
 * the field by its dotted path with repeated indexes, such as "a.b[2].c".
 */
#include "dnxnet/vexschemacheck.h"

#include "inc/vexexcept.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cmath>
#include <string>
#include <vector>

namespace vex {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// At the root the path is empty, so a field there is named by itself alone.
std::string join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "." + name; }

void checkReal(double value, const std::string& path) {
  if (!std::isfinite(value)) fault("Invalid non-finite value of field '%s'", path.c_str());
}

void checkMessage(const Message& m, const std::string& path);

// One value of a field: element index of a repeated field, -1 otherwise.
void checkValue(const Message& m, const Reflection& r, const FieldDescriptor& f, int index, const std::string& path) {
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int value = index < 0 ? r.GetEnumValue(m, &f) : r.GetRepeatedEnumValue(m, &f, index);
      // A parsed enum can hold a number that has no declared value; FindValueByNumber returns null
      // for it.
      if (f.enum_type()->FindValueByNumber(value) == nullptr)
        fault("Invalid value %d of enum field '%s'", value, path.c_str());
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
      checkReal(index < 0 ? r.GetFloat(m, &f) : r.GetRepeatedFloat(m, &f, index), path);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      checkReal(index < 0 ? r.GetDouble(m, &f) : r.GetRepeatedDouble(m, &f, index), path);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      checkMessage(index < 0 ? r.GetMessage(m, &f) : r.GetRepeatedMessage(m, &f, index), path);
      break;
    // Integers, strings and booleans are not checked.
    default:
      break;
  }
}

void checkMessage(const Message& m, const std::string& path) {
  const Reflection& r = *m.GetReflection();
  const google::protobuf::UnknownFieldSet& unknown = r.GetUnknownFields(m);
  // Only the first unknown field is reported; at the root the message type's name stands in for
  // the empty path.
  if (unknown.field_count() != 0)
    fault("Unknown field number %d in '%s'", unknown.field(0).number(),
          path.empty() ? m.GetDescriptor()->name().c_str() : path.c_str());
  std::vector<const FieldDescriptor*> fields;
  // ListFields lists only the fields that are present, so values left at their defaults are not
  // checked.
  r.ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    const std::string name = join(path, f->name());
    if (!f->is_repeated()) {
      checkValue(m, r, *f, -1, name);
      continue;
    }
    const int n = r.FieldSize(m, f);
    for (int i = 0; i < n; ++i) checkValue(m, r, *f, i, name + "[" + std::to_string(i) + "]");
  }
}

}  // namespace

void checkSchemaValues(const Message& message) { checkMessage(message, ""); }

}  // namespace vex
