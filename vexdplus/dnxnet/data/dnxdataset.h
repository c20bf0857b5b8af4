// Data sets: a kind of data in a directory, split into a training part and a
// test part, each a record source. Factories build them from a type name,
// from a type name with explicit file descriptions, or from a data-set
// description file.
#pragma once

#include "dnxnet/data/dnxcifar.h"
#include "dnxnet/data/dnxdb.h"
#include "dnxnet/data/dnxmnist.h"
#include "dnxnet/data/dnxuserdata.h"
#include "dnxnet/dnxnet_data.pb.h"

#include <memory>
#include <string>

namespace dnxnet {

template <typename T>
class DNXUserDataSet {
public:
  explicit DNXUserDataSet(const std::string& location) : dataLocation(location) {}
  DNXUserDataSet(const DNXUserDataSet&) = delete;
  DNXUserDataSet& operator=(const DNXUserDataSet&) = delete;
  virtual ~DNXUserDataSet() {}

  // Valid while the data set lives.
  virtual DNXUserData<T>& trainData() = 0;
  virtual DNXUserData<T>& testData() = 0;
  const std::string& location() const { return dataLocation; }

  // By type name "cifar10", "cifar100", "mnist" or "lmdb" (exact case); the
  // data base names train and test and the shape serve "lmdb" only.
  static std::unique_ptr<DNXUserDataSet<unsigned char>> createByPath(const std::string& type, const std::string& dir,
                                                                     const std::string& train, const std::string& test,
                                                                     const DNXFeaturesParam& features);
  // By type name with the files of each part described.
  static std::unique_ptr<DNXUserDataSet<unsigned char>> createByDataContent(const std::string& type,
                                                                            const std::string& dir,
                                                                            const dnxns::DataContent& train,
                                                                            const dnxns::DataContent& test,
                                                                            const DNXFeaturesParam& features);
  // From a data-set description file; a relative location counts from the
  // file's directory.
  static std::unique_ptr<DNXUserDataSet<unsigned char>> createByModel(const std::string& path);
  // The record shape of a type: fixed for the image formats, features for
  // lmdb; any other type faults as createByPath does.
  static DNXFeaturesParam prepare(const std::string& type, const DNXFeaturesParam& features);

private:
  std::string dataLocation;
};

class DNXMnistDataSet : public DNXUserDataSet<unsigned char> {
public:
  DNXMnistData trainSource;
  DNXMnistData testSource;

  explicit DNXMnistDataSet(const std::string& dir);
  DNXMnistDataSet(const std::string& dir, const dnxns::DataContent& train, const dnxns::DataContent& test);

  DNXUserData<unsigned char>& trainData() override { return trainSource; }
  DNXUserData<unsigned char>& testData() override { return testSource; }
};

class DNXCifarDataSet : public DNXUserDataSet<unsigned char> {
public:
  static constexpr const char* cifar10Train = "data_batch_%d.bin";
  static constexpr const char* cifar10Test = "test_batch.bin";
  static constexpr const char* cifar100Train = "train.bin";
  static constexpr const char* cifar100Test = "test.bin";
  DNXCifarData trainSource;
  DNXCifarData testSource;

  DNXCifarDataSet(const std::string& dir, bool cifar100);
  // Empty names and zero counts take the standard file set's.
  DNXCifarDataSet(const std::string& dir, bool cifar100, const dnxns::DataContent& train,
                  const dnxns::DataContent& test);

  DNXUserData<unsigned char>& trainData() override { return trainSource; }
  DNXUserData<unsigned char>& testData() override { return testSource; }
};

class DNXLmdbDataSet : public DNXUserDataSet<unsigned char> {
public:
  DNXLmdbData trainSource;
  DNXLmdbData testSource;

  DNXLmdbDataSet(const std::string& dir, const std::string& train, const std::string& test,
                 const DNXFeaturesParam& features);

  DNXUserData<unsigned char>& trainData() override { return trainSource; }
  DNXUserData<unsigned char>& testData() override { return testSource; }
};

// The factories exist for byte records only.
template <>
std::unique_ptr<DNXUserDataSet<unsigned char>> DNXUserDataSet<unsigned char>::createByPath(
    const std::string& type, const std::string& dir, const std::string& train, const std::string& test,
    const DNXFeaturesParam& features);
template <>
std::unique_ptr<DNXUserDataSet<unsigned char>> DNXUserDataSet<unsigned char>::createByDataContent(
    const std::string& type, const std::string& dir, const dnxns::DataContent& train, const dnxns::DataContent& test,
    const DNXFeaturesParam& features);
template <>
std::unique_ptr<DNXUserDataSet<unsigned char>> DNXUserDataSet<unsigned char>::createByModel(const std::string& path);

}  // namespace dnxnet
