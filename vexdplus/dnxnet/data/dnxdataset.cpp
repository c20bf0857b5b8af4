// Data sets and their factories.
#include "dnxnet/data/dnxdataset.h"

#include "dnxnet/dnxdatapath.h"
#include "dnxnet/vexschema.h"
#include "inc/vexexcept.h"

namespace dnxnet {

namespace {

const DNXFeaturesParam MNIST_SHAPE(28, 28, 1);
const DNXFeaturesParam CIFAR_SHAPE(32, 32, 3);

// The standard files of a CIFAR part: name, files, records per file.
struct CifarFiles {
  const char* name;
  uint32_t blknum;
  uint32_t blklen;
};

// Test parts are always one file of 10000 records. CIFAR-100 training is one file of 50000, and
// CIFAR-10 training is five numbered files of 10000.
CifarFiles standardFiles(bool cifar100, bool test) {
  if (test) return {cifar100 ? DNXCifarDataSet::cifar100Test : DNXCifarDataSet::cifar10Test, 1, 10000};
  if (cifar100) return {DNXCifarDataSet::cifar100Train, 1, 50000};
  return {DNXCifarDataSet::cifar10Train, 5, 10000};
}

DNXCifarData cifarPart(bool cifar100, bool test) {
  const CifarFiles files = standardFiles(cifar100, test);
  return DNXCifarData(cifar100, files.name, files.blknum, files.blklen);
}

DNXCifarData cifarPart(bool cifar100, bool test, const dnxns::DataContent& content) {
  const CifarFiles files = standardFiles(cifar100, test);
  // Each field falls back on its own. A content that gives only blknum 2 for CIFAR-10 training
  // yields "data_batch_%d.bin", 2 files of 10000 records.
  return DNXCifarData(cifar100, !content.data().empty() ? content.data() : files.name,
                      content.blknum() != 0 ? content.blknum() : files.blknum,
                      content.blklen() != 0 ? content.blklen() : files.blklen);
}

}  // namespace

DNXMnistDataSet::DNXMnistDataSet(const std::string& dir)
    : DNXUserDataSet<unsigned char>(dir), trainSource("", "", false), testSource("", "", true) {
  // The training part is opened before the test part, so a fault in the training files comes
  // first.
  trainSource.open(dir);
  testSource.open(dir);
}

DNXMnistDataSet::DNXMnistDataSet(const std::string& dir, const dnxns::DataContent& train,
                                 const dnxns::DataContent& test)
    : DNXUserDataSet<unsigned char>(dir),
      trainSource(train.data(), train.label(), false),
      testSource(test.data(), test.label(), true) {
  trainSource.open(dir);
  testSource.open(dir);
}

// cifarPart only builds each part; the files are opened and their labels read in the body, through
// open(dir).
DNXCifarDataSet::DNXCifarDataSet(const std::string& dir, bool cifar100)
    : DNXUserDataSet<unsigned char>(dir),
      trainSource(cifarPart(cifar100, false)),
      testSource(cifarPart(cifar100, true)) {
  trainSource.open(dir);
  testSource.open(dir);
}

DNXCifarDataSet::DNXCifarDataSet(const std::string& dir, bool cifar100, const dnxns::DataContent& train,
                                 const dnxns::DataContent& test)
    : DNXUserDataSet<unsigned char>(dir),
      trainSource(cifarPart(cifar100, false, train)),
      testSource(cifarPart(cifar100, true, test)) {
  trainSource.open(dir);
  testSource.open(dir);
}

// The data base names are taken relative to dir. The DNXLmdbData constructor opens each one, so
// this constructor has no body.
DNXLmdbDataSet::DNXLmdbDataSet(const std::string& dir, const std::string& train, const std::string& test,
                               const DNXFeaturesParam& features)
    : DNXUserDataSet<unsigned char>(dir),
      trainSource(joinDataPath(dir, train), features),
      testSource(joinDataPath(dir, test), features) {}

template <>
std::unique_ptr<DNXUserDataSet<unsigned char>> DNXUserDataSet<unsigned char>::createByPath(
    const std::string& type, const std::string& dir, const std::string& train, const std::string& test,
    const DNXFeaturesParam& features) {
  // Names must match exactly. train, test and features are passed on only for "lmdb"; the other
  // types use their standard files and shapes.
  if (type == "cifar10") return std::make_unique<DNXCifarDataSet>(dir, false);
  if (type == "cifar100") return std::make_unique<DNXCifarDataSet>(dir, true);
  if (type == "mnist") return std::make_unique<DNXMnistDataSet>(dir);
  if (type == "lmdb") return std::make_unique<DNXLmdbDataSet>(dir, train, test, features);
  vex::fault("Unsupported data type: '%s'", type.c_str());
}

template <>
std::unique_ptr<DNXUserDataSet<unsigned char>> DNXUserDataSet<unsigned char>::createByDataContent(
    const std::string& type, const std::string& dir, const dnxns::DataContent& train, const dnxns::DataContent& test,
    const DNXFeaturesParam& features) {
  if (type == "cifar10") return std::make_unique<DNXCifarDataSet>(dir, false, train, test);
  if (type == "cifar100") return std::make_unique<DNXCifarDataSet>(dir, true, train, test);
  if (type == "mnist") return std::make_unique<DNXMnistDataSet>(dir, train, test);
  // For lmdb only each content's data() name is used; its counts and labels are ignored.
  if (type == "lmdb") return std::make_unique<DNXLmdbDataSet>(dir, train.data(), test.data(), features);
  vex::fault("Unsupported data content: '%s'", type.c_str());
}

template <>
std::unique_ptr<DNXUserDataSet<unsigned char>> DNXUserDataSet<unsigned char>::createByModel(const std::string& path) {
  vex::Schema<dnxns::DataSource> schema;
  schema.readFile(path);
  const dnxns::DataSource& source = schema.message;
  std::string dir = source.location();
  const size_t slash = path.rfind('/');
  // A relative or empty location is joined to the description file's directory, slash included.
  // For example, "sets/c.def" with location "cifar" gives joinDataPath("sets/", "cifar"). A
  // location that starts with '/' is kept as given, and so is any location when path has no slash.
  if ((dir.empty() || dir[0] != '/') && slash != std::string::npos) dir = joinDataPath(path.substr(0, slash + 1), dir);
  switch (source.format()) {
    case dnxns::DataSource_DataFormat_LMDB: {
      // Only LMDB needs a shape in the description. The image formats fix their own.
      if (!source.features().has_shape()) vex::fault("Missing shape parameters in the data feature set");
      const dnxns::Size& shape = source.features().shape();
      // A channel count of 0 means one channel.
      const uint32_t channels = source.features().channels() != 0 ? source.features().channels() : 1;
      return std::make_unique<DNXLmdbDataSet>(dir, source.train().data(), source.test().data(),
                                              DNXFeaturesParam(shape.x(), shape.y(), channels));
    }
    case dnxns::DataSource_DataFormat_MNIST:
      return std::make_unique<DNXMnistDataSet>(dir, source.train(), source.test());
    case dnxns::DataSource_DataFormat_CIFAR10:
      return std::make_unique<DNXCifarDataSet>(dir, false, source.train(), source.test());
    case dnxns::DataSource_DataFormat_CIFAR100:
      return std::make_unique<DNXCifarDataSet>(dir, true, source.train(), source.test());
    default:
      vex::fault("Unsupported data type");
  }
}

template <typename T>
DNXFeaturesParam DNXUserDataSet<T>::prepare(const std::string& type, const DNXFeaturesParam& features) {
  // Gives the shape without opening any data. The type names are checked as createByPath checks
  // them.
  if (type == "cifar10" || type == "cifar100") return CIFAR_SHAPE;
  if (type == "mnist") return MNIST_SHAPE;
  if (type != "lmdb") vex::fault("Unsupported data type: '%s'", type.c_str());
  return features;
}

// prepare and the class's other templated members are defined in this file. These instantiations
// are the only ones other code can link to, and the factories exist for unsigned char alone.
template class DNXUserDataSet<unsigned char>;
template class DNXUserDataSet<float>;

}  // namespace dnxnet
