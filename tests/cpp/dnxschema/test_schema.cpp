// Reading model and data-set descriptions, the binary form of data records,
// and the data mean file.
#include "schema_reflected.h"
#include "schema_texts.h"
#include "testbind.h"
#include "testfiles.h"

#include "dnxnet/dnxnet_core.pb.h"
#include "dnxnet/dnxnet_data.pb.h"
#include "dnxnet/dnxdatapath.h"
#include "dnxnet/dnxprocessschema.h"
#include "dnxnet/vexschema.h"
#include "dnxnet/vexschemareflect.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using schematest::sameMessage;
using vextest::messageOf;

namespace {

// Every text fault message begins with this prefix, then ": ", then the parser's line:column and
// its reason; the tests build their expected messages from it.
const std::string PARSE_ERROR = "error in parsing protobuf text string";

// Reads text into a fresh schema and returns its message by value, so every call starts from
// defaults. A bad text throws out of readText instead of returning.
dnxns::Process parsed(const std::string& text) {
  vex::Schema<dnxns::Process> schema;
  schema.readText(text);
  return schema.message;
}

// Serializes one Datum record with the given data and label. It is shared by the encoding test and
// by the malformed-input list, which cuts one such record short.
std::string encoded(const std::string& data, unsigned label) {
  dnxns::Datum datum;
  datum.set_data(data);
  datum.set_label(label);
  std::string bytes;
  EXPECT_TRUE(datum.SerializeToString(&bytes));
  return bytes;
}

}  // namespace

// Reads FULL_MODEL through the process schema and checks every field it sets.
TEST(Schema, FullModelReadsEveryMessage) {
  dnxnet::DNXProcessSchema<float> schema;
  schema.readText(schematest::FULL_MODEL);
  // loaded turns true only after a read succeeds; the fault tests below check that a failed read
  // leaves it as it was.
  EXPECT_TRUE(schema.loaded);
  const dnxns::Process& p = schema.message;
  EXPECT_EQ(p.name(), "every node");
  EXPECT_EQ(p.data_transform().crop().x(), 24u);
  EXPECT_EQ(p.data_transform().crop().y(), 20u);
  EXPECT_TRUE(p.data_transform().mirror());
  EXPECT_EQ(p.data_transform().mean_data_file(), "mean.bin");
  EXPECT_EQ(p.cost(), dnxns::Process_CostFunction_CROSS_ENTROPY_MULTICLASS);
  // The enumerator's number is checked as well, so "cost: 12" in the next test names this same
  // value.
  EXPECT_EQ(p.cost(), 12);
  EXPECT_EQ(p.regression(), dnxns::Process_RegressionType_SOFTMAX);
  EXPECT_FLOAT_EQ(p.policy().leaky_relu_coeff(), 0.01f);
  EXPECT_FLOAT_EQ(p.policy().dropout_rate(), 0.5f);

  const dnxns::Optimizer& o = p.optimizer();
  // A protobuf oneof's case() returns the field number of the member that is set, and 0 when none
  // is set; the numbers compared here and below are such field numbers.
  EXPECT_EQ(o.method_case(), 11);  // rms_prop
  EXPECT_FLOAT_EQ(o.rms_prop().momentum(), 0.9f);
  EXPECT_FLOAT_EQ(o.rms_prop().epsilon(), 1e-8f);
  EXPECT_EQ(o.learning_rate(), 1.0f);
  EXPECT_EQ(o.clip_gradient(), 5.0f);
  EXPECT_EQ(o.bias_factor(), 2.0f);
  EXPECT_FLOAT_EQ(o.l1_loss(), 0.001f);
  EXPECT_FLOAT_EQ(o.l2_loss(), 0.0005f);

  // This is an ASSERT because every check after it reads through sequence().
  ASSERT_EQ(p.network().layer_case(), 10);
  const dnxns::SequentialNetwork& seq = p.network().sequence();
  EXPECT_EQ(p.network().name(), "main");
  EXPECT_EQ(seq.name(), "seq");
  std::vector<int> cases;
  for (const dnxns::Network& item : seq.item()) cases.push_back(item.layer_case());
  // The cases follow FULL_MODEL's item order. The last three items are all fully_connected, so the
  // case 20 appears three times.
  EXPECT_EQ(cases, (std::vector<int>{21, 22, 11, 12, 40, 41, 20, 20, 20}));

  const dnxns::ConvolutionalLayer& conv = seq.item(0).convolutional();
  EXPECT_EQ(conv.name(), "conv");
  EXPECT_TRUE(conv.batch_normalize());
  EXPECT_EQ(conv.activation().type(), dnxns::Activation_Type_RELU);
  EXPECT_EQ(conv.param().filters(), 20u);
  EXPECT_EQ(conv.param().kernel().shape().x(), 5u);
  EXPECT_EQ(conv.param().kernel().shape().y(), 3u);
  EXPECT_EQ(conv.param().kernel().stride().y(), 2u);
  EXPECT_EQ(conv.param().kernel().padding(), dnxns::KernelParam_PaddingType_PADDING_VALID);
  // The weights were given a gaussian initializer and the biases a constant one, so the two init
  // cases differ.
  EXPECT_EQ(conv.param().weights().init_case(), 12);
  EXPECT_FLOAT_EQ(conv.param().weights().gaussian().std(), 0.01f);
  EXPECT_EQ(conv.param().biases().init_case(), 10);
  EXPECT_EQ(conv.param().biases().constant().value(), -0.5f);

  const dnxns::PoolingLayer& pool = seq.item(1).pooling();
  EXPECT_EQ(pool.param().type(), dnxns::PoolingParam_PoolingType_POOL_STOCHASTIC);
  EXPECT_EQ(pool.param().kernel().shape().x(), 2u);
  EXPECT_EQ(pool.activation().type(), dnxns::Activation_Type_ELU);

  const dnxns::MultipathNetwork& mp = seq.item(2).multipath();
  EXPECT_EQ(mp.combine(), dnxns::MultipathNetwork_CombineMethod_PRODUCT);
  ASSERT_EQ(mp.path_size(), 2);
  EXPECT_EQ(mp.path(0).noise().name(), "n");
  EXPECT_TRUE(mp.path(0).noise().demo());
  EXPECT_FLOAT_EQ(mp.path(1).batch_norm().param().epsilon(), 1e-5f);
  EXPECT_FLOAT_EQ(mp.path(1).batch_norm().param().decay(), 0.9f);
  EXPECT_TRUE(mp.path(1).batch_norm().param().scaled());
  EXPECT_EQ(mp.path(1).batch_norm().activation().type(), dnxns::Activation_Type_TANH);

  const dnxns::MulticellNetwork& mc = seq.item(3).multicell();
  EXPECT_EQ(mc.levels(), 3u);
  EXPECT_EQ(mc.combine(), dnxns::MulticellNetwork_CombineMethod_SUM);
  EXPECT_EQ(mc.residual(), dnxns::MulticellNetwork_ResidualConnection_DENSE);
  const dnxns::RecurrentLayer& lstm = mc.cell().recurrent();
  // The lstm, gru and rnn kinds sit in one oneof, so the three recurrent layers give three
  // different cases.
  EXPECT_EQ(lstm.layer_case(), 12);
  EXPECT_EQ(lstm.hidden(), 32u);
  EXPECT_FLOAT_EQ(lstm.param().weights().uniform().bound(), 0.1f);
  EXPECT_EQ(lstm.lstm().f_activation().type(), dnxns::Activation_Type_SIGMOID);
  EXPECT_EQ(lstm.lstm().g_activation().type(), dnxns::Activation_Type_TANH);
  EXPECT_EQ(lstm.lstm().h_activation().type(), dnxns::Activation_Type_SOFT_RELU);

  EXPECT_EQ(seq.item(4).time_reverse().name(), "rev");
  const dnxns::RecurrentLayer& gru = seq.item(4).time_reverse().target().recurrent();
  EXPECT_EQ(gru.layer_case(), 11);
  EXPECT_EQ(gru.gru().r_activation().type(), dnxns::Activation_Type_SIGMOID);
  // The text sets only r_activation, so g_activation reads as its default, IDENTITY.
  EXPECT_EQ(gru.gru().g_activation().type(), dnxns::Activation_Type_IDENTITY);
  const dnxns::RecurrentLayer& rnn = seq.item(5).bt_transpose().target().recurrent();
  EXPECT_EQ(rnn.layer_case(), 10);
  EXPECT_EQ(rnn.rnn().activation().type(), dnxns::Activation_Type_SOFT_SIGN);

  const dnxns::FullyConnectedLayer& fc = seq.item(6).fully_connected();
  EXPECT_EQ(fc.output(), 10u);
  EXPECT_TRUE(fc.dropout());
  // The three pretrain kinds, masked, gaussian and rbm, are distinct members of the encoder oneof.
  EXPECT_EQ(fc.pretrain().encoder_case(), 10);
  EXPECT_EQ(fc.pretrain().masked().dropout(), 0.25f);
  EXPECT_EQ(fc.activation().type(), dnxns::Activation_Type_LEAKY_RELU);
  EXPECT_EQ(seq.item(7).fully_connected().pretrain().encoder_case(), 11);
  EXPECT_EQ(seq.item(7).fully_connected().pretrain().gaussian().scale(), 0.5f);
  EXPECT_EQ(seq.item(8).fully_connected().pretrain().encoder_case(), 12);
  EXPECT_EQ(seq.item(8).fully_connected().pretrain().rbm().cd(), 4u);
}

// Covers what an empty or partial text yields: enum defaults, unset oneofs (case 0), zero numbers,
// and integers standing for enumerators.
TEST(Schema, DefaultsOpenEnumerationsAndMethodCases) {
  // An empty text is valid and gives a message with every field at its default.
  const dnxns::Process empty = parsed("");
  EXPECT_FALSE(empty.has_network());
  EXPECT_EQ(empty.network().layer_case(), 0);
  EXPECT_EQ(empty.cost(), dnxns::Process_CostFunction_NONE);
  // The default regression is NUMERIC and the default cost is NONE, so a model that names neither
  // gets these.
  EXPECT_EQ(empty.regression(), dnxns::Process_RegressionType_NUMERIC);
  EXPECT_EQ(empty.data_transform().crop().x(), 0u);
  EXPECT_EQ(empty.optimizer().method_case(), 0);

  // A number may stand for the enumeration value it names (test_schema_values
  // refuses the numbers that name none).
  EXPECT_EQ(parsed("cost: 12").cost(), dnxns::Process_CostFunction_CROSS_ENTROPY_MULTICLASS);
  EXPECT_EQ(
      parsed("network { fully_connected { activation { type: 11 } } }").network().fully_connected().activation().type(),
      dnxns::Activation_Type_RELU);

  // A learning rate alone leaves the method oneof unset, so the optimizer method stays at case 0.
  const dnxns::Optimizer rate = parsed("optimizer { learning_rate: 0.1 }").optimizer();
  EXPECT_EQ(rate.method_case(), 0);
  EXPECT_FLOAT_EQ(rate.learning_rate(), 0.1f);
  EXPECT_EQ(parsed("optimizer { sgd { momentum: 0.5 } }").optimizer().method_case(), 10);
  EXPECT_EQ(parsed("optimizer { ada_grad { } }").optimizer().method_case(), 12);
  const dnxns::Optimizer adam = parsed("optimizer { adam { beta1: 0.9 beta2: 0.999 epsilon: 1e-8 } }").optimizer();
  EXPECT_EQ(adam.method_case(), 13);
  EXPECT_FLOAT_EQ(adam.adam().beta2(), 0.999f);

  // A recurrent layer with no rnn, gru or lstm member has layer_case 0, yet its hidden size is
  // still read.
  const dnxns::RecurrentLayer plain = parsed("network { recurrent { hidden: 3 } }").network().recurrent();
  EXPECT_EQ(plain.layer_case(), 0);
  EXPECT_EQ(plain.hidden(), 3u);

  const dnxns::ConvolutionalLayer conv =
      parsed("network { convolutional { param { kernel { shape { x: 3 y: 3 } } } } }").network().convolutional();
  // Unset strides read as 0 and the padding as PADDING_SAME. Code that reads the kernel must
  // therefore treat a 0 stride as not given.
  EXPECT_EQ(conv.param().kernel().stride().x(), 0u);
  EXPECT_EQ(conv.param().kernel().stride().y(), 0u);
  EXPECT_EQ(conv.param().kernel().padding(), dnxns::KernelParam_PaddingType_PADDING_SAME);
  EXPECT_EQ(conv.activation().type(), dnxns::Activation_Type_IDENTITY);
  EXPECT_EQ(conv.param().filters(), 0u);
  EXPECT_FALSE(conv.batch_normalize());
  EXPECT_EQ(conv.param().weights().init_case(), 0);
}

// The message gives the parser's position (line:column from 1) and reason.
TEST(Schema, BadTextsFaultAndLeaveLoadedAsItWas) {
  const std::pair<const char*, const char*> bad[] = {
      // A misspelt field; field names keep their case.
      {"nmae: \"x\"", "1:5: Message type \"dnxns.Process\" has no field named \"nmae\"."},
      {"l1_loss: 1", "1:8: Message type \"dnxns.Process\" has no field named \"l1_loss\"."},
      {"optimizer { l1_loss: 1 }", "1:20: Message type \"dnxns.Optimizer\" has no field named \"l1_loss\"."},
      // A name of another enumeration.
      {"cost: SOFTMAX", "1:14: Unknown enumeration value of \"SOFTMAX\" for field \"cost\"."},
      {"network { fully_connected { activation { type: SOFTMAX } } }",
       "1:56: Unknown enumeration value of \"SOFTMAX\" for field \"type\"."},
      // Only multipath has PRODUCT.
      {"network { multicell { combine: PRODUCT } }",
       "1:40: Unknown enumeration value of \"PRODUCT\" for field \"combine\"."},
      {"cost: MARGIN cost: SOFT_MARGIN", "1:18: Non-repeated field \"cost\" is specified multiple times."},
      {"name: 'a'\n\n  cost: MARGIN\n  cost: MARGIN", "4:7: Non-repeated field \"cost\" is specified multiple times."},
      // Two members of one oneof.
      {"optimizer { sgd { } adam { } }",
       "1:26: Field \"adam\" is specified along with field \"sgd\", another member of oneof \"method\"."},
      {"network { fully_connected { } pooling { } }",
       "1:39: Field \"pooling\" is specified along with field \"fully_connected\", another member of oneof \"layer\"."},
      {"network { recurrent { rnn { } lstm { } } }",
       "1:36: Field \"lstm\" is specified along with field \"rnn\", another member of oneof \"layer\"."},
      {"network { fully_connected { param { weights { uniform { } gaussian { } } } } }",
       "1:68: Field \"gaussian\" is specified along with field \"uniform\", another member of oneof \"init\"."},
      // Out of the uint32 range.
      {"network { fully_connected { output: -1 } }", "1:37: Expected integer, got: -"},
      {"network { fully_connected { output: 4294967296 } }", "1:37: Integer out of range (4294967296)"},
      {"network { name: \"unterminated\"", "1:31: Expected identifier, got: "},
      {"name: unquoted", "1:7: Expected string, got: unquoted"},
      {"\xEF\xBB\xBFname: 'bom'", "1:1: Interpreting non ascii codepoint 239."},  // a UTF-8 byte-order mark
  };
  // Each bad text is tried twice: on a fresh schema, which must stay unloaded, and on one that
  // already holds a good message. The second must keep loaded and its old name "first", so a
  // failed read never leaves a half-parsed message behind.
  for (const auto& [text, reason] : bad) {
    const std::string expected = PARSE_ERROR + ": " + reason;
    vex::Schema<dnxns::Process> fresh;
    EXPECT_EQ(messageOf([&] { fresh.readText(text); }), expected) << text;
    EXPECT_FALSE(fresh.loaded) << text;
    vex::Schema<dnxns::Process> used;
    used.readText("name: \"first\"");
    EXPECT_EQ(messageOf([&] { used.readText(text); }), expected) << text;
    EXPECT_TRUE(used.loaded) << text;
    EXPECT_EQ(used.message.name(), "first") << text;
  }
  // The data-set schema has its own enumerations and gives the same kind of message for an unknown
  // format.
  vex::Schema<dnxns::DataSource> data;
  EXPECT_EQ(messageOf([&] { data.readText("format: CIFAR1000"); }),
            PARSE_ERROR + ": 1:18: Unknown enumeration value of \"CIFAR1000\" for field \"format\".");
  EXPECT_FALSE(data.loaded);
}

namespace {

// A text whose innermost message lies levels messages below the root:
// networks in sequences in networks...
std::string nested(int levels) {
  // Levels alternate between sequence and item below the first network. For example, nested(3)
  // gives "network { sequence { item { } } }", and nested(1) gives just "network { }".
  std::string open = "network {", close = "}";
  for (int k = 1; k < levels; ++k) {
    open += k % 2 ? " sequence {" : " item {";
    close += " }";
  }
  return open + " " + close;
}

}  // namespace

// The parser recurses per nested message: deep texts are refused before the
// stack runs out (in a child process, so that an overflow fails the test).
TEST(Schema, NestingDepthIsBounded) {
  // 100 levels is exactly the parser's recursion limit, so this text must still parse.
  const std::string deepest = nested(100);  // some 48 networks inside each other
  vex::Schema<dnxns::Process> schema;
  schema.readText(deepest);
  // Checks that the parse really went below the first sequence rather than stopping early.
  EXPECT_TRUE(schema.message.network().sequence().item(0).has_sequence());
  // 101 is one level past the limit. 5000 and 100000 are deep enough that unbounded recursion
  // would run out of stack.
  for (int levels : {101, 5000, 100000}) {
    const std::string text = nested(levels);
    // Every text shares the same prefix up to the 101st message, so each one fails at the same
    // column, 909. The lambda returns "parsed" only if readText did not throw.
    EXPECT_EQ(vextest::inChild([&] {
                vex::Schema<dnxns::Process>().readText(text);
                return std::string("parsed");
              }),
              PARSE_ERROR + ": 1:909: Message is too deep, the parser exceeded the configured recursion limit of 100.")
        << levels;
  }
}

// Names and paths come from R in the caller's encoding: bytes that are not
// UTF-8, escaped or not, are kept as they stand, and nothing is said on
// standard error.
TEST(Schema, TextFieldsKeepBytesThatAreNotUtf8) {
  // Standard error is captured so the test can show that reading these bytes prints nothing.
  testing::internal::CaptureStderr();
  // The name and mean file use text-format escapes, while the layer name holds a raw byte. Both
  // must come out as the same raw bytes.
  const dnxns::Process p = parsed(
      "name: \"caf\\xe9\" data_transform { mean_data_file: \"\\xff\\xfe.bin\" } "
      "network { fully_connected { name: \"fc\x80\" } }");  // a raw byte, not an escape
  // The data-set schema is held to the same rule for its name and location.
  vex::Schema<dnxns::DataSource> source;
  source.readText("name: \"\\xc3\" location: \"dir\\xe9\"");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(p.name(), "caf\xe9");
  EXPECT_EQ(p.data_transform().mean_data_file(), "\xff\xfe.bin");
  EXPECT_EQ(p.network().fully_connected().name(), "fc\x80");
  EXPECT_EQ(source.message.name(), "\xc3");
  EXPECT_EQ(source.message.location(), "dir\xe9");
}

// A second readText does not merge into the first message. The cost falls back to NONE and the
// network disappears.
TEST(Schema, ASecondReadReplacesTheWholeMessage) {
  vex::Schema<dnxns::Process> schema;
  schema.readText("name: \"a\" cost: MARGIN network { pooling { } }");
  schema.readText("name: \"b\"");
  EXPECT_EQ(schema.message.name(), "b");
  EXPECT_EQ(schema.message.cost(), dnxns::Process_CostFunction_NONE);
  EXPECT_FALSE(schema.message.has_network());
}

// Each small text and FULL_MODEL goes text to binary to message, then message to text to message.
// Both results must equal the first parse field by field.
TEST(Schema, TextBinaryTextRoundTripsAreIdentity) {
  std::vector<std::string> texts(std::begin(schematest::SMALL_MODELS), std::end(schematest::SMALL_MODELS));
  texts.push_back(schematest::FULL_MODEL);
  for (const std::string& text : texts) {
    const dnxns::Process original = parsed(text);
    std::string binary;
    ASSERT_TRUE(original.SerializeToString(&binary));
    dnxns::Process back;
    ASSERT_TRUE(back.ParseFromString(binary));
    EXPECT_TRUE(sameMessage(original, back)) << text;
    std::string printed;
    // Lite messages cannot be printed as text, so the reflected copy is printed instead.
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(*schematest::reflected(original), &printed));
    EXPECT_TRUE(sameMessage(original, parsed(printed))) << text;
  }
}

// Covers readFile faults on an empty name, a missing file, a directory, a named pipe and bad
// content, then reads an empty file and a full one.
TEST(Schema, DataSourceFiles) {
  vextest::TempDir dir;
  vex::Schema<dnxns::DataSource> schema;
  EXPECT_EQ(messageOf([&] { schema.readFile(""); }), "missing model schema");
  const std::string missing = dir.file("missing.txt");
  // The open fault names the path and ends with a newline.
  EXPECT_EQ(messageOf([&] { schema.readFile(missing); }), "error in opening text schema " + missing + "\n");
  // Not an empty description, and no wait for a writer.
  EXPECT_EQ(messageOf([&] { schema.readFile(dir.path); }), dir.path + " is a directory, not a file");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a named pipe with no writer could block, so the read runs in a child; the expected
  // refusal comes before any open.
  EXPECT_EQ(vextest::inChild([&] {
              vex::Schema<dnxns::DataSource>().readFile(fifo);
              return std::string("read");
            }),
            fifo + " is not a regular file");
  // The file ends in a newline, so the parser stands at 2:1 when it rejects the value, just past
  // the token as in the text cases.
  vextest::writeFile(dir.file("bad.txt"), "format: JPEG\n");
  EXPECT_EQ(messageOf([&] { schema.readFile(dir.file("bad.txt")); }),
            PARSE_ERROR + ": 2:1: Unknown enumeration value of \"JPEG\" for field \"format\".");
  EXPECT_FALSE(schema.loaded);

  // An empty file is a valid description. It loads with every default, including the LMDB format,
  // and with no sub-messages.
  vextest::writeFile(dir.file("empty.txt"), "");
  schema.readFile(dir.file("empty.txt"));
  EXPECT_TRUE(schema.loaded);
  EXPECT_EQ(schema.message.format(), dnxns::DataSource_DataFormat_LMDB);
  EXPECT_FALSE(schema.message.has_features());
  EXPECT_FALSE(schema.message.has_train());

  vextest::writeFile(dir.file("full.txt"), schematest::FULL_DATA_SOURCE);
  schema.readFile(dir.file("full.txt"));
  const dnxns::DataSource& d = schema.message;
  EXPECT_EQ(d.name(), "fashion");
  EXPECT_EQ(d.format(), dnxns::DataSource_DataFormat_MNIST);
  EXPECT_EQ(d.location(), "data/mnist");
  EXPECT_EQ(d.train().data(), "train-images-idx3-ubyte");
  EXPECT_EQ(d.train().label(), "train-labels-idx1-ubyte");
  EXPECT_EQ(d.train().blknum(), 1u);
  EXPECT_EQ(d.train().blklen(), 60000u);
  EXPECT_EQ(d.test().blknum(), 2u);
  EXPECT_EQ(d.features().shape().x(), 28u);
  EXPECT_EQ(d.features().channels(), 1u);
  // schemaDescriptor finds the data-set message's descriptor by its type name. Its file's first
  // import must resolve to the core schema.
  EXPECT_EQ(vex::schemaDescriptor(d.GetTypeName())->file()->dependency(0)->name(), "dnxnet_core.proto");
}

// Each case must encode to exactly the given bytes and decode back to the same data and label.
// They cover empty data, a zero label, a 3072-byte payload, the largest 32-bit label and data that
// is not text.
TEST(Datum, BinaryEncoding) {
  struct Case {
    std::string data;
    unsigned label;
    std::string bytes;
  };
  // 3072 bytes is long enough that its length prefix takes more than one byte.
  const std::string big(3072, '\x7f');
  const Case cases[] = {
      {"\x01\x02\x03", 7, std::string("\x0A\x03\x01\x02\x03\x10\x07", 7)},
      {"\x01\x02\x03", 0, std::string("\x0A\x03\x01\x02\x03", 5)},
      {"", 300, std::string("\x10\xAC\x02", 3)},
      {"", 0, ""},
      {big, 0xFFFFFFFFu, std::string("\x0A\x80\x18", 3) + big + std::string("\x10\xFF\xFF\xFF\xFF\x0F", 6)},
      // data is bytes, not text: no UTF-8 check
      {std::string("\xFF\x00\xC3", 3), 1, std::string("\x0A\x03\xFF\x00\xC3\x10\x01", 7)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.data, c.label), c.bytes);
    dnxns::Datum back;
    ASSERT_TRUE(back.ParseFromString(c.bytes));
    EXPECT_EQ(back.data(), c.data);
    EXPECT_EQ(back.label(), c.label);
  }
}

TEST(Datum, ParsingAcceptsAnyOrderKeepsUnknownsAndRejectsMalformedInput) {
  dnxns::Datum d;
  // When a field repeats, the last value wins, so label reads 9 and not 5.
  ASSERT_TRUE(d.ParseFromString(std::string("\x10\x05\x0A\x01\x41\x10\x09", 7)));  // label, data, label again
  EXPECT_EQ(d.data(), "A");
  EXPECT_EQ(d.label(), 9u);
  const std::string unknown("\x0A\x01\x41\x18\x2A", 5);  // field 3 = 42
  // A field the Datum type does not define is kept as an unknown field and written back unchanged.
  ASSERT_TRUE(d.ParseFromString(unknown));
  EXPECT_EQ(d.SerializeAsString(), unknown);

  // Each entry is cut short or uses an invalid wire type, so parsing must fail. The last is a real
  // record truncated inside its label.
  const std::string malformed[] = {
      std::string("\x0A", 1),              // length missing
      std::string("\x0A\x05\x01\x02", 4),  // length beyond the end
      std::string("\x10\x80", 2),          // varint cut off
      std::string("\x0A\x80", 2),          // length varint cut off
      std::string("\x0E\x00", 2),          // wire type 6 does not exist
      encoded("\x01\x02\x03", 300).substr(0, 6),
  };
  for (const std::string& bytes : malformed) EXPECT_FALSE(dnxns::Datum().ParseFromString(bytes));
}

// Covers joining the mean-file path, reading a file of matching size, refusing every other size,
// faults on missing or irregular files, and doing nothing when no file is named.
TEST(MeanData, PathsSizesAndAbsence) {
  using Schema = dnxnet::DNXProcessSchema<float>;
  // An empty directory leaves the name alone, a trailing slash is not doubled, and an absolute
  // name ignores the directory.
  EXPECT_EQ(dnxnet::joinDataPath("", "mean.bin"), "mean.bin");
  EXPECT_EQ(dnxnet::joinDataPath("data/", "mean.bin"), "data/mean.bin");
  EXPECT_EQ(dnxnet::joinDataPath("data", "mean.bin"), "data/mean.bin");
  EXPECT_EQ(dnxnet::joinDataPath("data", "/abs/mean.bin"), "/abs/mean.bin");

  vextest::TempDir dir;
  std::vector<float> values(784);
  // Each value differs, from -7 upward in steps of 0.25, so a read shifted by one float could not
  // match. 784 floats take 3136 bytes.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i) - 7.0f;
  const std::string bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  vextest::writeFile(dir.file("mean.bin"), bytes);
  vextest::writeFile(dir.file("short.bin"), bytes.substr(1));
  vextest::writeFile(dir.file("long.bin"), bytes + "x");
  vextest::writeFile(dir.file("empty.bin"), "");

  Schema schema;
  schema.readText("data_transform { mean_data_file: \"mean.bin\" }");
  for (const std::string& directory : {dir.path, dir.path + "/"}) {
    // The vector starts at 1.0, so matching values proves every element was overwritten. The
    // directory is tried with and without a trailing slash.
    vex::HVector<float> mean(784, 1.0f, vex::MEM_HOST);
    EXPECT_TRUE(schema.readMeanData(mean, directory));
    EXPECT_EQ(mean.length(), 784u);
    EXPECT_EQ(std::vector<float>(mean.data, mean.data + 784), values);
  }
  // Every file of another size than the vector's floats, named with both sizes.
  const std::pair<const char*, const char*> sizes[] = {{"short.bin", "3135"}, {"long.bin", "3137"}, {"empty.bin", "0"}};
  // A single byte too few or too many is refused, as is an empty file. The message gives the
  // file's size and the 3136 bytes expected.
  for (const auto& [name, size] : sizes) {
    schema.readText(std::string("data_transform { mean_data_file: \"") + name + "\" }");
    vex::HVector<float> mean(784, vex::MEM_HOST);
    EXPECT_EQ(
        messageOf([&] { schema.readMeanData(mean, dir.path); }),
        "Incompatible size of mean data file '" + dir.file(name) + "': " + size + " bytes, not the 3136 of 784 floats");
  }
  // An absolute file name with no directory; a vector of no elements takes
  // only an empty file.
  schema.readText("data_transform { mean_data_file: \"" + dir.file("empty.bin") + "\" }");
  // An empty vector expects 0 bytes, so only an empty file fits it.
  vex::HVector<float> none(vex::MEM_HOST);
  EXPECT_TRUE(schema.readMeanData(none, ""));
  schema.readText("data_transform { mean_data_file: \"" + dir.file("mean.bin") + "\" }");
  EXPECT_EQ(messageOf([&] { schema.readMeanData(none, ""); }),
            "Incompatible size of mean data file '" + dir.file("mean.bin") + "': 3136 bytes, not the 0 of 0 floats");

  schema.readText("data_transform { mean_data_file: \"missing.bin\" }");
  // Filled with 3.0 so the checks at the end can see whether any later call wrote to it.
  vex::HVector<float> mean(784, 3.0f, vex::MEM_HOST);
  EXPECT_EQ(messageOf([&] { schema.readMeanData(mean, dir.path); }),
            "failed to open " + dir.file("missing.bin") + ": No such file or directory.");
  // A directory or a named pipe in place of the file.
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::map<std::string, std::string> irregular = {{"folder", " is a directory, not a file"},
                                                        {"fifo", " is not a regular file"}};
  for (auto& c : irregular) {
    schema.readText("data_transform { mean_data_file: \"" + c.first + "\" }");
    EXPECT_EQ(vextest::inChild([&] {
                schema.readMeanData(mean, dir.path);
                return std::string("read");
              }),
              dir.file(c.first) + c.second);
  }

  // Nothing named: nothing opened (the directory does not exist), nothing written.
  for (const char* text : {"", "data_transform { mirror: true }", "data_transform { mean_data_file: \"\" }"}) {
    schema.readText(text);
    // When no mean file is named, readMeanData returns false before opening anything. The missing
    // directory causes no fault, and the vector still holds 3.0, which the failed open above also
    // left in place.
    EXPECT_FALSE(schema.readMeanData(mean, "/no/such/directory")) << text;
    EXPECT_EQ(mean.data[0], 3.0f);
  }
}
