// The SVM entry points of the shared library: training, prediction, model
// saving, the two passes of reading a data file, and feature scaling. R's
// arrays are wrapped in place; everything built here is destroyed before
// the call returns.
#include <R_ext/Random.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdata.h"
#include "vexsvm/rsfilereader.h"
#include "vexsvm/rsfilewriter.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rspredictor.h"
#include "vexsvm/rsprocessor.h"
#include "vexsvm/rsscale.h"
#include "inc/vexentry.h"
#include "inc/vexlas.h"

using namespace vexsvm;

namespace {

using Matrix = vexmag::AbstractMatrix<double>;

// A null pointer and a zero both read as false, so R may leave any optional logical argument out.
bool flag(const int* value) { return value != nullptr && *value != 0; }

// Every range and bound that arrives from R as two doubles goes through here to become one
// double2: the scale targets, the label bounds and the saved model's ranges.
double2 pair(const double* p) { return Numeric2Double2<double>(p).value; }

// A target range of scaling, lower bound first as the program's -x and -y
// take it (equal bounds: no scaling); a model of a reversed range is
// neither saved nor predicted with.
double2 targetRange(const double* p) {
  // For example, {-1, 1} passes and {1, -1} throws. Equal bounds such as {0, 0} pass, and callers
  // read them as "no scaling" through their x != y tests.
  const double2 range = pair(p);
  if (range.y < range.x) throw vex::AppException("The lower bound of the scale parameter exceeds its upper bound.");
  return range;
}

std::unique_ptr<Matrix> sampleMatrix(double* x, int* colIdx, int* rowPtr, unsigned long features, unsigned long rows,
                                     vexlas::LasContext* context) {
  // A null result becomes an exception. The unique_ptr then owns the matrix, so it is destroyed
  // when the entry point returns, even on failure.
  Matrix* m = Matrix::create(x, colIdx, rowPtr, features, rows, context);
  if (m == nullptr) throw vex::AppException("Unable to create the sample matrix.");
  return std::unique_ptr<Matrix>(m);
}

// A prediction context from the model's kernel parameters.
void predictionContext(SvmContext<double>& ctx, bool sparse, int* svmType, int* kernelType, int* degree, double* gamma,
                       double* coef0) {
  // Prediction and saving never solve, so the solver's parameters get fixed values here. Only the
  // kernel's degree, gamma and coef0 come from the model, and a null pointer among them becomes 0.
  ctx.C = 1;
  ctx.eps = 0.001;
  ctx.epsilon = 0.1;
  ctx.nu = 0.5;
  ctx.coef0 = coef0 ? *coef0 : 0;
  ctx.degree = degree ? (double)*degree : 0;
  ctx.gamma = gamma ? *gamma : 0;
  ctx.maxIterations = 0;
  ctx.cacheSize = 0;
  ctx.sparse = sparse;
  ctx.shrinking = false;
  // A missing type pointer is passed to configure as -1, the same way as in training.
  ctx.configure(svmType ? *svmType : -1, kernelType ? *kernelType : -1);
  // Training calls initialize(true) and this path calls initialize(false). Both predict and save
  // share this setup.
  ctx.initialize(false);
}

// R's integer NA (INT_MIN) is no label: a model holding it would answer it.
void refuseNaLabels(const int* labels, unsigned long count) {
  // The labels != nullptr test is inside the loop condition, so a null array passes unchecked.
  // Otherwise each of the count labels is tested against INT_MIN.
  for (unsigned long c = 0; labels != nullptr && c < count; ++c) {
    if (labels[c] == INT_MIN) throw vex::AppException("The SVM labels hold R's integer NA.");
  }
}

// dst must hold src.length() ints. Each index is narrowed from unsigned long to int.
void copyOut(int* dst, const vex::IndexList<unsigned long>& src) {
  for (unsigned long i = 0; i < src.length(); ++i) dst[i] = (int)src.data[i];
}

// Reads through get(), so a view's element access is honoured. dst must hold src.length() doubles.
void copyOut(double* dst, const HostVector<double>& src) {
  for (unsigned long i = 0; i < src.length(); ++i) dst[i] = src.get(i);
}

}  // namespace

extern "C" {

VEX_EXPORT void vexSvmTrain(double* x, double* y, int* features, int* rows, int* sparse, int* colIdx, int* rowPtr,
                            int* svmType, int* kernelType, int* degree, double* gamma, double* coef0, double* cost,
                            double* nu, int* weightLabels, double* weights, int* weightCount, double* tolerance,
                            double* epsilon, int* seed, int* maxIterations, int* cacheSize, int* shrinking, int* folds,
                            int* probability, int* totalSV, int* svIndex, int* nrClass, int* nSV, int* labels,
                            double* rho, double* coefs, double* sigma, double* probA, double* probB,
                            double* foldResults, double* resultA, double* resultB) {
  // R's generator state is fetched before the guarded body runs and written back after it. The
  // error held in text is raised only at the end, once PutRNGstate has run, so the pair stays
  // matched even when training fails.
  GetRNGstate();
  char text[vex::MESSAGE_SIZE];
  const bool ok = vex::runGuarded(
      [&] {
        // rows and features must be positive. The weight count, iteration limit, cache size and
        // fold count may be zero.
        const unsigned long nFeatures = vex::positiveArg(features, "features");
        const unsigned long nRows = vex::positiveArg(rows, "rows");
        const unsigned long nWeights = vex::nonNegativeArg(weightCount, "weightCount");
        const unsigned long iterations = vex::nonNegativeArg(maxIterations, "maxIterations");
        const unsigned long cache = vex::nonNegativeArg(cacheSize, "cacheSize");
        const unsigned long nFolds = vex::nonNegativeArg(folds, "folds");
        // x and y are always required. colIdx and rowPtr are required only when the sparse flag is
        // set.
        if (x == nullptr || y == nullptr || (flag(sparse) && (colIdx == nullptr || rowPtr == nullptr))) {
          throw vex::AppException("Missing sample data.");
        }
        // For example, 10 rows allow up to 10 folds and 11 are refused. A fold count of 0 skips
        // evaluation, and 1 evaluates on the training rows themselves.
        if (nFolds > nRows) throw vex::AppException("The number of folds must not exceed the number of rows.");
        // A null or zero seed falls back to the clock. The build handlers draw from this C library
        // generator, so a fixed nonzero seed repeats their draws.
        std::srand(seed && *seed != 0 ? (unsigned int)*seed : (unsigned int)std::time(nullptr));
        LabelVector<double> weightLabelCopy(weightLabels, nWeights);

        // Every null numeric pointer becomes 0 and every null type becomes -1. Validating those
        // values is left to configure and initialize.
        SvmContext<double> ctx;
        ctx.C = cost ? *cost : 0;
        ctx.eps = tolerance ? *tolerance : 0;
        ctx.epsilon = epsilon ? *epsilon : 0;
        ctx.nu = nu ? *nu : 0;
        ctx.coef0 = coef0 ? *coef0 : 0;
        ctx.degree = degree ? (double)*degree : 0;
        ctx.gamma = gamma ? *gamma : 0;
        ctx.maxIterations = iterations;
        ctx.cacheSize = cache;
        ctx.sparse = flag(sparse);
        ctx.shrinking = flag(shrinking);
        ctx.configure(svmType ? *svmType : -1, kernelType ? *kernelType : -1);
        ctx.initialize(true);
        // Class weights are added only when both the label copy and the weights exist, one weight
        // per label in the order given.
        if (weightLabelCopy.values != nullptr && weights != nullptr) {
          for (unsigned long i = 0; i < nWeights; ++i) ctx.addClassWeight(weightLabelCopy.values[i], weights[i]);
        }

        // Labels come back in an R integer array, where INT_MIN is NA. They
        // are read as doubles: R integers or a factor's codes passed as they
        // are arrive two to a double, as subnormal numbers or NaN (0 where
        // both are 0), from an array half as long as it is read, so the first
        // such label ends the reading.
        for (unsigned long i = 0; ctx.category == SVM_CLASSIFICATION && i < nRows; ++i) {
          // INT_MIN converts to a double exactly, so a label copied from R's NA compares equal
          // here.
          if (y[i] == (double)INT_MIN) {
            vex::fault("The label %.0f of row %lu is R's integer NA: classification labels must lie between %d and %d.",
                       y[i], i + 1, -INT_MAX, INT_MAX);
          }
          if (std::fpclassify(y[i]) == FP_SUBNORMAL) {
            vex::fault(
                "Only integer values are supported for classification. The label %s of row %lu is a subnormal "
                "number: the labels are read as doubles, and integer or factor labels read so become such "
                "numbers; pass as.double(y).",
                RealText(y[i]).c_str(), i + 1);
          }
          if (std::isnan(y[i])) {
            vex::fault(
                "Only integer values are supported for classification. The label of row %lu is NaN: the labels "
                "are read as doubles, and integer or factor labels read so can become NaN; pass as.double(y).",
                i + 1);
          }
        }
        // The matrix is built on the context's own active linear-algebra context. It wraps x,
        // colIdx and rowPtr in place, and is shared by training and cross-validation below.
        std::unique_ptr<Matrix> matrix = sampleMatrix(x, colIdx, rowPtr, nFeatures, nRows, ctx.activeContext);
        UserData<double> data(matrix.get(), y, nRows);
        GenericModel<double> model;
        GenericProcessor<double> processor(ctx);
        const bool withProbability = flag(probability);
        // Training fills the model. All of the outputs below are read from the model afterwards.
        processor.train(model, data, withProbability);

        // The caller must size svIndex for every support vector, and rho and coefs for as many
        // values as the model's rho and yalp hold. Nothing here checks their lengths.
        const unsigned long count = model.svRows->length();
        *totalSV = (int)count;
        copyOut(svIndex, *model.svRows);
        copyOut(rho, model.rho());
        copyOut(coefs, model.yalp());
        // Class counts, labels and probability parameters are written only for classification. The
        // labels follow the model's labelSet order.
        if (ctx.category == SVM_CLASSIFICATION) {
          const vex::IndexList<unsigned long>& sizes = model.nrSV();
          const HostVector<double>& labelSet = model.labelSet();
          const unsigned long k = sizes.length();
          *nrClass = (int)k;
          copyOut(nSV, sizes);
          for (unsigned long c = 0; c < k; ++c) labels[c] = (int)labelSet.get(c);
          if (withProbability) {
            unsigned long p = 0;
            // The pairs are walked as i < j in label order. For k = 3, p = 0 is (0,1), p = 1 is
            // (0,2) and p = 2 is (1,2). A pair with no sigmoid gets A = B = 0.
            for (unsigned long i = 0; i < k; ++i) {
              for (unsigned long j = i + 1; j < k; ++j, ++p) {
                const SigmoidParam<double>* found =
                    model.sigmoids.find(SvmLabelPair<double>{labelSet.get(i), labelSet.get(j)});
                probA[p] = found == nullptr ? 0 : found->A;
                probB[p] = found == nullptr ? 0 : found->B;
              }
            }
          }
        } else {
          *nrClass = 2;
        }
        *sigma = model.sigma;

        // Evaluation figures are written only when all three output arrays are present. Prediction
        // and cross-validation still run either way.
        const bool figures = foldResults != nullptr && resultA != nullptr && resultB != nullptr;
        // With one fold, the model predicts its own training rows and the evaluator's two figures
        // are reported. Fold 0 repeats the overall figure.
        if (nFolds == 1) {
          HostVector<double> out(nRows, vex::MEM_HOST);
          HostVector<double> none;
          processor.predict(out, data, model, withProbability, none);
          if (figures) {
            *resultA = processor.evaluation->evaluator->a();
            *resultB = processor.evaluation->evaluator->b();
            foldResults[0] = *resultA;
          }
        } else if (nFolds >= 2) {
          // Training set a label pair on a two-label data set; the folds
          // are cut from the data as given, as the program's are.
          UserData<double> given(matrix.get(), y, nRows);
          HostVector<double> target(nRows, 0.0, vex::MEM_HOST);
          processor.crossvalidate(target, given, withProbability, nFolds);
          // Slot 0 holds the overall figure and slots 1 to nFolds hold one figure per fold. With 5
          // folds, a holds 6 values and foldResults receives a[1] through a[5].
          HostVector<double> a(nFolds + 1, 0.0, vex::MEM_HOST), b(nFolds + 1, 0.0, vex::MEM_HOST);
          // A default-constructed scale is passed to the evaluation.
          SvmScale<double> unscaled;
          processor.evaluate(a, b, unscaled);
          if (figures) {
            *resultA = a.get(0);
            *resultB = b.get(0);
            for (unsigned long f = 0; f < nFolds; ++f) foldResults[f] = a.get(f + 1);
          }
        }
      },
      text, sizeof text);
  PutRNGstate();
  if (ok) return;
  vex::raiseHostError(text);
}

VEX_EXPORT void vexSvmPredict(double* x, int* features, int* rows, int* sparse, int* colIdx, int* rowPtr,
                              double* svValues, int* totalSV, int* svSparse, int* svColIdx, int* svRowPtr, int* nrClass,
                              int* nSV, int* labels, double* rho, double* coefs, int* hasProbability, double* sigma,
                              double* probA, double* probB, double* xScale, double* yScale, double* xBounds,
                              double* yBound, int* svmType, int* kernelType, int* degree, double* gamma, double* coef0,
                              int* decisionValues, int* probability, double* predictions, double* decisions,
                              double* probabilities) {
  vex::entry([&] {
    const unsigned long nFeatures = vex::positiveArg(features, "features");
    // Zero rows are allowed here, and the early return below then skips even the pointer checks.
    // totalSV and nrClass must still be positive.
    const unsigned long nRows = vex::nonNegativeArg(rows, "rows");
    const unsigned long nSVs = vex::positiveArg(totalSV, "totalSV");
    const unsigned long k = vex::positiveArg(nrClass, "nrClass");
    if (nRows == 0) return;  // nothing to predict
    if (x == nullptr || svValues == nullptr || predictions == nullptr) throw vex::AppException("Missing sample data.");
    if (flag(sparse) && (colIdx == nullptr || rowPtr == nullptr)) throw vex::AppException("Missing sample data.");
    if (flag(svSparse) && (svColIdx == nullptr || svRowPtr == nullptr)) throw vex::AppException("Missing sample data.");

    SvmContext<double> ctx;
    // The context's sparse flag follows the support vectors' layout (svSparse). The sample matrix
    // below takes its layout from sparse, on a linear-algebra context of its own.
    predictionContext(ctx, flag(svSparse), svmType, kernelType, degree, gamma, coef0);
    const bool withProbability = flag(probability);
    const bool modelProbability = flag(hasProbability);
    GenericProcessor<double> processor(ctx);
    // NA labels are refused only for classification, where they would be answered as predictions.
    if (ctx.category == SVM_CLASSIFICATION) refuseNaLabels(labels, k);
    LabelVector<double> labelCopy(labels, k);
    Numeric2Double2Vector<double> bounds(xBounds, nFeatures);
    // Probability parameters reach the model only when it claims them. Otherwise sigma is 0 and
    // probA and probB are null, whatever the caller passed.
    GenericModel<double> model(ctx, svValues, svColIdx, svRowPtr, nFeatures, nSVs, k, nSV, labelCopy.values, rho, coefs,
                               modelProbability && sigma ? *sigma : 0, modelProbability ? probA : nullptr,
                               modelProbability ? probB : nullptr, pair(xScale), pair(yScale), bounds.value.data,
                               pair(yBound));

    std::unique_ptr<vexlas::LasContext> las(vexlas::LasContext::create<double>(flag(sparse)));
    std::unique_ptr<Matrix> matrix = sampleMatrix(x, colIdx, rowPtr, nFeatures, nRows, las.get());
    HostVector<double> out(predictions, nRows);
    // One decision value per label pair and row. For example, k = 4 gives 6 values per row, so
    // decisions must hold nRows * 6. With k = 1 there are no pairs.
    const unsigned long pairs = k * (k - 1) / 2;
    // A null output array gives a view of length 0. The probability branch below tests that
    // length.
    HostVector<double> decisionView(decisions, decisions ? nRows * pairs : 0);
    HostVector<double> probabilityView(probabilities, probabilities ? nRows * k : 0);
    // Prediction needs no labels, so the samples carry zeros in their place.
    HostVector<double> zeros(nRows, 0.0, vex::MEM_HOST);
    UserData<double> samples(matrix.get(), zeros.data, nRows);
    // The samples are seen through the model's stored feature scaling, so the caller passes
    // unscaled x.
    ScaledData<double> scaled(samples, model.scale, true);

    // The processor is initialised for the requested mode before the model is checked against it.
    // Both steps happen before the predictor is made from the model.
    processor.initialize(withProbability);
    processor.validateModel(withProbability, model);
    GenericPredictor<double> predictor(ctx, model);
    // Regression takes no handlers. For other types, any decision extractor goes ahead of the
    // resolver in the handler list.
    if (ctx.category != SVM_REGRESSION) {
      if (flag(decisionValues) && decisions != nullptr) {
        predictor.handlers.push_back(processor.createExtractor(decisionView));
      }
      // Without probability, votes decide the label. With probability, an estimator writes
      // per-class probabilities when an array was given. Otherwise the pairwise resolver decides
      // the label alone.
      if (!withProbability) {
        predictor.handlers.push_back(&processor.voteResolver);
      } else if (probabilityView.length() != 0) {
        predictor.handlers.push_back(processor.createEstimator(probabilityView));
      } else {
        predictor.handlers.push_back(&processor.pairwiseResolver);
      }
    }
    predictor.predict(out, scaled.x());
    // Predictions are mapped back to the label range only when the model scaled labels, meaning
    // its y target bounds differ.
    if (model.scale.yscale.x != model.scale.yscale.y) {
      for (unsigned long i = 0; i < nRows; ++i) out.set(i, model.scale.unscaleLabel(out.get(i)));
    }
  });
}

VEX_EXPORT void vexSvmSave(double* svValues, int* features, int* totalSV, int* sparse, int* colIdx, int* rowPtr,
                           int* nrClass, int* nSV, int* labels, double* rho, double* coefs, int* hasProbability,
                           double* sigma, double* probA, double* probB, double* xScale, double* yScale, double* xBounds,
                           double* yBound, int* svmType, int* kernelType, int* degree, double* gamma, double* coef0,
                           char** path) {
  vex::entry([&] {
    const unsigned long nFeatures = vex::positiveArg(features, "features");
    // Unlike prediction, a model with zero support vectors may be saved.
    const unsigned long nSVs = vex::nonNegativeArg(totalSV, "totalSV");
    const unsigned long k = vex::positiveArg(nrClass, "nrClass");
    // Only the first string of path is used as the file name.
    if (path == nullptr || path[0] == nullptr) vex::fault("missing file path.");
    // A model without support vectors has no values or coefficients to point at.
    if (rho == nullptr || (nSVs != 0 && (svValues == nullptr || coefs == nullptr))) {
      throw vex::AppException("Missing model data.");
    }
    SvmContext<double> ctx;
    predictionContext(ctx, flag(sparse), svmType, kernelType, degree, gamma, coef0);
    const bool classification = ctx.category == SVM_CLASSIFICATION;
    // Classification needs at least two classes, and it needs both nSV and labels.
    if (classification && k < 2) throw vex::AppException("An SVM classification model needs at least 2 classes.");
    if (classification && (nSV == nullptr || labels == nullptr)) throw vex::AppException("Missing model data.");
    if (classification) refuseNaLabels(labels, k);
    // The writer keeps the lines the model's type uses (so vexsvm-predict reads it).
    const bool withProbability = flag(hasProbability);
    // Probability lines are written only when the model claims them. Otherwise sigma is 0 and the
    // probability arrays go in as null.
    const double sigmaValue = withProbability && sigma ? *sigma : 0;
    // Non-classification models pass no labels, so the label copy is built from a null array.
    LabelVector<double> labelCopy(classification ? labels : nullptr, k);
    Numeric2Double2Vector<double> bounds(xBounds, nFeatures);
    const std::string file(path[0]);
    UserFileWriter<double> writer(file, 1);
    // Index arrays go to the writer only for a sparse model, and support vector counts only for
    // classification.
    writer.write(ctx.svmTypeName, ctx.kernelName, ctx.degree, ctx.gamma, ctx.coef0, svValues,
                 flag(sparse) ? colIdx : nullptr, flag(sparse) ? rowPtr : nullptr, nFeatures, nSVs, k,
                 classification ? nSV : nullptr, labelCopy.values, rho, coefs, sigmaValue,
                 withProbability ? probA : nullptr, withProbability ? probB : nullptr, pair(xScale), pair(yScale),
                 bounds.value.data, pair(yBound));
  });
}

// This is the first pass of reading a file: a scan that reports the sizes R must allocate for the
// second pass, vexSvmLoadData.
VEX_EXPORT void vexSvmPreloadData(int* rows, int* features, int* nnz, int* sparse, char** path) {
  vex::entry([&] {
    if (path == nullptr || path[0] == nullptr) vex::fault("missing file path.");
    const std::string file(path[0]);
    std::unique_ptr<UserFileReader<double>> reader;
    // The reader type follows the sparse flag, so the file is scanned as sparse or as dense text.
    if (flag(sparse)) {
      reader.reset(new SparseFileReader<double>(file, 1));
    } else {
      reader.reset(new DenseFileReader<double>(file, 1));
    }
    // The file is read as a data file, and the scan must be started and checked before its counts
    // are read.
    reader->kind = DATA_FILE;
    reader->initScan();
    reader->checkScan();
    const unsigned long count = reader->nnz();
    // R's arrays are indexed by int: a data set beyond that cannot be returned.
    if (reader->rows > INT_MAX || reader->features > INT_MAX || count > INT_MAX ||
        (!flag(sparse) && reader->features > INT_MAX / reader->rows)) {
      throw vex::AppException("The data set is too large for R arrays.");
    }
    *rows = (int)reader->rows;
    *features = (int)reader->features;
    *nnz = (int)count;
  });
}

// This is the second pass: R passes back the sizes that vexSvmPreloadData reported, with arrays
// allocated to those sizes.
VEX_EXPORT void vexSvmLoadData(int* rows, int* features, int* nnz, double* x, double* y, int* colIdx, int* rowPtr,
                               int* sparse, char** path) {
  vex::entry([&] {
    const unsigned long nRows = vex::positiveArg(rows, "rows");
    const unsigned long nFeatures = vex::positiveArg(features, "features");
    if (path == nullptr || path[0] == nullptr) vex::fault("missing file path.");
    if (x == nullptr || y == nullptr) throw vex::AppException("Missing sample data.");
    const std::string file(path[0]);
    if (flag(sparse)) {
      // The non-zero count is read and checked only for a sparse file.
      const unsigned long count = vex::nonNegativeArg(nnz, "nnz");
      if (colIdx == nullptr || rowPtr == nullptr) throw vex::AppException("Missing sample data.");
      SparseFileReader<double> reader(file, 1);
      // The reader's sizes are set from the caller's counts rather than found by scanning again.
      // The arrays must therefore match the first pass's results.
      reader.features = nFeatures;
      reader.rows = nRows;
      reader.nnzCount = count;
      reader.read(x, colIdx, rowPtr, y);
    } else {
      DenseFileReader<double> reader(file, 1);
      reader.features = nFeatures;
      reader.rows = nRows;
      // A dense read has no index arrays, so null is passed for colIdx and rowPtr.
      reader.read(x, nullptr, nullptr, y);
    }
  });
}

VEX_EXPORT void vexSvmPrescaleData(int* features, int* rows, int* sparse, double* x, double* y, int* colIdx,
                                   int* rowPtr, int* scaledNnz, double* xScale, double* yScale, double* xBounds,
                                   double* yBound, double* errorFactor) {
  vex::entry([&] {
    const unsigned long nFeatures = vex::positiveArg(features, "features");
    const unsigned long nRows = vex::nonNegativeArg(rows, "rows");
    // The label bounds below start from row 0, so an empty set is refused.
    if (nRows == 0) throw vex::AppException("Unable to scale an empty data set.");
    if (x == nullptr || (flag(sparse) && (colIdx == nullptr || rowPtr == nullptr))) {
      throw vex::AppException("Missing sample data.");
    }
    std::unique_ptr<vexlas::LasContext> las(vexlas::LasContext::create<double>(flag(sparse)));
    std::unique_ptr<Matrix> matrix = sampleMatrix(x, colIdx, rowPtr, nFeatures, nRows, las.get());
    // Missing labels become zeros, so the label bounds still have values to read.
    HostVector<double> labels(nRows, 0.0, vex::MEM_HOST);
    if (y != nullptr) {
      for (unsigned long i = 0; i < nRows; ++i) labels.set(i, y[i]);
    }
    const double2 xs = targetRange(xScale), ys = targetRange(yScale);
    HostVector<double2> bounds(nFeatures, make_double2(0, 0), vex::MEM_HOST);
    // Feature bounds are measured only when the x target range is not degenerate. Otherwise every
    // bound stays (0, 0).
    if (xs.x != xs.y) matrix->measure(bounds);
    double2 yb = make_double2(0, 0);
    double factor = 1;
    if (ys.x != ys.y) {
      // The label bounds are the minimum and maximum over all rows. For example, labels 3, 7, 5
      // give yb = (3, 7), which feeds the squared error factor.
      yb = make_double2(labels.get(0), labels.get(0));
      for (unsigned long i = 1; i < nRows; ++i) {
        yb.x = std::min(yb.x, labels.get(i));
        yb.y = std::max(yb.y, labels.get(i));
      }
      factor = vexsvm::squaredErrorFactor(yb, ys);
    }
    // Each feature's bounds take two slots: feature j writes its lower bound at 2j and its upper
    // bound at 2j + 1.
    if (xBounds != nullptr) {
      for (unsigned long j = 0; j < nFeatures; ++j) {
        xBounds[2 * j] = bounds.get(j).x;
        xBounds[2 * j + 1] = bounds.get(j).y;
      }
    }
    if (yBound != nullptr) {
      yBound[0] = yb.x;
      yBound[1] = yb.y;
    }
    // preScale runs only when a scaled non-zero count is requested. Its count must fit in an int
    // for R.
    if (scaledNnz != nullptr) {
      const unsigned long count = matrix->preScale(xs, bounds);
      if (count > INT_MAX) throw vex::AppException("The data set is too large for R arrays.");
      *scaledNnz = (int)count;
    }
    // When labels are not scaled, the factor stays 1.
    if (errorFactor != nullptr) *errorFactor = factor;
  });
}

VEX_EXPORT void vexSvmScaleData(int* features, int* rows, int* sparse, double* x, double* y, int* colIdx, int* rowPtr,
                                double* scaledX, double* scaledY, int* scaledColIdx, int* scaledRowPtr, double* xScale,
                                double* yScale, double* xBounds, double* yBound) {
  vex::entry([&] {
    const unsigned long nFeatures = vex::positiveArg(features, "features");
    // Unlike prescaling, rows must be positive here.
    const unsigned long nRows = vex::positiveArg(rows, "rows");
    if (x == nullptr || scaledX == nullptr ||
        (flag(sparse) &&
         (colIdx == nullptr || rowPtr == nullptr || scaledColIdx == nullptr || scaledRowPtr == nullptr))) {
      throw vex::AppException("Missing sample data.");
    }
    std::unique_ptr<vexlas::LasContext> las(vexlas::LasContext::create<double>(flag(sparse)));
    std::unique_ptr<Matrix> matrix = sampleMatrix(x, colIdx, rowPtr, nFeatures, nRows, las.get());
    const double2 xs = targetRange(xScale), ys = targetRange(yScale);
    Numeric2Double2Vector<double> bounds(xBounds, nFeatures);
    // The feature bounds come from the caller, usually those that prescaling reported, and the
    // scaled matrix is written to the scaled arrays.
    matrix->applyScale(scaledX, scaledColIdx, scaledRowPtr, xs, bounds.value);
    if (y != nullptr && scaledY != nullptr) {
      // The labels are scaled only when both label arrays are given. With equal y target bounds
      // they are copied unchanged.
      SvmScale<double> scale(xs, ys, bounds.value.data, pair(yBound), nFeatures);
      const bool scaleLabels = scale.yscale.x != scale.yscale.y;
      for (unsigned long i = 0; i < nRows; ++i) scaledY[i] = scaleLabels ? scale.scaleLabel(y[i]) : y[i];
    }
  });
}

}  // extern "C"
