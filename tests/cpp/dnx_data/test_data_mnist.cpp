// MNIST idx files: the real Fashion-MNIST files against Python's gzip and
// struct, and small files written here for every failure.
#include "pyschema.h"
#include "testbind.h"
#include "testfiles.h"

#include "dnxnet/data/dnxmnist.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using dnxnet::DNXMnistData;
using vextest::messageOf;

namespace {

// Unpacked by scripts/setup.sh (scripts/fashion-mnist.sh).
const std::string FASHION = std::string(VEX_SOURCE_DIR) + "/data/fashion-mnist";

// Writes v big-endian, highest byte first, as idx headers store their numbers: word(2051) gives
// the bytes 00 00 08 03, which the messages below show as 0x00000803.
std::string word(uint32_t v) { return {char(v >> 24), char(v >> 16 & 255), char(v >> 8 & 255), char(v & 255)}; }

// The header's count, rows and cols are written separately from imageBytes, so a case can announce
// more or fewer images than follow. The pixel bytes follow the pattern i * 13 % 251, so a byte's
// value shows its offset.
std::string imagesFile(uint32_t count, uint32_t rows, uint32_t cols, size_t imageBytes, uint32_t magic = 2051) {
  std::string bytes = word(magic) + word(count) + word(rows) + word(cols);
  for (size_t i = 0; i < imageBytes; ++i) bytes += char(i * 13 % 251);
  return bytes;
}

// As with imagesFile, count is written as given, whatever the length of labels.
std::string labelsFile(uint32_t count, const std::string& labels, uint32_t magic = 2049) {
  return word(magic) + word(count) + labels;
}

// Gives the same lower-case hex text as Python's bytes.hex(), so lines printed by Python compare
// as strings.
std::string hexOf(const unsigned char* p, size_t n) { return vextest::hexOf(std::string(p, p + n)); }

}  // namespace

// Python reads the gzip files of the system's data set, while DNXMnistData reads the unpacked
// files under FASHION. Each part gives two lines: header numbers, pixel sum and label histogram,
// then the first and last image in hex with the first and last label.
TEST(Mnist, FashionFilesMatchPythonsReading) {
  struct stat st;
  // Asserting here turns a missing setup into one clear hint instead of a failure inside open.
  ASSERT_EQ(stat((FASHION + "/t10k-images-idx3-ubyte").c_str(), &st), 0)
      << FASHION << " is missing: run scripts/setup.sh";
  pyschema::Python py;
  const std::string out = py.run(R"(
import gzip, struct
base = '/usr/share/datasets/fashion-mnist/'
for part in ('train', 't10k'):
    images = gzip.open(base + part + '-images-idx3-ubyte.gz').read()
    labels = gzip.open(base + part + '-labels-idx1-ubyte.gz').read()
    magic, n, rows, cols = struct.unpack('>IIII', images[:16])
    lmagic, ln = struct.unpack('>II', labels[:8])
    pixels = images[16:16 + n * rows * cols]
    counts = [0] * 10
    for b in labels[8:8 + ln]:
        counts[b] += 1
    print(magic, n, rows, cols, lmagic, ln, sum(pixels), ' '.join(map(str, counts)))
    print(pixels[:784].hex(), pixels[-784:].hex(), labels[8], labels[-1])
)");
  std::istringstream expected(out);
  // false reads the train files and true the t10k files, in the same order as Python's loop over
  // 'train' and 't10k'.
  for (bool test : {false, true}) {
    DNXMnistData data("", "", test);
    data.open(FASHION);
    EXPECT_EQ(data.features.length, 784u);
    const unsigned char* pixels = data.X().data.data;
    const size_t n = data.count();
    // 60000 train images of 784 bytes can sum to 60000 * 784 * 255 = 11995200000, beyond 32 bits.
    unsigned long long sum = 0;
    for (size_t i = 0; i < n * 784; ++i) sum += pixels[i];
    std::vector<int> counts(10, 0);
    // at() throws on a label of 10 or more instead of counting outside the histogram.
    for (size_t j = 0; j < n; ++j) ++counts.at(data.y().data[j]);
    std::ostringstream ours;
    // The signatures are printed as constants because open refuses any other (see
    // BadFilesAreRefused), so a successful open stands for Python's magic values.
    ours << 2051 << ' ' << data.imageCount << ' ' << data.rows << ' ' << data.cols << ' ' << 2049 << ' ' << n << ' '
         << sum;
    for (int c : counts) ours << ' ' << c;
    std::string line;
    std::getline(expected, line);
    EXPECT_EQ(ours.str(), line);
    std::getline(expected, line);
    // The last image starts at (n - 1) * 784, matching Python's pixels[-784:].
    EXPECT_EQ(hexOf(pixels, 784) + " " + hexOf(pixels + (n - 1) * 784, 784) + " " + std::to_string(data.y().data[0]) +
                  " " + std::to_string(data.y().data[n - 1]),
              line);
  }
}

TEST(Mnist, NamesAndPaths) {
  // An empty name picks the default file of the train or test set. A non-empty name is used as
  // given.
  DNXMnistData train("", "", false), test("", "", true), named("a", "b", true);
  EXPECT_EQ(train.imagesFile, "train-images-idx3-ubyte");
  EXPECT_EQ(train.labelsFile, "train-labels-idx1-ubyte");
  EXPECT_EQ(test.imagesFile, "t10k-images-idx3-ubyte");
  EXPECT_EQ(test.labelsFile, "t10k-labels-idx1-ubyte");
  EXPECT_EQ(named.imagesFile, "a");
  EXPECT_EQ(named.labelsFile, "b");
  EXPECT_EQ(train.count(), 0u);

  vextest::TempDir dir;
  // The bytes after what the headers announce are ignored. The labels are 7 and 0xC8 = 200.
  vextest::writeFile(dir.file("i"), imagesFile(2, 28, 28, 2 * 784) + "trailing bytes");
  vextest::writeFile(dir.file("l"), labelsFile(2, std::string("\x07\xC8", 2)) + "more");
  // The directory is joined to the file names with or without a trailing slash.
  for (const std::string& d : {dir.path, dir.path + "/"}) {
    DNXMnistData data("i", "l", false);
    data.open(d);
    EXPECT_EQ(data.count(), 2u);
    EXPECT_EQ(data.y().data[0], 7u);
    EXPECT_EQ(data.y().data[1], 200u);  // no range test on labels
    // Byte 1 of image 1 is byte 785 of the pixel data, so it holds 785 * 13 % 251.
    EXPECT_EQ(data.X().data.data[784 + 1], static_cast<unsigned char>(785 * 13 % 251));
  }
  DNXMnistData missing("", "", false);
  // The message names the default images file joined to the directory, since that file is opened
  // first.
  EXPECT_EQ(messageOf([&] { missing.open(dir.path); }),
            "failed to open " + dir.file("train-images-idx3-ubyte") + ": No such file or directory.");
}

TEST(Mnist, BadFilesAreRefused) {
  vextest::TempDir dir;
  // Each case below spoils one of these two files of three records and keeps the other.
  const std::string good = imagesFile(3, 28, 28, 3 * 784);
  const std::string labels = labelsFile(3, "\x01\x02\x03");
  struct Case {
    std::string images, labels, message;
  };
  // Each file named with its size and the size its header announces.
  const auto trunc = [&](const char* name, size_t size, size_t need, const std::string& what) {
    return "Truncated MNIST file " + dir.file(name) + ": " + std::to_string(size) + " bytes, fewer than the " +
           std::to_string(need) + " of its header" + what;
  };
  const auto empty = [&](const char* name) {
    return "The data file '" + dir.file(name) + "' is empty: it holds no records";
  };
  const std::string dimensions = "Invalid MNIST image dimensions in " + dir.file("i") + ": ";
  // A wrong signature: the one found, the one expected, and what the file is
  // when the signature says so (the other file of the pair, a gzip stream).
  const auto signature = [&](const char* kind, const char* name, const char* found, const char* expected) {
    return std::string("Invalid MNIST ") + kind + " file signature. The file " + dir.file(name) + " starts with " +
           found + ", not " + expected;
  };
  // The first four bytes of a valid images file are replaced by a gzip stream's header, so only
  // the signature is wrong.
  const std::string gzipped = std::string("\x1f\x8b\x08\x08", 4) + imagesFile(3, 28, 28, 3 * 784).substr(4);
  const std::string only = " (rows x columns); the MNIST reader takes 28 x 28 images only";
  const Case cases[] = {
      {imagesFile(3, 28, 28, 3 * 784, 2049), labels,
       signature("images", "i", "0x00000801", "0x00000803") + ": it is an MNIST labels file"},
      {gzipped, labels,
       signature("images", "i", "0x1f8b0808", "0x00000803") + ": it is compressed with gzip; unpack it first"},
      {imagesFile(3, 28, 28, 3 * 784, 0x3c21444f), labels, signature("images", "i", "0x3c21444f", "0x00000803")},
      {imagesFile(3, 27, 28, 3 * 27 * 28), labels, dimensions + "27 x 28" + only},
      {imagesFile(3, 28, 16, 3 * 28 * 16), labels, dimensions + "28 x 16" + only},
      {imagesFile(3, 32, 32, 3 * 1024), labels, dimensions + "32 x 32" + only},
      // Named by the signature also when shorter than an images header.
      {labels, labels, signature("images", "i", "0x00000801", "0x00000803") + ": it is an MNIST labels file"},
      {gzipped.substr(0, 10), labels,
       signature("images", "i", "0x1f8b0808", "0x00000803") + ": it is compressed with gzip; unpack it first"},
      {good, labelsFile(3, "\x01\x02\x03", 2051),
       signature("labels", "l", "0x00000803", "0x00000801") + ": it is an MNIST images file"},
      {good, labelsFile(2, "\x01\x02"),
       "Mismatched MNIST image/label numbers. The images file " + dir.file("i") + " counts 3 images, the labels file " +
           dir.file("l") + " 2 labels"},
      // Files shorter than their headers announce, or than a header.
      {good.substr(0, good.size() - 1), labels,
       trunc("i", 16 + 3 * 784 - 1, 16 + 3 * 784, " and 3 images of 784 bytes")},
      {imagesFile(4000000000u, 28, 28, 784), labels,
       trunc("i", 16 + 784, 16 + 4000000000ull * 784, " and 4000000000 images of 784 bytes")},
      {good.substr(0, 10), labels, trunc("i", 10, 16, "")},
      {"", labels, empty("i")},
      {good, labels.substr(0, labels.size() - 1), trunc("l", 10, 11, " and 3 labels")},
      {good, labels.substr(0, 6), trunc("l", 6, 8, "")},
      {good, "", empty("l")},
  };
  // Both files are rewritten under the same names for every case, and a fresh reader opens them.
  for (const Case& c : cases) {
    vextest::writeFile(dir.file("i"), c.images);
    vextest::writeFile(dir.file("l"), c.labels);
    DNXMnistData data("i", "l", false);
    EXPECT_EQ(messageOf([&] { data.open(dir.path); }), c.message) << c.message;
  }
  // An images file as Fashion-MNIST publishes it, compressed.
  DNXMnistData packed("/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz", "l", false);
  // Only the end of the message is checked, from ", not" on, because its start names the path as
  // the reader resolved it.
  const std::string message = messageOf([&] { packed.open(dir.path); });
  EXPECT_NE(message.find(", not 0x00000803: it is compressed with gzip; unpack it first"), std::string::npos)
      << message;
  DNXMnistData noImages("", "l", false);
  // An empty constructor argument selects the default name, so only clearing the field afterwards
  // leaves no path.
  noImages.imagesFile.clear();
  EXPECT_EQ(messageOf([&] { noImages.open(dir.path); }), "Missing MNIST images file path");
  DNXMnistData noLabels("i", "", false);
  noLabels.labelsFile.clear();
  EXPECT_EQ(messageOf([&] { noLabels.open(dir.path); }), "Missing MNIST labels file path");
}

TEST(Mnist, LabelOutOfRangeNamesTheLabelsFile) {
  vextest::TempDir dir;
  vextest::writeFile(dir.file("i"), imagesFile(3, 28, 28, 3 * 784));
  vextest::writeFile(dir.file("l"), labelsFile(3, "\x01\x09\x02"));
  DNXMnistData data("i", "l", false);
  data.open(dir.path);
  // The labels are 1, 9 and 2: all are below 10 classes, but with 9 classes the second record's 9
  // is refused, and the message names the labels file, not the images file.
  data.checkRecords(10);
  EXPECT_EQ(messageOf([&] { data.checkRecords(9); }),
            "The label 9 of record 2 in the data set '" + dir.file("l") + "' is not below the model's 9 classes");
}
