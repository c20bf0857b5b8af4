// MNIST idx files.
#include "dnxnet/data/dnxmnist.h"

#include "dnxnet/dnxdatapath.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vextext.h"

#include <algorithm>
#include <vector>

namespace dnxnet {

namespace {

constexpr uint32_t MNIST_SIDE = 28;

uint32_t bigEndian(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The file must hold the bytes of what (the header and the size it
// announces); the message says both sizes.
void checkSize(const vex::DataFile& file, uint64_t bytes, const std::string& what) {
  if (file.size == 0) vex::faultEmptyFile(file.path.c_str());
  if (file.size < bytes)
    vex::fault("Truncated MNIST file %s: %llu bytes, fewer than the %llu of %s", vex::shownPath(file.path).c_str(),
               (unsigned long long)file.size, (unsigned long long)bytes, what.c_str());
}

// What a file that starts with word is, when that is known: the other file
// of the pair (otherMagic, what it holds), or a gzip stream, the form in
// which MNIST files are published.
std::string knownAs(uint32_t word, uint32_t otherMagic, const char* other) {
  if (word == otherMagic) return std::string(": it is an MNIST ") + other + " file";
  if (word >> 16 == 0x1f8b) return ": it is compressed with gzip; unpack it first";
  return "";
}

// Reads the header's words; a wrong signature faults with message, the
// signature found and the one expected, and what the file is when the
// signature found says so. The signature is tested before the header's
// length: a labels file (8 bytes of header) given as the images is named as
// such, whatever its length.
template <size_t N>
void readHeader(const vex::DataFile& file, uint32_t magic, const char* message, uint32_t (&words)[N],
                uint32_t otherMagic, const char* other) {
  unsigned char header[4 * N] = {};
  file.read(header, size_t(std::min<uint64_t>(sizeof header, file.size)), 0);
  for (size_t i = 0; i < N; ++i) words[i] = bigEndian(header + 4 * i);
  if (file.size >= 4 && words[0] != magic)
    vex::fault("%s The file %s starts with 0x%08x, not 0x%08x%s", message, vex::shownPath(file.path).c_str(), words[0],
               magic, knownAs(words[0], otherMagic, other).c_str());
  checkSize(file, 4 * N, "its header");
}

}  // namespace

DNXMnistData::DNXMnistData(const std::string& imagesName, const std::string& labelsName, bool test)
    : DNXMemoryData<unsigned char>(DNXFeaturesParam(MNIST_SIDE, MNIST_SIDE, 1)),
      imagesFile(!imagesName.empty() ? imagesName
                 : test              ? testImagesFile
                                     : trainImagesFile),
      labelsFile(!labelsName.empty() ? labelsName
                 : test              ? testLabelsFile
                                     : trainLabelsFile) {}

void DNXMnistData::open(const std::string& dir) {
  if (imagesFile.empty()) vex::fault("Missing MNIST images file path");
  if (labelsFile.empty()) vex::fault("Missing MNIST labels file path");
  loadImageData(dir);
  loadLabelData(dir);
}

void DNXMnistData::loadImageData(const std::string& dir) {
  uint32_t header[4];
  origin = joinDataPath(dir, imagesFile);
  inputs.push_back(origin);
  const vex::DataFile file(origin);
  readHeader(file, imagesMagic, "Invalid MNIST images file signature.", header, labelsMagic, "labels");
  imageCount = header[1];
  rows = header[2];
  cols = header[3];
  if (rows != MNIST_SIDE || cols != MNIST_SIDE)
    vex::fault(
        "Invalid MNIST image dimensions in %s: %u x %u (rows x columns); the MNIST reader takes 28 x 28 images "
        "only",
        vex::shownPath(origin).c_str(), rows, cols);
  imageSize = rows * cols;
  const uint64_t bytes = uint64_t(imageSize) * imageCount;
  checkSize(file, sizeof header + bytes,
            "its header and " + std::to_string(imageCount) + " images of " + std::to_string(imageSize) + " bytes");
  alloc(imageSize, imageCount);
  file.read(records.data.data, bytes, sizeof header);
}

void DNXMnistData::loadLabelData(const std::string& dir) {
  uint32_t header[2];
  labelsPath = joinDataPath(dir, labelsFile);
  inputs.push_back(labelsPath);
  const vex::DataFile file(labelsPath);
  readHeader(file, labelsMagic, "Invalid MNIST labels file signature.", header, imagesMagic, "images");
  if (header[1] != imageCount)
    vex::fault(
        "Mismatched MNIST image/label numbers. The images file %s counts %u images, the labels file %s "
        "%u labels",
        vex::shownPath(origin).c_str(), imageCount, vex::shownPath(labelsPath).c_str(), header[1]);
  checkSize(file, sizeof header + uint64_t(imageCount), "its header and " + std::to_string(imageCount) + " labels");
  std::vector<unsigned char> bytes(imageCount);
  file.read(bytes.data(), bytes.size(), sizeof header);
  for (uint32_t i = 0; i < imageCount; ++i) labels.data[i] = bytes[i];
}

}  // namespace dnxnet
