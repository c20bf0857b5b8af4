// Sizes of shapes, frames and parameter storage are computed without
// wrapping: a model whose storage no R vector can hold (2^31 - 1 floats) is
// refused naming the layer, before anything is allocated.
#include <gtest/gtest.h>

#include <string>

#include "dnxnet/process/dnxclassifier.h"
#include "testbind.h"

namespace {

using namespace dnxnet;

// The error of sizing the network for 28 x 28 x 1 samples, or "" when it fits.
std::string sizingError(const std::string& network, unsigned* length = nullptr) {
  DNXProcessSchema<float> schema;
  schema.readText("regression: SOFTMAX network { " + network + " }");
  DNXContext<float> ctx(1);
  DNXSoftmaxClassifier<float> c(ctx, schema, 0);
  const std::string error = vextest::messageOf([&] { c.init(DNXFeaturesParam(28, 28, 1), 0); });
  if (length != nullptr) *length = c.paramLength();
  return error == "<no exception>" ? "" : error;
}

TEST(Sizes, StorageBeyondAnRVectorIsRefusedNamingTheLayer) {
  const struct {
    const char* network;
    const char* error;
  } cases[] = {
      // 784 x 5478275 weights wrapped to 304 in 32 bits.
      {"fully_connected { name: 'fc1' output: 5478275 param { biases {} } }",
       "Layer 'fc1' needs a parameter storage of 12901338244 floats, more than an R vector holds (2147483647)"},
      {"fully_connected { name: 'fc1' output: 4294967295 }",
       "Layer 'fc1' needs 4294967295 x 784 weights, more than an R vector holds (2147483647)"},
      {"recurrent { name: 'lstm' hidden: 40000 lstm { } param { biases {} } }",
       "Layer 'lstm' needs a parameter storage of 19576800004 floats, more than an R vector holds (2147483647)"},
      // Filter areas that wrap in 32 bits, or fit there but not in the storage.
      {"convolutional { name: 'conv' param { filters: 1 kernel { shape { x: 65537 y: 65537 } } } }",
       "Layer 'conv' needs 4295098369 x 1 weights, more than an R vector holds (2147483647)"},
      {"convolutional { name: 'conv' param { filters: 1 kernel { shape { x: 1000000 y: 1000000 } } } }",
       "Layer 'conv' needs 1000000000000 x 1 weights, more than an R vector holds (2147483647)"},
      {"convolutional { name: 'conv' param { filters: 2 kernel { shape { x: 40000 y: 40000 } } } }",
       "Layer 'conv' needs a parameter storage of 9600000004 floats, more than an R vector holds (2147483647)"},
      // Each layer fits, the two together do not.
      {"sequence { item { fully_connected { name: 'fc1' output: 600000 param { biases {} } } } "
       "item { fully_connected { name: 'fc2' output: 1000 param { biases {} } } } }",
       "The model needs a parameter storage of 3213003268 floats by layer 'fc2', more than an R vector holds"},
      {"fully_connected { name: 'fc1' output: 911883 param { biases {} } }",
       "Layer 'fc1' needs a parameter storage of 2147485060 floats, more than an R vector holds (2147483647)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sizingError(c.network), c.error) << c.network;
  // The largest such layer that fits is sized exactly.
  unsigned length = 0;
  EXPECT_EQ(sizingError("fully_connected { name: 'fc1' output: 911882 param { biases {} } }", &length), "");
  EXPECT_EQ(length, 2147482756u);
}

TEST(Sizes, ShapesAndFramesThatWouldWrapAreRefused) {
  EXPECT_EQ(vextest::messageOf([] { DNXFeaturesParam(1431655766, 1, 3); }),
            "The shape 1431655766 x 1 x 3 holds more than 4294967295 values");
  EXPECT_EQ(vextest::messageOf([] { DNXFeaturesParam(4294967295u, 4294967295u, 2); }),
            "The shape 4294967295 x 4294967295 x 2 holds more than 4294967295 values");
  EXPECT_EQ(DNXFeaturesParam(65535, 65537, 1).length, 4294967295u);
  DSequence<float> s;
  EXPECT_EQ(vextest::messageOf([&] { s.alloc(65536, 65536, 1); }),
            "A frame of 65536 features x 65536 samples holds more than 4294967167 values");
  EXPECT_TRUE(s.empty());
}

}  // namespace
