// Data sets and their factories.
#include "datatest.h"
#include "testbind.h"
#include "testfiles.h"

#include "dnxnet/data/dnxdataset.h"
#include "dnxnet/data/dnxdbwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

using dnxnet::DNXFeaturesParam;
using DataSet = dnxnet::DNXUserDataSet<unsigned char>;
using vextest::messageOf;

namespace {

// Directory of the fashion-mnist sample files under the source tree. The MNIST reader opens them
// as ordinary MNIST files: 60000 training and 10000 test samples, as checked below.
const std::string FASHION = std::string(VEX_SOURCE_DIR) + "/data/fashion-mnist";

// Goes further than DNXFeaturesParam::sameShape by also requiring equal area and length fields, so
// two params that pass sameShape but differ in either field still count as different.
bool sameShape(const DNXFeaturesParam& a, const DNXFeaturesParam& b) {
  return a.sameShape(b) && a.area == b.area && a.length == b.length;
}

}  // namespace

TEST(DataSets, TypeNamesAndShapes) {
  // A deliberately unusual shape passed as the requested features. The fixed formats replace it
  // with their own (cifar10 and cifar100 give 32x32x3, mnist gives 28x28x1), while lmdb keeps it
  // unchanged.
  const DNXFeaturesParam odd(5, 3, 2);
  EXPECT_TRUE(sameShape(DataSet::prepare("cifar10", odd), DNXFeaturesParam(32, 32, 3)));
  EXPECT_TRUE(sameShape(DataSet::prepare("cifar100", odd), DNXFeaturesParam(32, 32, 3)));
  EXPECT_TRUE(sameShape(DataSet::prepare("mnist", odd), DNXFeaturesParam(28, 28, 1)));
  EXPECT_TRUE(sameShape(DataSet::prepare("lmdb", odd), odd));
  // Type names are matched case-sensitively, so "MNIST" is rejected with the quoted name, for the
  // float data set as well.
  EXPECT_EQ(messageOf([&] { dnxnet::DNXUserDataSet<float>::prepare("MNIST", odd); }), "Unsupported data type: 'MNIST'");

  // The type is rejected before the path is used, so an existing directory does not change the
  // message.
  EXPECT_EQ(messageOf([&] { DataSet::createByPath("MNIST", FASHION, "", "", odd); }), "Unsupported data type: 'MNIST'");
  EXPECT_EQ(messageOf([&] { DataSet::createByDataContent("jpeg", FASHION, {}, {}, odd); }),
            "Unsupported data content: 'jpeg'");
}

TEST(DataSets, MnistByPathAndByContent) {
  // The location is reported exactly as given, trailing slash included.
  auto byPath = DataSet::createByPath("mnist", FASHION + "/", "", "", DNXFeaturesParam());
  EXPECT_EQ(byPath->location(), FASHION + "/");
  // A reference dynamic_cast throws std::bad_cast if the part has another class, which fails the
  // test.
  auto& train = dynamic_cast<dnxnet::DNXMnistData&>(byPath->trainData());
  auto& test = dynamic_cast<dnxnet::DNXMnistData&>(byPath->testData());
  EXPECT_EQ(train.count(), 60000u);
  EXPECT_EQ(test.count(), 10000u);

  vextest::TempDir dir;
  dnxns::DataContent trainContent, testContent;
  trainContent.set_data("t10k-images-idx3-ubyte");  // explicit names: the test files serve both parts
  trainContent.set_label("t10k-labels-idx1-ubyte");
  auto byContent = DataSet::createByDataContent("mnist", FASHION, trainContent, testContent, DNXFeaturesParam());
  // The training part reads the t10k files, so it holds 10000 samples rather than 60000.
  EXPECT_EQ(dynamic_cast<dnxnet::DNXRandomAccessData<unsigned char>&>(byContent->trainData()).count(), 10000u);
  // The training part is opened first.
  trainContent.set_data("missing");
  // An empty temporary directory makes the first file opened fail. The message carries the full
  // path and the ENOENT text.
  EXPECT_EQ(messageOf([&] { DataSet::createByDataContent("mnist", dir.path, trainContent, testContent, {}); }),
            "failed to open " + dir.file("missing") + ": No such file or directory.");
}

TEST(DataSets, DescriptionFiles) {
  vextest::TempDir dir;
  // Each mkdir must return 0. ASSERT stops the test here because every case below needs these
  // directories.
  ASSERT_EQ(mkdir(dir.file("models").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("models/data").c_str(), 0700), 0);
  // Two LMDB parts in models/data, written from small sources.
  const DNXFeaturesParam shape(4, 3, 2);
  for (const char* part : {"train", "test"}) {
    // part[1] tells "train" from "test": 9 records for train and 4 for test, the counts that
    // getNextBlock must return below.
    auto records = datatest::memoryRecords(part[1] == 'r' ? 9 : 4, shape);
    // Writes each part as an LMDB database at models/data/train and models/data/test.
    dnxnet::DNXDbWriter<unsigned char>(*records, 0).write(dir.file("models/data/") + part);
  }
  const std::string lmdb = "format: LMDB train { data: \"train\" } test { data: \"test\" } ";
  struct Case {
    std::string text, message;
  };
  // An empty message means the description must load; otherwise loading must throw exactly that
  // text. Relative locations resolve against the description file's directory, models/ (see
  // "nowhere" and "data"), while absolute ones such as "/data" stay as given.
  const Case cases[] = {
      {lmdb + "location: \"data\" features { shape { x: 4 y: 3 } channels: 2 }", ""},
      {lmdb + "location: \"" + dir.file("models/data") + "\" features { shape { x: 4 y: 3 } channels: 2 }", ""},
      {lmdb + "location: \"data\"", "Missing shape parameters in the data feature set"},
      {lmdb + "location: \"data\" features { channels: 2 }", "Missing shape parameters in the data feature set"},
      {"format: 5", "Invalid value 5 of enum field 'format'"},
      {"format: MNIST location: \"nowhere\"",
       "failed to open " + dir.file("models/nowhere/train-images-idx3-ubyte") + ": No such file or directory."},
      {"format: CIFAR10 location: \"data\"",
       "failed to open " + dir.file("models/data/data_batch_1.bin") + ": No such file or directory."},
      {"format: CIFAR100 location: \"/data\"", "failed to open /data/train.bin: No such file or directory."},
      {"format: LMDB location: \"data\" features { shape { x: 4 y: 3 } } train { data: \"none\" }",
       "Failed to open database '" + dir.file("models/data/none") + "': No such file or directory"},
  };
  // The description lives in models/, which is what makes location "data" reach models/data.
  const std::string path = dir.file("models/set.txt");
  for (const Case& c : cases) {
    vextest::writeFile(path, c.text);
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf([&] { DataSet::createByModel(path); }), c.message) << c.text;
      continue;
    }
    auto set = DataSet::createByModel(path);
    EXPECT_TRUE(sameShape(set->trainData().features, shape));
    dnxnet::DNXMemoryData<unsigned char> block(shape);
    // Room for 16 samples, more than either part holds, so a single getNextBlock call returns the
    // whole part: 9 training records and 4 test records.
    block.alloc(shape.length, 16);
    EXPECT_EQ(set->trainData().getNextBlock(block.X(), block.y()), 9u) << c.text;
    EXPECT_EQ(set->testData().getNextBlock(block.X(), block.y()), 4u) << c.text;
  }
  // No channels: one.
  vextest::writeFile(path, lmdb + "location: \"data\" features { shape { x: 12 y: 2 } }");
  // A shape without channels gives one channel: 12x2 becomes (12, 2, 1).
  auto single = DataSet::createByModel(path);
  EXPECT_TRUE(sameShape(single->testData().features, DNXFeaturesParam(12, 2, 1)));
  // A missing description file throws a message that ends in a newline.
  EXPECT_EQ(messageOf([&] { DataSet::createByModel(dir.file("none.txt")); }),
            "error in opening text schema " + dir.file("none.txt") + "\n");
}
