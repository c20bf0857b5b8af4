// CIFAR-10 and CIFAR-100 batch files written here in the published record
// layout (label bytes, then the red, green and blue 32 x 32 planes).
#include "testbind.h"
#include "testfiles.h"

#include "dnxnet/data/dnxcifar.h"
#include "dnxnet/data/dnxdataset.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using dnxnet::DNXCifarData;
using vextest::messageOf;

namespace {

constexpr size_t IMAGE = 3072;

// Byte i of the image of record r of file f.
unsigned char pixel(size_t f, size_t r, size_t i) { return static_cast<unsigned char>(f * 31 + r * 7 + i * 5); }
unsigned fineLabel(size_t f, size_t r) { return static_cast<unsigned>((f * 10 + r) % 100); }
unsigned coarseLabel(size_t f, size_t r) { return static_cast<unsigned>((f + r) % 20); }

void writeCifar(const std::string& path, bool cifar100, size_t f, size_t records) {
  std::string bytes;
  for (size_t r = 0; r < records; ++r) {
    if (cifar100) bytes += char(coarseLabel(f, r));
    bytes += char(cifar100 ? fineLabel(f, r) : r % 10);
    for (size_t i = 0; i < IMAGE; ++i) bytes += char(pixel(f, r, i));
  }
  vextest::writeFile(path, bytes);
}

// True when column k of X holds the image of record r of file f.
bool holds(const vex::HostMatrix<unsigned char>& X, size_t k, size_t f, size_t r) {
  for (size_t i = 0; i < IMAGE; ++i)
    if (X.data.data[k * IMAGE + i] != pixel(f, r, i)) return false;
  return true;
}

}  // namespace

TEST(Cifar, BlocksCrossFileBoundariesAndItemsAreChecked) {
  vextest::TempDir dir;
  for (size_t f = 0; f < 3; ++f) writeCifar(dir.file("batch_" + std::to_string(f + 1) + ".bin"), false, f, 7);
  DNXCifarData data(false, "batch_%d.bin", 3, 7);
  data.open(dir.path);
  EXPECT_EQ(data.count(), 21u);
  EXPECT_EQ(data.features.length, IMAGE);

  vex::HostMatrix<unsigned char> X(IMAGE, 6, vex::MEM_HOST);
  vex::HVector<unsigned> y(6, vex::MEM_HOST);
  data.rewind(5);
  EXPECT_EQ(data.getNextBlock(X, y), 6u);  // 2 records of file 1, 4 of file 2
  for (size_t k = 0; k < 6; ++k) {
    const size_t f = (5 + k) / 7, r = (5 + k) % 7;
    EXPECT_TRUE(holds(X, k, f, r)) << k;
    EXPECT_EQ(y.data[k], r % 10);
  }
  data.rewind(18);
  EXPECT_EQ(data.getNextBlock(X, y), 3u);  // only what is left
  EXPECT_TRUE(holds(X, 2, 2, 6));
  EXPECT_EQ(data.getNextBlock(X, y), 0u);

  vex::HVector<unsigned char> item(IMAGE, vex::MEM_HOST);
  const vex::HostMatrix<unsigned char> itemView(item.data, IMAGE, 1);
  EXPECT_EQ(data.getDataItem(item, 20), 6u);
  EXPECT_TRUE(holds(itemView, 0, 2, 6));
  EXPECT_EQ(data.cursor(), 21u);
  EXPECT_EQ(messageOf([&] { data.getDataItem(item, 21); }), "requested CIFAR data record id exceeds limit");
  EXPECT_EQ(messageOf([&] { data.rewind(21); }), "Invalid rewind offset");

  // Every label is checked, named by its file and its record there (labels
  // are r % 10: the first 6 lies in record 7 of the first file).
  data.checkRecords(7);
  EXPECT_EQ(data.cursor(), 0u);
  EXPECT_EQ(
      messageOf([&] { data.checkRecords(6); }),
      "The label 6 of record 7 in the data set '" + dir.file("batch_1.bin") + "' is not below the model's 6 classes");
}

TEST(Cifar, HundredTakesTheFineLabel) {
  vextest::TempDir dir;
  writeCifar(dir.file("train.bin"), true, 4, 30);
  DNXCifarData data(true, "train.bin", 1, 30);
  data.open(dir.path + "/");
  vex::HostMatrix<unsigned char> X(IMAGE, 30, vex::MEM_HOST);
  vex::HVector<unsigned> y(30, vex::MEM_HOST);
  EXPECT_EQ(data.getNextBlock(X, y), 30u);
  for (size_t r = 0; r < 30; ++r) {
    EXPECT_EQ(y.data[r], fineLabel(4, r));
    EXPECT_TRUE(holds(X, r, 4, r));
  }
}

TEST(Cifar, FileNamesAreDataNotFormats) {
  vextest::TempDir dir;
  // With several files only "%d" is replaced; everything else is literal.
  const char* names[] = {"b%s_1%%x.bin", "b%s_2%%x.bin"};
  for (size_t f = 0; f < 2; ++f) writeCifar(dir.file(names[f]), false, f, 2);
  DNXCifarData data(false, "b%s_%d%%x.bin", 2, 2);
  gVerbose = true;
  vextest::clearPrinted();
  data.open(dir.path);
  gVerbose = false;
  EXPECT_EQ(vextest::printed(),
            "initialized file mapping for b%s_1%%x.bin\ninitialized file mapping for b%s_2%%x.bin\n");
  EXPECT_EQ(data.count(), 4u);
  // One file: the name is used as it stands.
  writeCifar(dir.file("one_%d.bin"), false, 0, 2);
  DNXCifarData one(false, "one_%d.bin", 1, 2);
  one.open(dir.path);
  EXPECT_EQ(one.count(), 2u);
}

// The images are read when a batch asks for them, the labels at the open: a
// file cut, grown or rewritten meanwhile ends the next read of it, a block,
// a record or a shuffled batch, naming it. (Its time is set into the past
// first, so that a rewrite within the clock's tick still shows.)
TEST(Cifar, AFileChangedWhileReadIsNamed) {
  vextest::TempDir dir;
  const std::string second = dir.file("batch_2.bin");
  const std::string changed = "The data file '" + second + "' changed while it was read: ";
  const std::map<std::string, std::pair<std::function<void()>, std::string>> changes = {
      {"cut", {[&] { ASSERT_EQ(truncate(second.c_str(), 3 * 3073), 0); }, "it holds 9219 bytes now, not 21511"}},
      {"grown",
       {[&] { std::ofstream(second, std::ios::binary | std::ios::app) << std::string(3073, 'x'); },
        "it holds 24584 bytes now, not 21511"}},
      {"rewritten", {[&] { writeCifar(second, false, 5, 7); }, "it was written to after it was opened"}},
  };
  for (const auto& change : changes) {
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    for (size_t f = 0; f < 2; ++f) {
      const std::string path = dir.file("batch_" + std::to_string(f + 1) + ".bin");
      writeCifar(path, false, f, 7);
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    }
    DNXCifarData data(false, "batch_%d.bin", 2, 7);
    data.open(dir.path);
    vex::HostMatrix<unsigned char> X(IMAGE, 4, vex::MEM_HOST);
    vex::HVector<unsigned> y(4, vex::MEM_HOST);
    const size_t shuffled[] = {12, 3, 0, 9};
    data.getDataItems(X, y, shuffled);
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_TRUE(holds(X, k, shuffled[k] / 7, shuffled[k] % 7)) << k;
      EXPECT_EQ(y.data[k], shuffled[k] % 7);
    }
    change.second.first();
    EXPECT_EQ(data.getNextBlock(X, y), 4u);  // the first file is as it was
    EXPECT_EQ(messageOf([&] { data.getNextBlock(X, y); }), changed + change.second.second) << change.first;
    vex::HVector<unsigned char> item(IMAGE, vex::MEM_HOST);
    EXPECT_EQ(messageOf([&] { data.getDataItem(item, 8); }), changed + change.second.second) << change.first;
    EXPECT_EQ(messageOf([&] { data.getDataItems(X, y, shuffled); }), changed + change.second.second) << change.first;
  }
}

TEST(Cifar, FilesOfTheWrongSizeEmptyOrMissing) {
  vextest::TempDir dir;
  writeCifar(dir.file("t.bin"), false, 0, 3);  // 3 x 3073 bytes
  writeCifar(dir.file("h.bin"), true, 0, 3);   // 3 x 3074 bytes
  vextest::writeFile(dir.file("long.bin"), vextest::readFile(dir.file("t.bin")) + "x");
  vextest::writeFile(dir.file("empty.bin"), "");
  const auto size = [&](const char* name, const char* found, const char* expected) {
    return "invalid size of cifar data file: " + dir.file(name) + ": " + found + " bytes, not the " + expected;
  };
  struct Case {
    bool cifar100;
    const char* name;
    uint32_t blklen;
    std::string message;
  };
  const Case cases[] = {
      {false, "t.bin", 2, size("t.bin", "9219", "6146 of 2 records of 3073 bytes")},
      {false, "t.bin", 4, size("t.bin", "9219", "12292 of 4 records of 3073 bytes")},
      {false, "long.bin", 3, size("long.bin", "9220", "9219 of 3 records of 3073 bytes")},
      {true, "h.bin", 2, size("h.bin", "9222", "6148 of 2 records of 3074 bytes")},
      {true, "t.bin", 3, size("t.bin", "9219", "9222 of 3 records of 3074 bytes")},  // CIFAR-10 records
      {false, "empty.bin", 3, "The data file '" + dir.file("empty.bin") + "' is empty: it holds no records"},
      {true, "empty.bin", 3, "The data file '" + dir.file("empty.bin") + "' is empty: it holds no records"},
      {false, "none.bin", 3, "failed to open " + dir.file("none.bin") + ": No such file or directory."},
  };
  for (const Case& c : cases) {
    DNXCifarData data(c.cifar100, c.name, 1, c.blklen);
    EXPECT_EQ(messageOf([&] { data.open(dir.path); }), c.message);
  }
  // Sizes beyond 32 bits.
  const DNXCifarData huge(true, "h_%d.bin", 70000, 2000000);
  EXPECT_EQ(huge.count(), 140000000000ull);
  EXPECT_EQ(huge.fileSize, 6148000000ull);
  // The standard file sets, training part first: missing, then a batch of
  // 60 records in place of the 10,000 (CIFAR-100's training file: 50,000).
  const std::string first[] = {"data_batch_1.bin", "train.bin"};
  const std::string whole[] = {"30730000 of 10000 records of 3073 bytes", "153700000 of 50000 records of 3074 bytes"};
  for (bool cifar100 : {false, true}) {
    const std::string missing = "failed to open " + dir.file(first[cifar100]) + ": No such file or directory.";
    EXPECT_EQ(messageOf([&] { dnxnet::DNXCifarDataSet(dir.path, cifar100); }), missing);
    EXPECT_EQ(messageOf([&] { dnxnet::DNXCifarDataSet(dir.path, cifar100, {}, {}); }), missing);
    writeCifar(dir.file(first[cifar100]), cifar100, 0, 60);
    EXPECT_EQ(messageOf([&] { dnxnet::DNXCifarDataSet(dir.path, cifar100); }),
              "invalid size of cifar data file: " + dir.file(first[cifar100]) + ": " +
                  std::to_string(60 * (cifar100 ? 3074 : 3073)) + " bytes, not the " + whole[cifar100]);
  }
}
