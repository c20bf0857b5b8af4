// LMDB data bases and mean files: written here, read back by Debian's
// python3-lmdb with the schema's Python classes, mdb_stat and numpy, and
// data bases written by Python read here.
#include "datatest.h"
#include "pyschema.h"
#include "testbind.h"
#include "testfiles.h"

#include "dnxnet/data/dnxdb.h"
#include "dnxnet/data/dnxdbwriter.h"
#include "dnxnet/data/dnxmnist.h"
#include "dnxnet/data/dnxsampler.h"
#include "inc/vexdb.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using datatest::memoryRecords;
using datatest::recordsOf;
using dnxnet::DNXFeaturesParam;
using vextest::messageOf;

namespace {

const DNXFeaturesParam SHAPE(5, 4, 3);  // 60 bytes a record

std::string keyOf(uint32_t number) {
  char key[dnxnet::RECORD_KEY_BYTES];
  dnxnet::recordKey(number, key);
  return std::string(key, sizeof key);
}

// A source that fails after a number of good blocks.
class FailingRecords : public datatest::SequentialRecords {
public:
  FailingRecords(size_t count, size_t goodBlocks) : SequentialRecords(count, SHAPE), goodBlocks(goodBlocks) {}
  size_t getNextBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y) override {
    if (goodBlocks-- == 0) vex::fault("source failed");
    return SequentialRecords::getNextBlock(X, y);
  }

private:
  size_t goodBlocks;
};

}  // namespace

TEST(LmdbData, RecordKeys) {
  EXPECT_EQ(keyOf(1), std::string("00000001\0\0", 10));
  EXPECT_EQ(keyOf(12345678), std::string("12345678\0\0", 10));
  EXPECT_EQ(keyOf(123456789), std::string("123456789\0", 10));
  EXPECT_EQ(keyOf(999999999), std::string("999999999\0", 10));
  // From 10^9 on the tenth digit would be cut and keys would repeat.
  EXPECT_EQ(messageOf([] { keyOf(1000000000); }), "Too many records for a data base: at most 999999999");
}

TEST(LmdbData, WrittenDataBasesReadByPythonAndMdbStat) {
  pyschema::Python py;
  auto records = memoryRecords(200, SHAPE);
  dnxnet::DNXDbWriter<unsigned char> writer(*records, 0);
  EXPECT_EQ(writer.batch, 128u);
  const std::string path = py.file("db");
  EXPECT_EQ(writer.write(path), 200u);
  EXPECT_EQ(messageOf([&] { writer.write(path); }),
            "Database directory '" + path + "' exists already: remove it to write the data base");

  int status = 0;
  const std::string stat = vextest::run("mdb_stat '" + path + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(stat.find("Entries: 200\n"), std::string::npos) << stat;

  const std::string out = py.run(R"(
import lmdb, dnxnet_core_pb2 as core
env = lmdb.open('db', readonly=True, lock=False)
with env.begin() as txn:
    for key, value in txn.cursor():
        d = core.Datum()
        d.ParseFromString(value)
        print(key.hex(), d.label, d.data.hex())
)");
  std::istringstream lines(out);
  std::string line;
  for (uint32_t j = 0; j < 200; ++j) {
    ASSERT_TRUE(std::getline(lines, line)) << j;
    std::string data;
    for (size_t i = 0; i < SHAPE.length; ++i) data += char(datatest::recordByte(j, i));
    EXPECT_EQ(line, vextest::hexOf(keyOf(j + 1)) + " " + std::to_string(j % 10) + " " + vextest::hexOf(data));
  }
  EXPECT_FALSE(std::getline(lines, line));

  // Read back in order, across blocks, and from any position.
  dnxnet::DNXLmdbData db(path, SHAPE);
  auto sampler = dnxnet::DNXSinglePassSampler<unsigned char>::create(db, 128);
  std::vector<size_t> order;
  while (sampler->hasNextBatch()) {
    const std::vector<size_t> batch = recordsOf(sampler->nextBatch(), 200);
    order.insert(order.end(), batch.begin(), batch.end());
  }
  std::vector<size_t> expected(200);
  for (size_t j = 0; j < 200; ++j) expected[j] = j;
  EXPECT_EQ(order, expected);
}

TEST(LmdbData, ReadsWhatPythonWritesAndRewinds) {
  pyschema::Python py;
  py.run(R"(
import lmdb, dnxnet_core_pb2 as core
env = lmdb.open('db', map_size=1 << 24)
with env.begin(write=True) as txn:
    for j in range(5):
        data = bytes((j * 7 + i * 3 + 1) % 256 for i in range(60))
        txn.put(b'%08d\0\0' % (j + 1), core.Datum(data=data, label=j % 10).SerializeToString())
env.close()
env = lmdb.open('bad', map_size=1 << 24)
with env.begin(write=True) as txn:
    txn.put(b'00000001\0\0', core.Datum(data=bytes(60), label=1).SerializeToString())
    txn.put(b'00000002\0\0', core.Datum(data=bytes(59), label=2).SerializeToString())
env.close()
env = lmdb.open('garbage', map_size=1 << 24)
with env.begin(write=True) as txn:
    txn.put(b'00000001\0\0', b'\x0a\x05\x01')
env.close()
env = lmdb.open('empty', map_size=1 << 20)
env.close()
env = lmdb.open('padded', map_size=1 << 24)
with env.begin(write=True) as txn:
    for j in range(3):
        data = bytes((j * 7 + i * 3 + 1) % 256 for i in range(60))
        value = core.Datum(data=data, label=j % 10).SerializeToString()
        # A field that the schema does not know, 3000 bytes long, after record 2's.
        txn.put(b'%08d\0\0' % (j + 1), value + (b'\x7a\xb8\x17' + bytes(3000) if j == 1 else b''))
env.close()
)");
  dnxnet::DNXLmdbData db(py.file("db"), SHAPE);
  dnxnet::DNXMemoryData<unsigned char> block(SHAPE);
  block.alloc(SHAPE.length, 3);
  EXPECT_TRUE(db.hasMore());
  EXPECT_EQ(db.getNextBlock(block.X(), block.y()), 3u);
  EXPECT_EQ(recordsOf(block, 5), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(db.getNextBlock(block.X(), block.y()), 2u);
  EXPECT_FALSE(db.hasMore());
  EXPECT_EQ(db.getNextBlock(block.X(), block.y()), 0u);
  db.rewind(3);
  EXPECT_EQ(db.getNextBlock(block.X(), block.y()), 2u);
  block.alloc(SHAPE.length, 2);
  EXPECT_EQ(recordsOf(block, 5), (std::vector<size_t>{3, 4}));
  db.rewind(5);
  EXPECT_FALSE(db.hasMore());
  EXPECT_EQ(messageOf([&] { db.rewind(6); }), "rewind offset exceeds data range");

  dnxnet::DNXLmdbData empty(py.file("empty"), SHAPE);
  EXPECT_FALSE(empty.hasMore());
  empty.rewind(0);
  EXPECT_EQ(messageOf([&] { empty.rewind(1); }), "The data set '" + py.file("empty") + "' holds no records");

  dnxnet::DNXLmdbData bad(py.file("bad"), SHAPE);
  block.alloc(SHAPE.length, 3);
  EXPECT_EQ(messageOf([&] { bad.getNextBlock(block.X(), block.y()); }),
            "The record size 59 of record 2 in the data set '" + py.file("bad") + "' differs from the shape's 60");
  dnxnet::DNXLmdbData garbage(py.file("garbage"), SHAPE);
  EXPECT_EQ(messageOf([&] { garbage.getNextBlock(block.X(), block.y()); }),
            "found unreadable data record of 3 bytes (record 1 in '" + py.file("garbage") + "')");

  // A record larger than the room kept for records of the shape is read all
  // the same (the parser passes over fields it does not know).
  dnxnet::DNXLmdbData padded(py.file("padded"), SHAPE);
  block.alloc(SHAPE.length, 3);
  EXPECT_EQ(padded.getNextBlock(block.X(), block.y()), 3u);
  EXPECT_EQ(recordsOf(block, 3), (std::vector<size_t>{0, 1, 2}));

  EXPECT_EQ(messageOf([&] { dnxnet::DNXLmdbData(py.file("none"), SHAPE); }),
            "Failed to open database '" + py.file("none") + "': No such file or directory");
}

// A failed write removes the data base it began (so a second attempt is not
// refused), but never a directory that was there before.
TEST(LmdbData, AFailedWriteLeavesNothing) {
  vextest::TempDir dir;
  FailingRecords records(50, 2);  // two blocks of 16 written, then a failure
  dnxnet::DNXDbWriter<unsigned char> writer(records, 16);
  EXPECT_EQ(messageOf([&] { writer.write(dir.file("db")); }), "source failed");
  EXPECT_EQ(vextest::run("ls -A '" + dir.path + "'"), "");
  datatest::SequentialRecords good(50, SHAPE);
  EXPECT_EQ(dnxnet::DNXDbWriter<unsigned char>(good, 16).write(dir.file("db")), 50u);

  vextest::writeFile(dir.file("db/mine"), "kept");
  const std::string before = vextest::run("ls -A '" + dir.file("db") + "'");
  EXPECT_EQ(messageOf([&] { dnxnet::DNXDbWriter<unsigned char>(good, 16).write(dir.file("db")); }),
            "Database directory '" + dir.file("db") + "' exists already: remove it to write the data base");
  EXPECT_EQ(vextest::run("ls -A '" + dir.file("db") + "'"), before);

  // A source with no records gives no data base, as every later use of an
  // empty one would fail.
  datatest::SequentialRecords none(0, SHAPE);
  EXPECT_EQ(messageOf([&] { dnxnet::DNXDbWriter<unsigned char>(none, 4).write(dir.file("empty")); }),
            "The data set holds no records");
  EXPECT_EQ(vextest::run("ls -A '" + dir.path + "'"), "db\n");
}

// A data file cut while it is read (between two blocks here: inside a block
// LMDB's read of a missing page is caught as well) ends the next read with
// the data base named, never the process.
TEST(LmdbData, ADataBaseCutWhileReadIsNamed) {
  vextest::TempDir dir;
  const std::string path = dir.file("db");
  auto records = memoryRecords(200, SHAPE);
  dnxnet::DNXDbWriter<unsigned char>(*records, 0).write(path);
  const size_t pages = vextest::readFile(path + "/data.mdb").size() / size_t(sysconf(_SC_PAGESIZE));
  const std::string outcome = vextest::inChild([&] {
    dnxnet::DNXLmdbData db(path, SHAPE);
    dnxnet::DNXMemoryData<unsigned char> block(SHAPE);
    block.alloc(SHAPE.length, 3);
    const size_t first = db.getNextBlock(block.X(), block.y());
    if (truncate((path + "/data.mdb").c_str(), 2 * sysconf(_SC_PAGESIZE)) != 0) return std::string("no cut");
    return std::to_string(first) + " " + messageOf([&] { db.getNextBlock(block.X(), block.y()); }) + "\n" +
           messageOf([&] { db.rewind(5); });
  });
  const std::string changed = "The data base '" + path + "' changed while it was read: data.mdb holds " +
                              std::to_string(2 * sysconf(_SC_PAGESIZE)) + " bytes now, fewer than the " +
                              std::to_string(pages * size_t(sysconf(_SC_PAGESIZE))) + " of its pages";
  EXPECT_EQ(outcome, "3 " + changed + "\n" + changed);
}

namespace {

// Reads every record of the data base at path and checks it is record j of
// memoryRecords; returns how many there were.
size_t checkedRecords(const std::string& path) {
  dnxnet::DNXLmdbData db(path, SHAPE);
  dnxnet::DNXMemoryData<unsigned char> block(SHAPE);
  block.alloc(SHAPE.length, 1000);
  size_t j = 0;
  for (size_t n; (n = db.getNextBlock(block.X(), block.y())) != 0;)
    for (size_t k = 0; k < n; ++k, ++j) {
      const unsigned char* x = block.X().data.data + k * SHAPE.length;
      for (size_t i = 0; i < SHAPE.length; ++i)
        if (x[i] != datatest::recordByte(j, i)) return 0;
      if (block.y().data[k] != j % 10) return 0;
    }
  return j;
}

}  // namespace

// A source of unknown length starts in a small map, which grows as the
// records need: every record arrives, once, in order.
TEST(LmdbData, TheMapGrowsWithTheRecords) {
  vextest::TempDir dir;
  datatest::SequentialRecords records(40000, SHAPE);  // about 4 MiB in LMDB
  EXPECT_EQ(dnxnet::DNXDbWriter<unsigned char>(records, 0).write(dir.file("db")), 40000u);
  EXPECT_NE(vextest::run("mdb_stat '" + dir.file("db") + "'").find("Entries: 40000\n"), std::string::npos);
  EXPECT_EQ(checkedRecords(dir.file("db")), 40000u);
  EXPECT_GT(vextest::readFile(dir.file("db/data.mdb")).size(), size_t(2) << 20);  // beyond the first map
}

// Under an address-space limit (as batch schedulers set) a data base is
// written and read in the space it needs, also one written with a huge map
// (its header records it); a map beyond the limit fails saying so, and leaves
// nothing behind.
TEST(LmdbData, WrittenAndReadUnderAnAddressSpaceLimit) {
  vextest::TempDir dir;
  const std::string huge = dir.file("huge"), counted = dir.file("counted"), sequential = dir.file("sequential"),
                    refused = dir.file("refused");
  {
    vex::Database db(huge.c_str(), vex::DATABASE_NEW, size_t(1) << 40);
    vex::DbSession session(db);
  }
  const std::string outcome = vextest::inChild([&] {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t kb = 0;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0) kb = std::stoul(line.substr(7));
    const rlimit limit{(kb << 10) + (size_t(512) << 20), RLIM_INFINITY};
    if (kb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
    auto records = datatest::memoryRecords(3000, SHAPE);
    datatest::SequentialRecords unknown(3000, SHAPE);
    std::string out = std::to_string(dnxnet::DNXDbWriter<unsigned char>(*records, 0).write(counted));
    out += " " + std::to_string(dnxnet::DNXDbWriter<unsigned char>(unknown, 0).write(sequential));
    out += " " + std::to_string(checkedRecords(counted)) + " " + std::to_string(checkedRecords(sequential));
    out += " " + std::to_string(dnxnet::DNXLmdbData(huge, SHAPE).hasMore()) + "\n";
    return out + messageOf([&] { vex::Database db(refused.c_str(), vex::DATABASE_NEW, size_t(1) << 40); });
  });
  EXPECT_EQ(outcome, "3000 3000 3000 3000 0\nFailed to open database '" + refused +
                         "': mapping 1099511627776 bytes failed (Cannot allocate memory)");
  EXPECT_EQ(vextest::run("ls -A '" + dir.path + "'"), "counted\nhuge\nsequential\n");
}

TEST(MeanFile, FashionTestImagesAgainstNumpy) {
  pyschema::Python py;
  dnxnet::DNXMnistData images("", "", true);
  images.open(std::string(VEX_SOURCE_DIR) + "/data/fashion-mnist");
  dnxnet::DNXDbWriter<unsigned char> writer(images, 128);
  gVerbose = true;
  vextest::clearPrinted();
  EXPECT_EQ(writer.findMean<float>(py.file("mean.bin")), 3136u);
  gVerbose = false;
  EXPECT_EQ(vextest::printed(),
            "Processed 10000 samples\nFinished writing data mean file " + py.file("mean.bin") + " in 3136 bytes\n");
  const std::string out = py.run(R"(
import gzip, numpy as np
raw = gzip.open('/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz').read()
pixels = np.frombuffer(raw, dtype=np.uint8, offset=16).reshape(-1, 784)
expected = pixels.astype(np.float64).mean(axis=0)
ours = np.fromfile('mean.bin', dtype=np.float32)
print(len(ours), np.max(np.abs(ours - expected) / np.maximum(expected, 1)))
)");
  std::istringstream result(out);
  size_t count = 0;
  double error = 1;
  result >> count >> error;
  EXPECT_EQ(count, 784u);
  EXPECT_LT(error, 1e-6) << out;

  // No records: no mean (it would be 0 / 0), and no file.
  datatest::SequentialRecords none(0, SHAPE);
  dnxnet::DNXDbWriter<unsigned char> emptyWriter(none, 4);
  EXPECT_EQ(messageOf([&] { emptyWriter.findMean<float>(py.file("empty.bin")); }), "The data set holds no records");
  EXPECT_EQ(vextest::run("ls '" + py.file("empty.bin") + "' 2>/dev/null"), "");
  EXPECT_EQ(messageOf([&] { writer.findMean<float>(py.file("no/such/dir/mean.bin")); }),
            "failed to open " + py.file("no/such/dir/mean.bin") + ": No such file or directory.");
  EXPECT_EQ(messageOf([&] { writer.findMean<float>(py.file("")); }),
            py.file("") + " is a directory, not a file");
}
