#include "VexSvmApp.h"

#include <cuda_runtime.h>
#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <vector>

#include "VexSvmChunks.h"
#include "VexSvmEngine.h"
#include "vexsvm/rsdense.h"
#include "vexsvm/rsenums.h"
#include "vexsvm/rspredictor.h"
#include "vexsvm/rsprocessor.h"
#include "vexsvm/rssolver.h"
#include "vexsvm/rssparse.h"
#include "inc/vexexcept.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

// Place named by the device-selection status messages.
#define VEX_SRC_VEXSVMAPP "vexsvm/VexSvmApp.cpp"

namespace vexsvm_main {

using vexsvm::HostVector;

template <typename T>
VexSvmMain<T>::VexSvmMain(vexsvm_opt::VexSvmOpt& options)
    : options(&options), resultA(2, T(0), vex::MEM_HOST), resultB(2, T(0), vex::MEM_HOST) {}

// The fold count is checked against the rows before the result vectors are
// sized by it: a huge count must be refused, not allocated.
template <typename T>
void VexSvmMain<T>::sizeResults(unsigned long rows) {
  const unsigned long folds = options->folds;
  if (folds <= 1) return;
  if (folds > rows) {
    vex::fault("The number of folds (%lu) must not exceed the number of rows (%lu).", folds, rows);
  }
  for (vexsvm::HostVector<T>* result : {&resultA, &resultB}) {
    result->alloc(folds + 1);
    result->setAll(T(0));
  }
}

template <typename T>
VexSvmMain<T>::~VexSvmMain() = default;

// A weight for a label the data do not have changes nothing: say so, in
// quiet mode too, since the user asked for something that had no effect.
template <typename T>
void VexSvmMain<T>::warnAbsentWeights() const {
  if (context->category != vexsvm::SVM_CLASSIFICATION) return;
  const unsigned long rows = matrix->rows;
  for (const auto& w : context->weights) {
    unsigned long i = 0;
    while (i < rows && data->y(i) != w.first) ++i;
    if (i == rows) vex::printf("Warning: class label %ld of option -w is not in the data.\n", (long)w.first);
  }
}

namespace {

// The device of option -G; one that does not exist is named with the
// devices there are.
void selectDevice(int device) {
  int count = 0;
  const cudaError_t status = cudaGetDeviceCount(&count);
  if (status != cudaSuccess) {
    vex::fault("No GPU device is available for option -G %d: %s.", device, cudaGetErrorString(status));
  }
  if (count <= 0) vex::fault("No GPU device is available for option -G %d.", device);
  if (device >= count) {
    if (count == 1) vex::fault("The GPU device %d of option -G does not exist: the only device is 0.", device);
    vex::fault("The GPU device %d of option -G does not exist: the devices are 0 to %d.", device, count - 1);
  }
  __vexSafeCall(cudaSetDevice(device), VEX_SRC_VEXSVMAPP, 179);
}

}  // namespace

template <typename T>
int VexSvmMain<T>::run() {
  const vexsvm_opt::VexSvmOpt& o = *options;
  vex::printf("%s %s\n", o.command.c_str(), vexsvm_opt::VERSION);
  vex::printf("\n");
  // Before the device: the usage needs none, whatever -G says.
  const char* usage = o.usage();
  if (usage != nullptr && (o.help || o.rejected)) {
    vex::printf("%s", usage);
    return o.help ? 0 : EXIT_FAILED;
  }
  // A malformed range is refused before any file is opened: of svm-scale's
  // "-y 0 1", the 1 would be taken for a file argument.
  readSpec(o.xscale);
  readSpec(o.yscale);
  selectDevice(o.device);
  if (gVerbose) {
    cudaDeviceProp prop;
    __vexSafeCall(cudaGetDeviceProperties(&prop, o.device), VEX_SRC_VEXSVMAPP, 182);
    vex::printf("%s GPU\n\n", prop.name);
  }
  std::srand(o.seed != 0 ? o.seed : (unsigned int)std::time(nullptr));

  bool complete = true;
  if (o.command == "vexsvm-test") {
    test();
  } else if (o.command == "vexsvm-train") {
    complete = train();
  } else if (o.command == "vexsvm-predict") {
    complete = predict();
  } else if (o.command == "vexsvm-scale") {
    complete = scale();
  }
  return complete ? 0 : EXIT_FAILED;
}

template <typename T>
void VexSvmMain<T>::createContext() {
  const vexsvm_opt::VexSvmOpt& o = *options;
  context = std::make_unique<vexsvm::SvmContext<T>>();
  context->C = o.C;
  context->eps = o.eps;
  context->epsilon = o.epsilon;
  context->nu = o.nu;
  context->coef0 = o.coef0;
  context->degree = o.degree;
  context->gamma = o.gamma;
  context->cacheSize = o.cacheSize;
  context->maxIterations = o.maxIterations;
  context->sparse = !o.dense;
  context->shrinking = o.shrinking;
  context->configure(o.svmType, o.kernelType);
  context->initialize(true);
  setWeights(*context, o.weights);
}

// One scan of the file, then the layout that holds its values in less
// memory (or the dense one -X asks for), which the second pass fills as it
// reads: dense rows from about two thirds of the values stored, where they
// take no more than compressed ones and their kernel rows are the faster.
template <typename T>
void VexSvmMain<T>::loadData(const std::string& path) {
  // The data set and its matrix go before the reader whose arrays they view.
  data.reset();
  matrix.reset();
  std::unique_ptr<vexsvm::SparseFileReader<T>> owned = scanDataFile<T>(path, options->indexBase);
  vexsvm::SparseFileReader<T>* reader = owned.get();
  dataReader = std::move(owned);
  const unsigned long features = reader->features, rows = reader->rows;
  if (fillScanned(*reader, options->dense)) {
    matrix = std::make_unique<vexmag::DenseMatrix<T>>(
        std::make_unique<HostVector<T>>(reader->values->data, reader->values->length()), features, rows,
        context->blasContext.get());
  } else {
    matrix = std::make_unique<vexmag::SparseMatrix<T>>(
        std::make_unique<HostVector<T>>(reader->values->data, reader->values->length()),
        std::make_unique<HostVector<int>>(reader->colIdx->data, reader->colIdx->length()),
        std::make_unique<HostVector<int>>(reader->rowPtr->data, reader->rowPtr->length()), features, rows,
        context->sparseContext.get());
  }
  data = std::make_unique<vexsvm::UserData<T>>(matrix.get(), reader->coefficients->data, rows);
}

// The support vectors in the layout that holds them in less memory (or
// the dense one -X asks for), as the data are read: the decision values are
// the same either way, and dense support vectors, whose products with a
// batch of samples run in panels, took half the time of compressed ones
// that store every value.
template <typename T>
void VexSvmMain<T>::loadModel(const std::string& path) {
  // The model goes before the reader whose arrays it was built from.
  model.reset();
  // Model files count features from 1 whatever the data files do, so that a
  // model predicts the same with any index base of its test data.
  auto owned = std::make_unique<vexsvm::SparseFileReader<T>>(path, 1);
  vexsvm::SparseFileReader<T>* sparse = owned.get();
  modelReader = std::move(owned);
  vexsvm::UserFileReader<T>* reader = modelReader.get();
  reader->kind = vexsvm::MODEL_FILE;
  reader->finiteOnly = true;
  reader->initScan();
  reader->checkScan();
  const bool dense = fillScanned(*sparse, options->dense);
  if (dense) sparse = nullptr;

  context = std::make_unique<vexsvm::SvmContext<T>>();
  context->C = 1;
  context->eps = 0.001;
  context->epsilon = 0.1;
  context->nu = 0.5;
  context->coef0 = reader->coef0;
  context->degree = reader->degree;
  context->gamma = reader->gamma;
  context->maxIterations = 0;
  context->cacheSize = 0;
  context->sparse = !dense;
  context->shrinking = false;
  configure(*context, reader->svmType, reader->kernelType);
  checkHeaderValues(*reader, *context);
  context->initialize(false);
  checkHeaderLines(*reader, context->category, context->kernelType);
  // The model reads one coefficient per support vector of these types: more
  // leading values per line would be taken for the next lines' coefficients.
  if (context->category != vexsvm::SVM_CLASSIFICATION && reader->nrClass != 2) {
    vex::fault("The model file %s: a one-class or regression model has NrClass 2, not %lu.",
               vex::shownPath(path).c_str(), reader->nrClass);
  }

  if (sparse != nullptr && sparse->colIdx == nullptr) {
    throw vex::RuntimeException("The SVM sparse columns are missing.");
  }
  if (sparse != nullptr && sparse->rowPtr == nullptr) throw vex::RuntimeException("The SVM sparse rows are missing.");
  if (reader->values == nullptr) throw vex::RuntimeException("The SVM vectors are absent.");
  if (reader->rho == nullptr) throw vex::RuntimeException("The SVM rho values are absent.");
  if (reader->coefficients == nullptr) throw vex::RuntimeException("The SVM coefficients are absent.");

  HostVector<double2>* bounds = readerBounds(*reader);
  model = std::make_unique<vexsvm::GenericModel<T>>(
      *context, reader->values->data, sparse != nullptr ? sparse->colIdx->data : nullptr,
      sparse != nullptr ? sparse->rowPtr->data : nullptr, reader->features, reader->rows, reader->nrClass,
      dataOrNull(optionalArray(reader->nrSV)), dataOrNull(optionalArray(reader->labels)), reader->rho->data,
      reader->coefficients->data, reader->sigma, dataOrNull(optionalArray(reader->probA)),
      dataOrNull(optionalArray(reader->probB)), reader->xscale, reader->yscale, dataOrNull(bounds), reader->ybound);
  // The model views one bound per support-vector feature; the scale of new
  // samples needs every bound the file gives.
  if (bounds->length() > reader->features) {
    model->scale.bounds = std::make_unique<HostVector<double2>>(bounds->data, bounds->length());
    model->scale.features = bounds->length();
  }
}

template <typename T>
void VexSvmMain<T>::initScaleFromOptions(vexsvm::SvmScale<T>& scale) {
  scale.xscale = readSpec(options->xscale);
  // Only regression scales its labels, but a malformed -y is refused always.
  const double2 yscale = readSpec(options->yscale);
  scale.yscale = context->category == vexsvm::SVM_REGRESSION ? yscale : make_double2(0, 0);
  scale.squaredErrorFactor = 1;
  initScale(scale, *data);
}

template <typename T>
bool VexSvmMain<T>::train() {
  const vexsvm_opt::VexSvmOpt& o = *options;
  if (o.file1.empty()) {
    vex::printf("%s", vexsvm_opt::TXT_HELP_TRAIN);
    return false;
  }
  std::string modelFile = o.file2;
  if (modelFile.empty()) {
    const size_t slash = o.file1.rfind('/');
    modelFile = (slash == std::string::npos ? o.file1 : o.file1.substr(slash + 1)) + ".model";
  }
  // Cross-validation writes no model. Otherwise the model file must not be
  // the data, and a place where it cannot be written is refused before
  // the training rather than after it. Model files count features from 1,
  // whatever -I says.
  vexsvm::UserFileWriter<T> writer(modelFile, 1);
  if (o.folds <= 1) {
    vex::refuseSameFile(modelFile, "model file", o.file1, "training data file");
    writer.open();
  }
  createContext();
  loadData(o.file1);
  sizeResults(matrix->rows);
  warnAbsentWeights();

  vexsvm::SvmScale<T> scale;
  initScaleFromOptions(scale);
  vexsvm::ScaledData<T> scaled(*data, scale, false);
  vexsvm::GenericProcessor<T> processor(*context);

  if (o.folds > 1) {
    HostVector<T> target(matrix->rows, T(0), vex::MEM_HOST);
    processor.crossvalidate(target, scaled, o.probability, o.folds);
    processor.evaluate(resultA, resultB, scale);
    vex::printf("\nResult of %lu-fold cross-validation:\n", o.folds);
    if (context->category == vexsvm::SVM_REGRESSION) {
      vex::printf("  Mean squared error = %g\n", resultA.get(0));
      vex::printf("  Squared correlation coefficient = %g\n", resultB.get(0));
      vex::printf("Mean squared errors of individual training:\n  ");
      for (unsigned long k = 1; k <= o.folds; ++k) vex::printf("%g ", resultA.get(k));
    } else {
      vex::printf("  Accuracy = %g%%\n", resultA.get(0));
      vex::printf("Individual training accuracy:\n  ");
      for (unsigned long k = 1; k <= o.folds; ++k) vex::printf("%g%% ", resultA.get(k));
    }
    vex::printf("\n");
    return true;
  }

  model = std::make_unique<vexsvm::GenericModel<T>>();
  assignScale(model->scale, scale);
  processor.train(*model, scaled, o.probability);
  saveModel(writer);
  if (gVerbose) vex::printf("Total nSV = %lu\n", model->sv().rows);
  return true;
}

namespace {

// Prediction lines read back exactly (predictions are compared with labels)
// and are written a line at a time, as the model writer writes: a formatted
// write per number took 5% of the instructions of predicting 150 classes
// with probabilities.
template <typename T>
void addValue(std::string& line, T value) {
  line += vexsvm::RealText(value).c_str();
  line += ' ';
}

// Writes each sample's line (its label, then its class probabilities) as
// soon as the coupling has decided it, after the line of labels: the
// probabilities of every sample, kept to the end, outweighed the model
// (400 classes: 2.6 MB for 800 samples).
template <typename T>
class ProbabilityLines : public vexsvm::BinaryProbabilityResolver<T> {
public:
  ProbabilityLines(vex::CFile& file, const HostVector<T>& labels, const vexsvm::SvmScale<T>& scale)
      : file(&file), scale(&scale) {
    line = "labels: ";
    for (unsigned long c = 0; c < labels.length(); ++c) addValue(line, labels.get(c));
    write();
  }
  void extractEstimates(const HostVector<T>& estimates, unsigned long, T label) override {
    addValue(line, scale->yscale.x != scale->yscale.y ? scale->unscaleLabel(label) : label);
    for (unsigned long c = 0; c < estimates.length(); ++c) addValue(line, estimates.get(c));
    write();
  }

private:
  vex::CFile* file;
  const vexsvm::SvmScale<T>* scale;
  std::string line;

  void write() {
    line += '\n';
    file->write(line.data(), line.size());
    line.clear();
  }
};

// Keeps the predictor from marking each chunk of a prediction in verbose
// mode: the prediction is marked once, as a whole.
class QuietChunks {
public:
  QuietChunks() : verbose(gVerbose) { gVerbose = false; }
  ~QuietChunks() { gVerbose = verbose; }
  QuietChunks(const QuietChunks&) = delete;
  QuietChunks& operator=(const QuietChunks&) = delete;

private:
  bool verbose;
};

}  // namespace

// The test data are read, scaled, predicted and written a chunk of rows at
// a time, in order: the memory follows the model and a chunk, not the file.
template <typename T>
bool VexSvmMain<T>::predict() {
  const vexsvm_opt::VexSvmOpt& o = *options;
  if (o.file1.empty() || o.file2.empty() || o.file3.empty()) {
    vex::printf("%s", vexsvm_opt::TXT_HELP_PREDICT);
    return false;
  }
  vex::refuseSameFile(o.file3, "output file", o.file1, "test data file");
  vex::refuseSameFile(o.file3, "output file", o.file2, "model file");
  vex::CTextFile output(std::ios_base::out);
  output.open(o.file3.c_str(), false);
  loadModel(o.file2);
  if (o.probability) checkProbabilityLines(*modelReader, context->category);
  DataChunks<T> chunks(o.file1, o.indexBase, *context, o.dense);

  const vexsvm::SvmScale<T>& s = model->scale;
  const bool withProbabilities = o.probability && context->category == vexsvm::SVM_CLASSIFICATION;
  vexsvm::GenericProcessor<T> processor(*context);
  processor.initialize(o.probability);
  processor.validateModel(o.probability, *model);
  vexsvm::GenericPredictor<T> predictor(*context, *model);
  std::unique_ptr<ProbabilityLines<T>> lines;
  if (withProbabilities) {
    lines = std::make_unique<ProbabilityLines<T>>(output, model->labelSet(), s);
    predictor.handlers.push_back(lines.get());
  } else if (context->category != vexsvm::SVM_REGRESSION) {
    predictor.handlers.push_back(&processor.voteResolver);
  }

  // A scaled row may store every feature (its zeros scale too).
  const bool scaledX = s.xscale.x != s.xscale.y;
  const unsigned long width = scaledX ? vexsvm::scaledFeatures(chunks.features(), s.xbound().length()) : 0;
  ChunkEvaluation<T> evaluation(context->category == vexsvm::SVM_REGRESSION);
  std::vector<bool> named;
  unsigned long n = 0;
  std::string line;
  {
    QuietChunks quiet;
    chunks.forEach(
        width,
        [&](vexsvm::UserData<T>& part) {
          const unsigned long rows = part.x().rows;
          vexsvm::ScaledData<T> scaled(part, s, false);
          HostVector<T> predictions(rows, T(0), vex::MEM_HOST);
          predictor.predict(predictions, scaled.x());
          evaluation.add(predictions, scaled);
          n += rows;
          if (withProbabilities) return;
          for (unsigned long i = 0; i < rows; ++i) {
            const T p = predictions.get(i);
            line.clear();
            addValue(line, s.yscale.x != s.yscale.y ? s.unscaleLabel(p) : p);
            line += '\n';
            output.write(line.data(), line.size());
          }
        },
        scaledX ? &named : nullptr);
  }
  warnUnbounded(s, named, o.file1, "model file", o.file2, o.indexBase, ", as the training data never held it");
  if (gVerbose) vex::print(std::string(n != 0 ? predictor.functions : 0, '.') + "\n");
  output.commit();
  // Only once the predictions are in place: a script that reads the
  // figures must not take them for a success when the writing failed.
  resultA.set(0, evaluation.a() * s.squaredErrorFactor);
  resultB.set(0, evaluation.b());
  printEvaluation();
  return true;
}

// The bounds (unless restored) are measured as the file is scanned; then
// the rows are read, scaled and written a chunk at a time, in order.
template <typename T>
bool VexSvmMain<T>::scale() {
  const vexsvm_opt::VexSvmOpt& o = *options;
  if (o.file1.empty() || o.file3.empty()) {
    vex::printf("%s", vexsvm_opt::TXT_HELP_SCALE);
    return false;
  }
  // A save file that is the restore file is left as it is. No other output
  // may replace an input or the other output.
  const bool restores = !o.restoreFile.empty();
  const bool saves = !o.saveFile.empty() && !(restores && vex::sameFile(o.saveFile, o.restoreFile));
  vex::refuseSameFile(o.file3, "output file", o.file1, "input file");
  if (restores) vex::refuseSameFile(o.file3, "output file", o.restoreFile, "restore file (-r)");
  if (saves) {
    vex::refuseSameFile(o.saveFile, "save file (-s)", o.file1, "input file");
    vex::refuseSameFile(o.saveFile, "save file (-s)", o.file3, "output file");
  }
  vexsvm::UserFileWriter<T> writer(o.file3, o.indexBase);
  writer.open();
  vex::CTextFile saved(std::ios_base::out);
  if (saves) saved.open(o.saveFile.c_str(), false);
  vexsvm::SvmScale<T> scale;
  scale.xscale = readSpec(o.xscale);
  const double2 yscale = readSpec(o.yscale);
  scale.yscale = yscale;
  scale.squaredErrorFactor = 1;
  // Labels that -y asks to scale by a range that the file does not state
  // are measured, as without -r.
  bool labelsFromData = true;
  if (restores) {
    readScale(scale, o.restoreFile);
    labelsFromData = scale.yscale.x == scale.yscale.y;
    if (labelsFromData) scale.yscale = yscale;
  }
  // The bounds that the data give are measured by the scan of their file.
  ScanBounds<T> bounds(!restores, labelsFromData);
  createContext();
  DataChunks<T> chunks(o.file1, o.indexBase, *context, false, !restores || labelsFromData ? &bounds : nullptr);
  if (restores && labelsFromData) {
    vexsvm::SvmScale<T> labels;
    labels.yscale = scale.yscale;
    bounds.store(labels, chunks.features());
    scale.ybound = labels.ybound;
    scale.squaredErrorFactor = labels.squaredErrorFactor;
  } else if (!restores) {
    bounds.store(scale, chunks.features());
  }
  leaveOutUnbounded(scale);

  const bool scaledX = scale.xscale.x != scale.xscale.y;
  const unsigned long width = scaledX ? vexsvm::scaledFeatures(chunks.features(), scale.xbound().length()) : 0;
  std::vector<bool> named;
  chunks.forEach(
      width,
      [&](vexsvm::UserData<T>& part) {
        vexsvm::ScaledData<T> scaled(part, scale, false);
        vexmag::AbstractMatrix<T>& x = scaled.x();
        writer.printData(x.ra(), x.features, x.rows, scaled.y().data, 2, x.ja(), x.csr());
      },
      restores ? &named : nullptr);
  if (restores) warnUnbounded(scale, named, o.file1, "scaling parameter file", o.restoreFile, o.indexBase, "");
  if (saves) writeScale(scale, saved);
  // Both outputs, or neither: the scaled data must not be replaced while
  // the scaling parameters that go with them are not.
  vex::commitOutputs({&writer.file, &saved});
  return true;
}

template <typename T>
void VexSvmMain<T>::test() {
  const vexsvm_opt::VexSvmOpt& o = *options;
  createContext();
  if (!o.file1.empty()) {
    loadData(o.file1);
  } else {
    const unsigned long features = o.testFeatures;
    const unsigned long samples = o.testSamples;
    matrix = std::make_unique<vexmag::DenseMatrix<T>>(std::make_unique<HostVector<T>>(options->x(), features * samples),
                                                      features, samples, context->blasContext.get());
    labelVector = std::make_unique<HostVector<T>>(options->y(), samples);
    data = std::make_unique<vexsvm::UserData<T>>(matrix.get(), labelVector->data, samples);
  }
  sizeResults(matrix->rows);
  warnAbsentWeights();

  // Scaled as vexsvm-train scales: the model is trained and predicts on
  // the scaled data, and its errors come back in label units.
  vexsvm::SvmScale<T> scale;
  initScaleFromOptions(scale);
  vexsvm::ScaledData<T> scaled(*data, scale, false);
  vexsvm::GenericProcessor<T> processor(*context);
  HostVector<T> predictions(matrix->rows, T(0), vex::MEM_HOST);
  HostVector<T> probabilities(vex::MEM_HOST);
  if (o.folds <= 1) {
    model = std::make_unique<vexsvm::GenericModel<T>>();
    assignScale(model->scale, scale);
    processor.train(*model, scaled, o.probability);
    processor.predict(predictions, scaled, *model, false, probabilities);
  } else {
    processor.crossvalidate(predictions, scaled, o.probability, o.folds);
  }
  processor.evaluate(resultA, resultB, scale);
}

template <typename T>
void VexSvmMain<T>::saveModel(vexsvm::UserFileWriter<T>& writer) {
  const vexsvm::GenericModel<T>& m = *model;
  vexmag::AbstractMatrix<T>& sv = m.sv();
  const T* coefficients = m.yalp().data;
  const T* rho = m.rho().data;

  unsigned long nrClass = 2;
  int* nrSV = nullptr;
  T* labels = nullptr;
  T* probA = nullptr;
  T* probB = nullptr;
  if (context->category == vexsvm::SVM_CLASSIFICATION) {
    const HostVector<T>& labelSet = m.labelSet();
    nrClass = labelSet.length();
    labels = labelSet.data;
    const vex::IndexList<unsigned long>& sizes = m.nrSV();
    classSizes = std::make_unique<HostVector<int>>(nrClass, vex::MEM_HOST);
    for (unsigned long c = 0; c < nrClass; ++c) classSizes->set(c, (int)sizes.data[c]);
    nrSV = classSizes->data;
    if (m.probability) {
      const unsigned long pairs = nrClass * (nrClass - 1) / 2;
      probabilityA = std::make_unique<HostVector<T>>(pairs, T(0), vex::MEM_HOST);
      probabilityB = std::make_unique<HostVector<T>>(pairs, T(0), vex::MEM_HOST);
      unsigned long p = 0;
      for (unsigned long i = 0; i < nrClass; ++i) {
        for (unsigned long j = i + 1; j < nrClass; ++j, ++p) {
          const vexsvm::SigmoidParam<T>* found = m.sigmoids.find(vexsvm::SvmLabelPair<T>{labels[i], labels[j]});
          if (found == nullptr) continue;
          probabilityA->set(p, found->A);
          probabilityB->set(p, found->B);
        }
      }
      probA = probabilityA->data;
      probB = probabilityB->data;
    }
  }

  // The writer reads one bound per support-vector feature: a shorter bounds
  // vector is padded with empty bounds.
  const vexsvm::SvmScale<T>& s = m.scale;
  const bool scaledX = s.xscale.x != s.xscale.y;
  HostVector<double2> bounds(scaledX ? sv.features : 0, vex::MEM_HOST);
  double2* xbound = nullptr;
  if (scaledX) {
    const HostVector<double2>& own = s.xbound();
    for (unsigned long j = 0; j < sv.features; ++j) {
      bounds.set(j, j < own.length() ? own.get(j) : make_double2(0, 0));
    }
    xbound = bounds.data;
  }

  writer.write(context->svmTypeName, context->kernelName, context->degree, context->gamma, context->coef0, sv, nrClass,
               nrSV, labels, const_cast<T*>(rho), const_cast<T*>(coefficients), m.sigma, probA, probB, s.xscale,
               s.yscale, xbound, s.ybound);
}

template <typename T>
void VexSvmMain<T>::printEvaluation() const {
  if (!gVerbose) return;
  if (context->category == vexsvm::SVM_REGRESSION) {
    vex::printf("Mean squared error = %g\n", resultA.get(0));
    vex::printf("Squared correlation coefficient = %g\n", resultB.get(0));
    if (options->probability) {
      vex::printf("\nProbability model of the test data with Laplace distribution:\n");
      vex::printf("  location parameter = predicted value\n");
      vex::printf("  scale paremeter = %g\n", model->sigma);
    }
  } else {
    vex::printf("Accuracy = %g%%\n", resultA.get(0));
  }
}

template class VexSvmMain<double>;

// The program reports every run of the SMO solver; quiet mode keeps only the
// runs that stopped short of convergence, which are warnings.
void reportSolve(bool converged, unsigned long iterations) {
  if (converged && !gVerbose) return;
  vex::print(std::string(converged ? "\nFinished" : "\nFailed to reach") + " optimization in " +
             std::to_string(iterations) + " iterations\n\n\n");
}

namespace {

// What each signal did before catchEndingSignals caught it.
struct sigaction gPrevious[NSIG];

// True for a fault of the program's own: the faulting instruction runs
// again when the handler returns, and faults again.
bool isFault(int signal, const siginfo_t* info) {
  const bool faultSignal = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
  return faultSignal && info != nullptr && info->si_code > 0 && info->si_code != SI_KERNEL;
}

// Ends the program as the signal would, without leaving the new file of an
// unfinished output behind (the target keeps what it held): the action the
// signal had before is restored and meets the signal again. A signal sent
// (kill, a timer, a terminal, a limit) is raised anew, delivered when this
// returns; a fault recurs when the faulting instruction runs again, with
// its own address.
void endOnSignal(int signal, siginfo_t* info, void*) {
  vex::removeStagedOutputs();
  ::sigaction(signal, &gPrevious[signal], nullptr);
  if (!isFault(signal, info)) ::raise(signal);
}

// Every signal whose default action ends the program: those of a terminal
// and of kill (HUP, INT, QUIT, TERM), console output into a closed pipe
// (PIPE), limits (XCPU, XFSZ), timers (ALRM, VTALRM, PROF), the user's and
// the batch schedulers' (USR1, USR2, which many send before they end a job),
// power and I/O notices (PWR, IO, STKFLT), the real-time signals, and the
// faults and aborts (ILL, TRAP, ABRT, BUS, FPE, SEGV, SYS).
std::vector<int> endingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                              SIGUSR1, SIGSEGV,   SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                              SIGXFSZ, SIGVTALRM, SIGPROF,   SIGIO,   SIGPWR,  SIGSYS};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

}  // namespace

// A signal whose default ends the program stops it where it is; no
// destructor runs then, so the outputs' new files are removed by the
// handler, which then lets the signal end the program as it would have
// (with a core where it makes one). A signal ignored at the start (nohup, a
// background job) stays ignored. SIGKILL cannot be caught: a
// ".<name>.XXXXXX" file may stay.
void catchEndingSignals() {
  for (int signal : endingSignals()) {
    struct sigaction& previous = gPrevious[signal];
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_sigaction = endOnSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace vexsvm_main

int main(int argc, char** argv) {
  vexsvm_main::catchEndingSignals();
  vexsvm::gSolveListener = vexsvm_main::reportSolve;
  char text[vex::MESSAGE_SIZE] = "Unknown error";
  try {
    // Before any file is opened: an output opened on a closed descriptor 1
    // would take the program's own text.
    vex::openStandardStreams();
    vexsvm_opt::VexSvmOpt options(argc, argv);
    vexsvm_main::VexSvmMain<double> app(options);
    return app.run();
  } catch (const std::exception& e) {
    std::snprintf(text, sizeof text, "%s", e.what());
    vex::toUserText(text);
  } catch (...) {
  }
  vex::appendLeftEntries(text, sizeof text);
  vex::printf("%s\n", text);
  return vexsvm_main::EXIT_FAILED;
}
