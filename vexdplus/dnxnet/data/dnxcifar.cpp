// CIFAR binary batch files.
#include "dnxnet/data/dnxcifar.h"

#include "dnxnet/dnxdatapath.h"
#include "inc/vexexcept.h"
#include "inc/vextext.h"

#include <algorithm>
#include <cstring>

namespace dnxnet {

namespace {
constexpr uint32_t CIFAR_SIDE = 32;
// Three planes of 32 x 32 bytes: 3 * 32 * 32 = 3072.
constexpr uint32_t IMAGE_BYTES = 3072;
// Records read at a time for their labels: about 768 KiB.
constexpr uint32_t LABEL_READ_RECORDS = 256;
}  // namespace

// Relies on the header's field order: labelBytes is set before recordSize, and recordSize and
// blklen before fileSize. For CIFAR-10 a record is 1 + 3072 = 3073 bytes, and a file of 10000
// records is 30,730,000 bytes. Five such files give a total of 50000.
DNXCifarData::DNXCifarData(bool cifar100, const std::string& name, uint32_t blknum, uint32_t blklen)
    : DNXRandomAccessData<unsigned char>(DNXFeaturesParam(CIFAR_SIDE, CIFAR_SIDE, 3)),
      cifar100(cifar100),
      labelBytes(cifar100 ? 2 : 1),
      recordSize(labelBytes + IMAGE_BYTES),
      blknum(blknum),
      blklen(blklen),
      fileSize(uint64_t(recordSize) * blklen),
      total(uint64_t(blknum) * blklen),
      namePattern(name),
      files(blknum),
      labels(blknum) {}

std::string DNXCifarData::fileName(uint32_t k) const {
  // A single file uses the pattern as it stands, even if it holds "%d".
  if (blknum <= 1) return namePattern;
  // The number is substituted as data: the pattern is never a format.
  std::string name = namePattern;
  // Only the first "%d" is replaced: "data_batch_%d.bin" with k = 3 gives "data_batch_3.bin". A
  // pattern without "%d" names the same file for every k.
  const size_t at = name.find("%d");
  if (at != std::string::npos) name.replace(at, 2, std::to_string(k));
  return name;
}

void DNXCifarData::open(const std::string& dir) {
  origin = joinDataPath(dir, fileName(1));
  for (uint32_t k = 1; k <= blknum; ++k) {
    inputs.push_back(joinDataPath(dir, fileName(k)));
    // File number k goes to slot k - 1. Its size is checked here, before its labels are read from
    // it.
    files[k - 1] = findImageData(dir, fileName(k));
    labels[k - 1] = findLabelData(*files[k - 1]);
  }
}

std::unique_ptr<vex::DataFile> DNXCifarData::findImageData(const std::string& dir, const std::string& name) const {
  const std::string path = joinDataPath(dir, name);
  auto file = std::make_unique<vex::DataFile>(path);
  // An empty file gets its own message, apart from a file of the wrong size.
  if (file->size == 0) vex::faultEmptyFile(path.c_str());
  if (file->size != fileSize)
    vex::fault("invalid size of cifar data file: %s: %llu bytes, not the %llu of %u records of %u bytes",
               vex::shownPath(path).c_str(), (unsigned long long)file->size, (unsigned long long)fileSize, blklen,
               recordSize);
  if (gVerbose) vex::printf("initialized file mapping for %s\n", vex::shownPath(name).c_str());
  return file;
}

std::unique_ptr<vex::HVector<unsigned>> DNXCifarData::findLabelData(const vex::DataFile& file) const {
  auto found = std::make_unique<vex::HVector<unsigned>>(blklen, vex::MEM_HOST);
  // The buffer holds at most 256 records: 256 * 3073 = 786,688 bytes for CIFAR-10. It is smaller
  // when a file has fewer records.
  std::vector<unsigned char> chunk(size_t(std::min(blklen, LABEL_READ_RECORDS)) * recordSize);
  // The label is the first byte of a record; CIFAR-100's fine label the second.
  const size_t at = cifar100 ? 1 : 0;
  // With blklen 10000, chunks start at 0, 256, ..., 9984, and the last chunk takes n = 16 records.
  for (uint32_t first = 0; first < blklen; first += LABEL_READ_RECORDS) {
    const uint32_t n = std::min(blklen - first, LABEL_READ_RECORDS);
    file.read(chunk.data(), size_t(n) * recordSize, uint64_t(first) * recordSize);
    for (uint32_t j = 0; j < n; ++j) found->data[first + j] = chunk[size_t(j) * recordSize + at];
  }
  return found;
}

unsigned DNXCifarData::fetchItem(unsigned char* dst, size_t index) const {
  if (index >= total) vex::fault("requested CIFAR data record id exceeds limit");
  // A flat index maps to a 0-based file and a record within it. With blklen 10000, index 23456 is
  // record 3456 of files[2].
  const size_t f = index / blklen;
  const size_t r = index % blklen;
  // The image starts right after the record's label bytes.
  files[f]->fetch(dst, IMAGE_BYTES, uint64_t(r) * recordSize + labelBytes);
  return labels[f]->data[r];
}

unsigned DNXCifarData::getDataItem(const vex::HVector<unsigned char>& dst, size_t index) const {
  checkRecord(dst, IMAGE_BYTES);
  const unsigned label = fetchItem(dst.data, index);
  // Only the file that served this record is checked for changes.
  files[index / blklen]->checkUnchanged();
  return label;
}

void DNXCifarData::getDataItems(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y,
                                const size_t* indexes) const {
  checkBlock(X, y, IMAGE_BYTES);
  for (size_t k = 0; k < y.length(); ++k) y.data[k] = fetchItem(X.data.data + k * IMAGE_BYTES, indexes[k]);
  // The labels were read at the open and the images since: all must come
  // from the files as they were then.
  for (const auto& file : files) file->checkUnchanged();
}

void DNXCifarData::checkRecords(uint64_t limit) {
  for (uint32_t f = 0; f < blknum; ++f)
    for (uint32_t r = 0; r < blklen; ++r) checkLabel(files[f]->path, r, labels[f]->data[r], limit);
  // The sequential read position is reset, so the next block starts at the first record.
  position = 0;
}

size_t DNXCifarData::getContagiousBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y) {
  if (position >= total) return 0;
  const size_t f = position / blklen;
  if (f >= blknum) return 0;
  const size_t r = position % blklen;
  // A block never crosses a file. At position 9990 with 32 requested and blklen 10000, n = 10.
  const size_t n = std::min<size_t>(y.length(), blklen - r);
  // The n records lie one after another: one read puts their images into
  // X's columns and passes over the label bytes between them.
  parts.clear();
  for (size_t j = 0; j < n; ++j) {
    // The read starts after the first record's label bytes. Between two images, the next record's
    // labels (one or two bytes) land in skipped. Nothing past the last image is read.
    if (j > 0) parts.push_back({skipped, labelBytes});
    parts.push_back({X.data.data + j * IMAGE_BYTES, IMAGE_BYTES});
  }
  files[f]->read(parts.data(), parts.size(), uint64_t(r) * recordSize + labelBytes);
  // The labels come from the copies read at the open, not from this read.
  std::memcpy(y.data, labels[f]->data + r, n * sizeof(unsigned));
  position += n;
  return n;
}

size_t DNXCifarData::getNextBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y) {
  checkBlock(X, y, IMAGE_BYTES);
  size_t filled = 0;
  // The loop joins the parts from consecutive files. At position 9990 with 32 requested, it takes
  // 10 records, then 22 from the next file.
  while (filled < y.length()) {
    const size_t left = y.length() - filled;
    // Views of the columns and labels still to fill, so each part is written after the previous
    // one.
    const vex::HostMatrix<unsigned char> Xpart(X.data.data + filled * IMAGE_BYTES, IMAGE_BYTES, left);
    const vex::HVector<unsigned> ypart(y.data + filled, left, vex::MEM_HOST);
    const size_t n = getContagiousBlock(Xpart, ypart);
    // At the end of the data the block comes back short, with filled less than y.length().
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

}  // namespace dnxnet
