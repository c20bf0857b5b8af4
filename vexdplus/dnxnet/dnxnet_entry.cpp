// The eight deep-learning entry points: data-set conversion, the data mean
// and test samples, and model sizing, layer location, prediction,
// pretraining and training of a softmax classifier described in protobuf
// text format, with parameters exchanged in the binary parameter format.
#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "dnxnet/data/dnxdataset.h"
#include "dnxnet/data/dnxdbwriter.h"
#include "dnxnet/process/dnxclassifier.h"
#include "inc/vexdb.h"
#include "inc/vexentry.h"
#include "inc/vexfile.h"
#include "inc/vexfpmodes.h"
#include "inc/vexstructs.h"
#include "inc/vextext.h"

using namespace dnxnet;

namespace {

// Every deep-learning entry point runs its work with subnormal floats flushed
// to zero, in its kernels too (see vex::SubnormalsFlushed), and gives the
// caller back its own modes before it returns or reports a failure.
template <typename Body>
void dlEntry(Body&& body) {
  vex::entry([&] {
    vex::SubnormalsFlushed flushed;
    body();
  });
}

// Clears gVerbose on entry and on every way out of an entry that takes a log
// level, also when its arguments are refused; the entry sets it once they
// are valid.
struct VerboseScope {
  VerboseScope() { gVerbose = false; }
  ~VerboseScope() { gVerbose = false; }
};

void* present(void* p, const char* name) {
  if (p == nullptr) vex::fault("Invalid null %s parameter", name);
  return p;
}

DNXFeaturesParam shapeOf(const int* shape, const int* channels) {
  const unsigned x = unsigned(vex::positiveArg(shape, "shape.x"));
  const unsigned y = unsigned(vex::positiveArg(shape + 1, "shape.y"));
  return DNXFeaturesParam(x, y, unsigned(vex::positiveArg(channels, "channels")));
}

// Validation of a shape whose first word may be missing.
DNXFeaturesParam shapeArg(const int* shape, const int* channels) {
  if (shape == nullptr) vex::fault("Invalid positive integral %s parameter", "shape.x");
  return shapeOf(shape, channels);
}

// The parsed description, its context and the classifier built on them;
// destroyed classifier first.
struct Model {
  DNXProcessSchema<float> schema;
  std::unique_ptr<DNXContext<float>> ctx;
  std::unique_ptr<DNXSoftmaxClassifier<float>> classifier;

  Model(const char* text, unsigned long seed, unsigned start) {
    schema.readText(text);
    ctx = std::make_unique<DNXContext<float>>(seed);
    classifier = std::make_unique<DNXSoftmaxClassifier<float>>(*ctx, schema, start);
  }
  ~Model() { classifier.reset(); }

  // The storage length must match the caller's array.
  void checkStorage(int length, const char* message) const {
    const unsigned needed = classifier->paramLength();
    if (unsigned(length) != needed) vex::fault(message, needed, unsigned(length));
  }
  // The caller's values and optimizer states (after the four header words)
  // must be numbers: one NaN or infinity would spread through every score.
  void readParams(const float* params) {
    const unsigned length = classifier->paramLength();
    for (unsigned i = 4; i < length; ++i)
      if (!std::isfinite(params[i]))
        vex::fault("Invalid non-finite value %g at position %u of params", params[i], i + 1);
    std::string const bytes(reinterpret_cast<const char*>(params), sizeof(float) * classifier->paramLength());
    std::istringstream is(bytes);
    classifier->readParams(is);
  }
  void writeParams(float* params) {
    vex::ostreambuf<char> buffer(reinterpret_cast<char*>(params), sizeof(float) * classifier->paramLength());
    std::ostream os(&buffer);
    classifier->writeParams(os);
  }
};

std::unique_ptr<DNXUserDataSet<unsigned char>> openData(char** format, char** dir, char** train, char** test,
                                                        const DNXFeaturesParam& features) {
  return DNXUserDataSet<unsigned char>::createByPath(format[0], dir[0], train[0], test[0], features);
}

// Records of another size than the shape's would be read across record
// boundaries.
void checkRecordSize(const DNXFeaturesParam& records, const DNXFeaturesParam& features) {
  if (records.length != features.length)
    vex::fault("The record size %u of the data set differs from the shape's %u", records.length, features.length);
}

// A mean of another length than the shape's offsets every value.
void checkMeanLength(unsigned long length, const DNXFeaturesParam& features) {
  if (length != features.length)
    vex::fault("The mean data length %lu differs from the shape's %u", length, features.length);
}

// The shape a model of the format is sized for: the format's own for the
// image formats (the caller's must hold as many values, as training
// requires), the caller's for lmdb; an unknown format faults.
DNXFeaturesParam modelShape(char** format, const DNXFeaturesParam& features) {
  const DNXFeaturesParam records = DNXUserDataSet<unsigned char>::prepare(format[0], features);
  checkRecordSize(records, features);
  return records;
}

// Training (with top-n, costs and result) or pretraining.
template <bool TRAINING>
void trainModel(char** textModel, char** dataFormat, char** dataDir, int* shape, int* channels, char** trainName,
                char** testName, float* params, int* paramLength, float* mean, int* meanLength, int* iterBeg,
                int* iterLen, int* display, int* batchSize, float* learningRate, int* topN, float* costHistory,
                float* result, int* seed, int* logLevel) {
  VerboseScope verbose;
  const DNXFeaturesParam features = shapeArg(shape, channels);
  vex::positiveArg(paramLength, "param.length");
  const unsigned long meanCount = vex::positiveArg(meanLength, "mean.length");
  const unsigned start = unsigned(vex::nonNegativeArg(iterBeg, "iter.beg"));
  const unsigned iterations = unsigned(vex::positiveArg(iterLen, "iter.len"));
  const unsigned interval = unsigned(vex::nonNegativeArg(display, "display"));
  const unsigned batch = unsigned(vex::positiveArg(batchSize, "batch.size"));
  const unsigned verbosity = unsigned(vex::nonNegativeArg(logLevel, "log.level"));
  // A rate that is not a number would train to NaN (an infinite one is taken).
  if (learningRate == nullptr || !std::isfinite(*learningRate))
    vex::fault("Invalid finite real %s parameter", "learning.rate");
  gVerbose = verbosity != 0;
  Model model(textModel[0], (unsigned long)(unsigned)*seed, start);
  auto data = openData(dataFormat, dataDir, trainName, testName, features);
  checkRecordSize(data->trainData().features, features);
  checkRecordSize(data->testData().features, features);
  checkMeanLength(meanCount, features);
  DNXSoftmaxClassifier<float>& classifier = *model.classifier;
  classifier.init(data->trainData().features, 0);
  // Every record a run could draw, before its first step; pretraining reads
  // no labels and no test records.
  const uint64_t labels = TRAINING ? classifier.classes() : ANY_LABEL;
  data->trainData().checkRecords(labels);
  if (TRAINING) data->testData().checkRecords(labels);
  classifier.createParams(start == 0);
  model.checkStorage(*paramLength, "Incompatible model parameter storage lengths %u vs %u");
  classifier.setMeanData(vex::HVector<float>(mean, meanCount, vex::MEM_HOST));
  if (start != 0) model.readParams(params);
  classifier.setLearningRate(*learningRate);
  if (gVerbose) vex::printf("%s begins ...\n", TRAINING ? "training" : "pretraining");
  if constexpr (TRAINING) {
    const unsigned n = unsigned(vex::positiveArg(topN, "top.n"));
    classifier.train(data->trainData(), data->testData(), batch, iterations, verbosity, n, interval,
                     vex::HVector<float>(costHistory, iterations, vex::MEM_HOST));
    *result = classifier.test(data->testData(), batch, n, verbosity);
  } else {
    classifier.pretrain(data->trainData(), batch, iterations, interval, verbosity);
  }
  model.writeParams(params);
}

}  // namespace

extern "C" {

VEX_EXPORT void vexdlCreateLmdb(char** dataFormat, char** dataDir, int* shape, int* channels, char** trainName,
                                char** testName, char** trainDb, char** testDb, int* logLevel) {
  dlEntry([&] {
    VerboseScope verbose;
    DNXFeaturesParam const features = shapeArg(shape, channels);
    gVerbose = vex::nonNegativeArg(logLevel, "log.level") != 0;
    auto data = openData(dataFormat, dataDir, trainName, testName, features);
    checkRecordSize(data->trainData().features, features);
    checkRecordSize(data->testData().features, features);
    DNXUserData<unsigned char>* const sources[] = {&data->trainData(), &data->testData()};
    // Both data bases are written under hidden names and appear together
    // when both are complete: a failed or killed call leaves no data base
    // that looks like one (nor one that refuses the next call). Both paths
    // are tested before anything is written.
    vex::StagedDatabase train(trainDb[0]);
    vex::StagedDatabase test(testDb[0]);
    if (train.target == test.target)
      vex::fault("The training and test data bases need two paths: both are '%s'", train.target.c_str());
    vex::StagedDatabase* const staged[] = {&train, &test};
    uint32_t written[2];
    for (int k = 0; k < 2; ++k) written[k] = DNXDbWriter<unsigned char>(*sources[k], 128).write(*staged[k]);
    vex::commitDatabases(train, test);
    for (int k = 0; k < 2; ++k)
      if (gVerbose) vex::printf("Successfully written %u items in '%s'\n", written[k], staged[k]->name.c_str());
  });
}

VEX_EXPORT void vexdlTrainDataMean(char** dataFormat, char** dataDir, int* shape, int* channels, char** trainName,
                                   char** testName, char** meanFile, int* logLevel) {
  dlEntry([&] {
    VerboseScope verbose;
    DNXFeaturesParam const features = shapeArg(shape, channels);
    gVerbose = vex::nonNegativeArg(logLevel, "log.level") != 0;
    auto data = openData(dataFormat, dataDir, trainName, testName, features);
    checkRecordSize(data->trainData().features, features);
    for (DNXUserData<unsigned char>* part : {&data->trainData(), &data->testData()}) {
      for (const std::string& input : part->inputs)
        vex::refuseSameFile(meanFile[0], "mean file", input, "data set file");
    }
    DNXDbWriter<unsigned char> writer(data->trainData(), 128);
    writer.findMean<float>(meanFile[0]);
  });
}

// The caller's arrays are sized from its shape and interval: both must agree
// with the data set before anything is written into them.
VEX_EXPORT void vexdlTestDataSample(char** dataFormat, char** dataDir, int* shape, int* channels, char** trainName,
                                    char** testName, int* interval, unsigned char* data, int* labels, int* count) {
  dlEntry([&] {
    DNXFeaturesParam const features = shapeArg(shape, channels);
    if (interval == nullptr) vex::fault("Invalid positive integral %s parameter", "interval.lower");
    unsigned long const lower = vex::positiveArg(interval, "interval.lower");
    unsigned long const upper = vex::positiveArg(interval + 1, "interval.upper");
    if (upper < lower) vex::fault("Invalid interval [%lu, %lu] of test records", lower, upper);
    unsigned long const n = upper - lower + 1;
    auto set = openData(dataFormat, dataDir, trainName, testName, features);
    DNXUserData<unsigned char>& test = set->testData();
    checkRecordSize(test.features, features);
    // An empty set says so, as training says it (LMDB would deliver none).
    test.rewind(0);
    if (!test.hasMore()) test.faultEmpty();
    // A set that knows its size names it (the reader's own words would be
    // "Invalid rewind offset").
    auto* sized = dynamic_cast<DNXRandomAccessData<unsigned char>*>(&test);
    if (sized != nullptr && lower > sized->count())
      vex::fault("The interval [%lu, %lu] starts past the %lu records of the test set", lower, upper,
                 (unsigned long)sized->count());
    test.rewind(lower - 1);
    vex::HostMatrix<unsigned char> X(data, features.length, n);
    vex::HVector<unsigned> y(reinterpret_cast<unsigned*>(labels), n, vex::MEM_HOST);
    const size_t read = test.getNextBlock(X, y);
    // R's integers end at INT_MAX: a larger label would come back negative.
    for (size_t j = 0; j < read; ++j)
      if (y.data[j] > unsigned(INT_MAX))
        vex::fault("The label %u of record %lu in the data set '%s' exceeds the largest R integer %d", y.data[j],
                   lower + j, vex::shownPath(test.origin).c_str(), INT_MAX);
    *count = int(read);
  });
}

VEX_EXPORT void vexdlLayerWeights(char** layerName, char** textModel, char** dataFormat, int* shape, int* channels,
                                  int* layerInfo, int* layerOffset) {
  dlEntry([&] {
    DNXFeaturesParam const features = shapeArg(shape, channels);
    Model model(textModel[0], 0, 0);
    model.classifier->init(modelShape(dataFormat, features), 0);
    DNXParamInfo info;
    model.classifier->findParamInfo(layerName[0], info);
    layerInfo[0] = int(info.sizeX);
    layerInfo[1] = int(info.sizeY);
    layerInfo[2] = int(info.channels);
    layerInfo[3] = int(info.outputs);
    *layerOffset = int(info.offset);
  });
}

VEX_EXPORT void vexdlCreateModel(char** textModel, char** dataFormat, char** dataDir, int* shape, int* channels,
                                 int* paramLen, int* modelClasses, float* meanData, int* logLevel) {
  dlEntry([&] {
    VerboseScope verbose;
    present(textModel, "text.model");
    present(dataFormat, "data.format");
    present(dataDir, "data.dir");
    DNXFeaturesParam const features = shapeArg(shape, channels);
    present(paramLen, "param.len");
    present(modelClasses, "model.classes");
    present(meanData, "mean.data");
    gVerbose = vex::nonNegativeArg(logLevel, "log.level") != 0;
    Model model(textModel[0], 0, 0);
    model.classifier->init(modelShape(dataFormat, features), 0);
    *paramLen = int(model.classifier->paramLength());
    *modelClasses = int(model.classifier->classes());
    model.schema.readMeanData(vex::HVector<float>(meanData, features.length, vex::MEM_HOST), dataDir[0]);
  });
}

VEX_EXPORT void vexdlPredict(char** textModel, int* shape, int* channels, float* params, int* paramLength, float* mean,
                             int* meanLength, int* modelOutput, int* dataNum, unsigned char* data, float* output,
                             int* logLevel) {
  dlEntry([&] {
    VerboseScope verbose;  // off while the model is built
    DNXFeaturesParam const features = shapeArg(shape, channels);
    vex::positiveArg(paramLength, "param.length");
    unsigned long const meanCount = vex::positiveArg(meanLength, "mean.length");
    unsigned long const classes = vex::positiveArg(modelOutput, "model.output");
    unsigned long const n = vex::positiveArg(dataNum, "data.num");
    unsigned long const verbosity = vex::nonNegativeArg(logLevel, "log.level");
    Model model(textModel[0], 0, 0);
    DNXSoftmaxClassifier<float>& classifier = *model.classifier;
    classifier.init(features, 0);
    classifier.createParams(false);
    model.checkStorage(*paramLength, "Incompatible model parameter storage length %u vs %u");
    // output holds model.output scores per sample: it must be the class count.
    if (classes != classifier.classes())
      vex::fault("Incompatible model output size %u vs %lu", classifier.classes(), classes);
    checkMeanLength(meanCount, features);
    gVerbose = verbosity != 0;
    classifier.setMeanData(vex::HVector<float>(mean, meanCount, vex::MEM_HOST));
    model.readParams(params);
    classifier.predict(vex::HostMatrix<unsigned char>(data, features.length, n),
                       vex::HostMatrix<float>(output, classes, n), features);
    // Finite parameters and mean can still overflow on the way (a mean or
    // weights near the float maximum): such scores are no probabilities.
    for (unsigned long i = 0; i < classes * n; ++i)
      if (!std::isfinite(output[i]))
        vex::fault(
            "The class probabilities of sample %lu are not finite: a value in the network left the "
            "single-precision range",
            i / classes + 1);
  });
}

VEX_EXPORT void vexdlTrainModel(char** textModel, char** dataFormat, char** dataDir, int* shape, int* channels,
                                char** trainName, char** testName, float* params, int* paramLength, float* mean,
                                int* meanLength, int* iterBeg, int* iterLen, int* display, int* batchSize,
                                float* learningRate, int* topN, float* costHistory, float* result, int* seed,
                                int* logLevel) {
  dlEntry([&] {
    trainModel<true>(textModel, dataFormat, dataDir, shape, channels, trainName, testName, params, paramLength, mean,
                     meanLength, iterBeg, iterLen, display, batchSize, learningRate, topN, costHistory, result, seed,
                     logLevel);
  });
}

VEX_EXPORT void vexdlPretrainModel(char** textModel, char** dataFormat, char** dataDir, int* shape, int* channels,
                                   char** trainName, char** testName, float* params, int* paramLength, float* mean,
                                   int* meanLength, int* iterBeg, int* iterLen, int* display, int* batchSize,
                                   float* learningRate, int* seed, int* logLevel) {
  dlEntry([&] {
    trainModel<false>(textModel, dataFormat, dataDir, shape, channels, trainName, testName, params, paramLength, mean,
                      meanLength, iterBeg, iterLen, display, batchSize, learningRate, nullptr, nullptr, nullptr, seed,
                      logLevel);
  });
}

}  // extern "C"
