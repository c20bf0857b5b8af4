// One part (training or test) of MNIST-format data: an images file and a
// labels file in the idx format (big-endian header words), read whole into
// memory, one 28 x 28 byte record per image.
#pragma once

#include "dnxnet/data/dnxmemdata.h"

#include <cstdint>
#include <string>

namespace dnxnet {

class DNXMnistData : public DNXMemoryData<unsigned char> {
public:
  const char* trainImagesFile = "train-images-idx3-ubyte";
  const char* trainLabelsFile = "train-labels-idx1-ubyte";
  const char* testImagesFile = "t10k-images-idx3-ubyte";
  const char* testLabelsFile = "t10k-labels-idx1-ubyte";
  uint32_t imagesMagic = 2051;
  uint32_t labelsMagic = 2049;
  std::string imagesFile;
  std::string labelsFile;
  uint32_t imageCount = 0;
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t imageSize = 0;

  // Empty names select the default file names of the part. Nothing is read.
  DNXMnistData(const std::string& imagesName, const std::string& labelsName, bool test);

  // Reads both files of the data directory dir.
  void open(const std::string& dir);
  void loadImageData(const std::string& dir);
  void loadLabelData(const std::string& dir);

  size_t count() const override { return imageCount; }

protected:
  const std::string& labelOrigin() const override { return labelsPath; }

private:
  std::string labelsPath;  // the labels file's path once read
};

}  // namespace dnxnet
