// Values the text parser lets pass but the schema does not allow: numbers
// that name no enumeration value, reals that are not finite, unknown fields.
#include "schema_reflected.h"
#include "testbind.h"

#include "dnxnet/dnxnet_core.pb.h"
#include "dnxnet/dnxnet_data.pb.h"
#include "dnxnet/vexschema.h"
#include "dnxnet/vexschemacheck.h"

#include <gtest/gtest.h>

#include <string>

using vextest::messageOf;

namespace {

// Builds a fresh Schema of type M, reads the text through it, captures the thrown message with
// messageOf, and requires that the schema did not mark itself loaded, so a refused read leaves no
// half-loaded result behind.
template <typename M>
std::string readError(const std::string& text) {
  vex::Schema<M> schema;
  const std::string message = messageOf([&] { schema.readText(text); });
  EXPECT_FALSE(schema.loaded) << text;
  return message;
}

// Each error names the field by its path from the message root, and items of a repeated field are
// indexed from zero: item[1] is the second item, the pooling one.
TEST(SchemaValues, RefusedWithTheFieldsPath) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"cost: 99", "Invalid value 99 of enum field 'cost'"},
      {"regression: -1", "Invalid value -1 of enum field 'regression'"},
      {"network { sequence { item { fully_connected { output: 3 } } item { pooling { param { type: 7 } } } } }",
       "Invalid value 7 of enum field 'network.sequence.item[1].pooling.param.type'"},
      {"network { fully_connected { activation { type: 3 } } }",
       "Invalid value 3 of enum field 'network.fully_connected.activation.type'"},
      {"optimizer { learning_rate: inf }", "Invalid non-finite value of field 'optimizer.learning_rate'"},
      {"optimizer { adam { epsilon: nan } }", "Invalid non-finite value of field 'optimizer.adam.epsilon'"},
      {"policy { leaky_relu_coeff: -inf }", "Invalid non-finite value of field 'policy.leaky_relu_coeff'"},
  };
  // Every case is read as a Process; the last check reads a DataSource, so an enum field of a
  // second message type is refused the same way.
  for (const auto& c : cases) EXPECT_EQ(readError<dnxns::Process>(c.text), c.error) << c.text;
  EXPECT_EQ(readError<dnxns::DataSource>("format: 9"), "Invalid value 9 of enum field 'format'");
}

// A large finite real and a negative real pass, and an enum may be given by number or by name.
TEST(SchemaValues, NamedNumbersAndFiniteRealsPass) {
  vex::Schema<dnxns::Process> schema;
  schema.readText(
      "cost: 12 regression: SOFTMAX optimizer { learning_rate: 1e38 clip_gradient: -0.5 } "
      "network { sequence { item { pooling { param { type: 2 } } } item { fully_connected { output: 3 } } } }");
  EXPECT_TRUE(schema.loaded);
  // The number 2 from the text is kept and reads back as POOL_STOCHASTIC.
  EXPECT_EQ(schema.message.network().sequence().item(0).pooling().param().type(),
            dnxns::PoolingParam_PoolingType_POOL_STOCHASTIC);
}

// Unknown fields cannot come from text (the parser refuses unknown names),
// only from a binary parse.
TEST(SchemaValues, UnknownFieldsAreRefused) {
  dnxns::Process m;
  ASSERT_TRUE(m.ParseFromString(std::string("\xa8\x06\x01", 3)));  // field 101, varint 1
  // The check runs on the reflected view of the binary-parsed message; at the root the error names
  // the message type.
  EXPECT_EQ(messageOf([&] { vex::checkSchemaValues(*schematest::reflected(m)); }),
            "Unknown field number 101 in 'Process'");
  dnxns::Process nested;
  ASSERT_TRUE(nested.ParseFromString(std::string("\xfa\x01\x03\xa8\x06\x01", 6)));  // optimizer { 101: 1 }
  // Inside a nested message the error names the field's path, 'optimizer', instead of a type.
  EXPECT_EQ(messageOf([&] { vex::checkSchemaValues(*schematest::reflected(nested)); }),
            "Unknown field number 101 in 'optimizer'");
}

}  // namespace
