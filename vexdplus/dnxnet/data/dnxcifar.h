// One part of CIFAR-10 or CIFAR-100 data: files of fixed-size records (label
// bytes, then 3072 image bytes: red, green, blue planes of 32 x 32). The
// labels are read at the open; the images only when a batch or a record is
// asked for, straight from the files (a file that changes meanwhile faults,
// see vex::DataFile).
#pragma once

#include "dnxnet/data/dnxuserdata.h"
#include "inc/vexfile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dnxnet {

class DNXCifarData : public DNXRandomAccessData<unsigned char> {
public:
  bool cifar100;
  uint32_t labelBytes;  // before the image: 2 (coarse, fine) for CIFAR-100, 1 for CIFAR-10
  uint32_t recordSize;
  uint32_t blknum;    // files
  uint32_t blklen;    // records per file
  uint64_t fileSize;  // the exact size of every file
  uint64_t total;     // records of all files
  // The file name, or with several files a pattern whose "%d" stands for the
  // file number 1, 2, ...
  std::string namePattern;
  std::vector<std::unique_ptr<vex::DataFile>> files;
  std::vector<std::unique_ptr<vex::HVector<unsigned>>> labels;

  // Nothing is opened yet.
  DNXCifarData(bool cifar100, const std::string& name, uint32_t blknum, uint32_t blklen);

  // Opens every file of the data directory dir and reads its labels.
  void open(const std::string& dir);
  std::unique_ptr<vex::DataFile> findImageData(const std::string& dir, const std::string& name) const;
  std::unique_ptr<vex::HVector<unsigned>> findLabelData(const vex::DataFile& file) const;
  // The name of file k (1-based).
  std::string fileName(uint32_t k) const;

  size_t count() const override { return total; }
  unsigned getDataItem(const vex::HVector<unsigned char>& dst, size_t index) const override;
  // One read of each record, and one look at the files for changes after all.
  void getDataItems(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y,
                    const size_t* indexes) const override;
  // The files have the records' size: only the labels are read.
  void checkRecords(uint64_t labels) override;
  size_t getNextBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y) override;
  // The part of a request that lies in the file of the read position.
  size_t getContagiousBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y);

private:
  // Reads the image of record index into dst without the look for changes;
  // returns its label.
  unsigned fetchItem(unsigned char* dst, size_t index) const;
  // Where a block's bytes go: each image into its column, the label bytes
  // between two images into skipped.
  std::vector<struct iovec> parts;
  unsigned char skipped[2];
};

}  // namespace dnxnet
