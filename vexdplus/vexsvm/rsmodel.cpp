/*
 * Builds a trained SVM in one of two ways: the constructor checks saved arrays with
 * ModelArrays::fault and then wraps them, while the builders fill a model from a solver's alphas,
 * for a binary pair, one label, one side, several classes or regression. Each builder sets only
 * members that are still null, so members set earlier are kept. Each builder ends in
 * buildSupportVectors, which copies the chosen training rows (svRows) out of the data's user
 * matrix and then derives classStarts from classSizes in createCsrSV. The accessors throw when the
 * member they return has not been built.
 */
#include "vexsvm/rsmodel.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "vexsvm/rsmodelcheck.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vexsvm {

namespace {

// Index of the one-vs-one pair (i, j), i < j, of k labels in pair order.
inline unsigned long pairIndex(unsigned long i, unsigned long j, unsigned long k) {
  // Pairs are numbered (0,1), (0,2), …, (1,2), …. For example, k = 4, i = 1, j = 2 gives 4 - 3 + 2
  // = 3, which follows (0,1), (0,2) and (0,3).
  return i * k - (i + 1) * (i + 2) / 2 + j;
}

// Position of row in an ascending list of count rows that holds it.
unsigned long findRow(const unsigned long* list, unsigned long count, unsigned long row) {
  // lower_bound gives the row's place only if the list holds it. For a missing row it gives the
  // insertion point, so callers must pass a row from the list.
  return (unsigned long)(std::lower_bound(list, list + count, row) - list);
}

}  // namespace

template <typename T>
LabelVector<T>::LabelVector(const int* labels, unsigned long count) : count(count) {
  // With no labels, values stays null and nothing is allocated, but count still records the length
  // passed in.
  if (labels == nullptr || count == 0) return;
  storage = std::make_unique<T[]>(count);
  values = storage.get();
  for (unsigned long i = 0; i < count; ++i) values[i] = (T)labels[i];
}

// ---------------------------------------------------------------- arrays

template <typename T>
GenericModel<T>::GenericModel(const SvmContext<T>& ctx, T* svValues, int* colIdx, int* rowPtr, unsigned long features,
                              unsigned long totalSV, unsigned long nrClass, int* nSV, T* labelValues, T* rho, T* coefs,
                              T sigma, T* probA, T* probB, double2 xScale, double2 yScale, double2* xBounds,
                              double2 yBound)
    : sigma(sigma), scale(xScale, yScale, xBounds, yBound, features) {
  const bool regression = ctx.category == SVM_REGRESSION;
  const bool classification = ctx.category == SVM_CLASSIFICATION;
  if (rho == nullptr) throw vex::AppException("The SVM rho's are not yet defined.");
  if (coefs == nullptr && totalSV != 0) throw vex::AppException("The SVM coefficients are not yet defined.");
  if (classification) {
    // Prediction indexes rho, coefficients and class starts by these, so a
    // model that contradicts itself is refused here.
    if (nrClass < 2) throw vex::AppException("An SVM classification model needs at least 2 classes.");
    if (nSV == nullptr) throw vex::AppException("The SVM class sizes are not yet defined.");
    if (labelValues == nullptr) throw vex::AppException("SVM labels are not yet created.");
  }
  // The rules of a saved model: what would not read back would not predict
  // soundly either. Dense support vectors ignore the index arrays given.
  const int* columns = ctx.sparse ? colIdx : nullptr;
  const int* rows = ctx.sparse ? rowPtr : nullptr;
  const int* sizes = classification ? nSV : nullptr;
  const T* classLabels = classification ? labelValues : nullptr;
  const ModelArrays<T> arrays{ctx.gamma, ctx.coef0, svValues,    columns, rows,   features,    totalSV,
                              nrClass,   sizes,     classLabels, rho,     coefs,  sigma,       probA,
                              probB,     xScale,    yScale,      xBounds, yBound, ctx.category};
  const std::string fault = arrays.fault();
  // A non-empty fault string stops construction through vex::fault before any array is wrapped.
  if (!fault.empty()) vex::fault("Invalid SVM model: %s.", fault.c_str());
  vexlas::LasContext* las = ctx.sparse ? static_cast<vexlas::LasContext*>(ctx.sparseContext.get())
                                       : static_cast<vexlas::LasContext*>(ctx.blasContext.get());
  svMatrix.reset(vexmag::AbstractMatrix<T>::create(svValues, colIdx, rowPtr, features, totalSV, las));
  svBuffer = std::make_unique<HostVector<T>>(totalSV, vex::MEM_HOST);
  // k is the class count. Regression, and any non-classification model (which fault() holds to
  // nrClass == 2), gets one coefficient per support vector.
  const unsigned long k = regression ? 2 : nrClass;
  // A regression model has one rho. Otherwise there is one per class pair: for example, 4 classes
  // give 6.
  rhoValues = std::make_unique<HostVector<T>>(rho, regression ? 1 : nrClass * (nrClass - 1) / 2);
  coefficients = std::make_unique<HostVector<T>>(coefs, totalSV * (k - 1));
  if (classification) {
    labels = std::make_unique<HostVector<T>>(labelValues, nrClass);
    classSizes = std::make_unique<vex::IndexList<unsigned long>>(nrClass, vex::MEM_HOST);
    // fault() has already refused negative sizes, so each int widens to a count.
    for (unsigned long c = 0; c < nrClass; ++c) classSizes->data[c] = (unsigned long)(long)nSV[c];
    createCsrSV();
    // probA and probB come in pair order (i < j), the same order as pairIndex. A model needs both
    // arrays to predict probabilities.
    if (probA != nullptr && probB != nullptr) {
      unsigned long p = 0;
      for (unsigned long i = 0; i < nrClass; ++i) {
        for (unsigned long j = i + 1; j < nrClass; ++j, ++p) {
          sigmoids.add(SvmLabelPair<T>{labelValues[i], labelValues[j]}, SigmoidParam<T>{probA[p], probB[p]});
        }
      }
      probability = true;
    }
  } else if (!regression) {
    labels = std::make_unique<HostVector<T>>(2, vex::MEM_HOST);
    labels->set(0, 1);
    labels->set(1, -1);
    classSizes = std::make_unique<vex::IndexList<unsigned long>>(2, vex::MEM_HOST);
    classSizes->data[0] = 0;
    classSizes->data[1] = totalSV;
    createCsrSV();
  } else {
    // A regression model predicts probability only when it was saved with a non-zero sigma.
    probability = sigma != 0;
  }
}

template <typename T>
GenericModel<T>::~GenericModel() = default;

// ---------------------------------------------------------------- access

template <typename T>
const HostVector<T>& GenericModel<T>::rho() const {
  // Each accessor throws instead of returning a member that no constructor or builder has set.
  if (rhoValues == nullptr) throw vex::AppException("The SVM rho's are not yet defined.");
  return *rhoValues;
}

template <typename T>
const vex::IndexList<unsigned long>& GenericModel<T>::nrSV() const {
  if (classSizes == nullptr) throw vex::AppException("The SVM class sizes are not yet defined.");
  return *classSizes;
}

template <typename T>
const HostVector<T>& GenericModel<T>::labelSet() const {
  if (labels == nullptr) throw vex::AppException("SVM labels are not yet created.");
  return *labels;
}

template <typename T>
vexmag::AbstractMatrix<T>& GenericModel<T>::sv() const {
  if (svMatrix == nullptr) throw vex::AppException("The SVM vectors are not yet defined.");
  return *svMatrix;
}

template <typename T>
const HostVector<T>& GenericModel<T>::yalp() const {
  if (coefficients == nullptr) throw vex::AppException("The SVM coefficients are not yet defined.");
  return *coefficients;
}

template <typename T>
void GenericModel<T>::yalp(const vex::AbstractVector<T>& target) const {
  const HostVector<T>& c = yalp();
  // Copies from offset 0 to offset 0, one entry for every coefficient.
  target.copy(c, 0, 0, c.length());
}

template <typename T>
const vex::IndexList<unsigned long>& GenericModel<T>::starts() const {
  if (classStarts == nullptr) throw vex::AppException("SVM vector map is not yet defined.");
  return *classStarts;
}

template <typename T>
void GenericModel<T>::validateSupportVectors(unsigned long count, unsigned long rows) {
  // A model needs at least one support vector and no more support vectors than training rows.
  if (count == 0) throw vex::AppException("Unable to create support vectors.");
  if (count > rows) throw vex::AppException("Out of bound support vectors.");
}

// ---------------------------------------------------------------- builders

// The vectors are sized by the rows the passes take (non-zero alphas, NaN
// included), so they are filled exactly whatever the solver's count says.
template <typename T>
void GenericModel<T>::buildClassificationModel(HostVector<T>& alpha, HostVector<char2>& status, SvmSummary<T>& summary,
                                               SvmData<T>& data) {
  // A pair within a multiclass problem builds nothing here. Its alphas and rho are recorded into
  // the shared definition.
  if (auto* pair = dynamic_cast<MulticlassData<T>*>(&data)) {
    pair->definition->record(*pair, alpha, summary.rho);
    return;
  }
  const SvmLabelPair<T>& pair = data.labelPair();
  if (labels == nullptr) {
    labels = std::make_unique<HostVector<T>>(2, vex::MEM_HOST);
    labels->set(0, pair.first);
    labels->set(1, pair.second);
  }
  if (rhoValues == nullptr) rhoValues = std::make_unique<HostVector<T>>(1, summary.rho, vex::MEM_HOST);
  const unsigned long n = data.x().rows;
  unsigned long count = 0;
  for (unsigned long i = 0; i < n; ++i) count += alpha.get(i) != 0;
  if (count == 0 && n != 0) {
    // With no support vector, row 0 is kept, in class 0 if its binary label is positive and in
    // class 1 otherwise.
    keepFirstRow(data, 2, data.binaryLabel(0) > 0 ? 0 : 1);
    return;
  }
  validateSupportVectors(count, n);
  // If any of these three already exists, the model keeps what it has and no support vectors are
  // rebuilt.
  if (coefficients != nullptr || svRows != nullptr || classSizes != nullptr) return;
  coefficients = std::make_unique<HostVector<T>>(count, vex::MEM_HOST);
  svRows = std::make_unique<vex::IndexList<unsigned long>>(count, (unsigned long)0, vex::MEM_HOST);
  classSizes = std::make_unique<vex::IndexList<unsigned long>>(2, (unsigned long)0, vex::MEM_HOST);
  unsigned long next = 0;
  // Positive-side rows come first (class 0), then negative-side rows (class 1), and each
  // coefficient is alpha times its sign. For example, alphas [0.5, 0, 0.2] with status y [+1, -1,
  // -1] give coefficients [0.5, -0.2], svRows [0, 2] and classSizes [1, 1].
  for (int sign = 1; sign >= -1; sign -= 2) {
    unsigned long found = 0;
    for (unsigned long i = 0; i < n; ++i) {
      const T a = alpha.get(i);
      if (a != 0 && (status.get(i).y > 0) == (sign > 0)) {
        coefficients->set(next, sign > 0 ? a : -a);
        svRows->data[next] = i;
        ++next;
        ++found;
      }
    }
    classSizes->data[sign > 0 ? 0 : 1] = found;
  }
  buildSupportVectors(data);
}

template <typename T>
void GenericModel<T>::buildClassificationModel(T label, SvmData<T>& data) {
  if (labels == nullptr) {
    labels = std::make_unique<HostVector<T>>(2, vex::MEM_HOST);
    labels->set(0, label);
    labels->set(1, -label);
  }
  // With rho -1 and a zero coefficient, every decision value is 0 - (-1) = +1, which is the given
  // label. Row 0 stands as the only support vector.
  if (rhoValues == nullptr) rhoValues = std::make_unique<HostVector<T>>(1, T(-1), vex::MEM_HOST);
  if (coefficients == nullptr) coefficients = std::make_unique<HostVector<T>>(1, T(0), vex::MEM_HOST);
  if (svRows == nullptr) svRows = std::make_unique<vex::IndexList<unsigned long>>(1, (unsigned long)0, vex::MEM_HOST);
  if (classSizes == nullptr) {
    classSizes = std::make_unique<vex::IndexList<unsigned long>>(2, vex::MEM_HOST);
    classSizes->data[0] = 1;
    classSizes->data[1] = 0;
  }
  buildSupportVectors(data);
}

template <typename T>
void GenericModel<T>::buildOneSidedModel(bool positive, SvmData<T>& data) {
  const SvmLabelPair<T>& pair = data.labelPair();
  if (labels == nullptr) {
    labels = std::make_unique<HostVector<T>>(2, vex::MEM_HOST);
    labels->set(0, pair.first);
    labels->set(1, pair.second);
  }
  // A rho of -1 gives decision +1, for the first label; a rho of +1 gives -1, for the second.
  if (rhoValues == nullptr) rhoValues = std::make_unique<HostVector<T>>(1, T(positive ? -1 : 1), vex::MEM_HOST);
  if (coefficients == nullptr) coefficients = std::make_unique<HostVector<T>>(1, T(0), vex::MEM_HOST);
  if (svRows == nullptr) svRows = std::make_unique<vex::IndexList<unsigned long>>(1, (unsigned long)0, vex::MEM_HOST);
  if (classSizes == nullptr) {
    classSizes = std::make_unique<vex::IndexList<unsigned long>>(2, vex::MEM_HOST);
    classSizes->data[0] = positive ? 1 : 0;
    classSizes->data[1] = positive ? 0 : 1;
  }
  buildSupportVectors(data);
}

template <typename T>
void GenericModel<T>::buildClassificationModel(MulticlassDefinition<T>& definition) {
  SvmData<T>& data = *definition.data;
  SvmLabelClassifier<T>& classifier = definition.classifier;
  const std::set<T>& labelSet = classifier.labels;
  // Labels take their place in set order, which is ascending, the order that fault() requires of a
  // saved model with three or more classes.
  const unsigned long k = labelSet.size();
  const unsigned long P = definition.pairCount();
  // Each label's rows (ascending) and their count, by the label's place.
  std::vector<const unsigned long*> rows(k);
  std::vector<unsigned long> counts(k);
  {
    unsigned long c = 0;
    for (const T& l : labelSet) {
      rows[c] = classifier.seek(l);
      counts[c++] = classifier.counts[l];
    }
  }
  if (labels == nullptr) {
    labels = std::make_unique<HostVector<T>>(k, vex::MEM_HOST);
    unsigned long c = 0;
    for (const T& l : labelSet) labels->set(c++, l);
  }
  if (rhoValues == nullptr) {
    rhoValues = std::make_unique<HostVector<T>>(P, vex::MEM_HOST);
    for (unsigned long p = 0; p < P; ++p) rhoValues->set(p, definition.rhos[p]);
  }
  std::set<unsigned long> support;
  // Walks the pairs in pairIndex order: for k = 3, p = 0, 1, 2 visits (0,1), (0,2), (1,2). Each
  // pair's alphas hold a's rows first, then b's rows.
  for (unsigned long p = 0, a = 0, b = 1; p < P; ++p) {
    const T* alpha = definition.pairAlphas(p);
    for (unsigned long g = 0; g < counts[a]; ++g) {
      // The set drops rows that are support vectors in several pairs and keeps them ascending.
      if (alpha[g] != 0) support.insert(rows[a][g]);
    }
    for (unsigned long f = 0; f < counts[b]; ++f) {
      if (alpha[counts[a] + f] != 0) support.insert(rows[b][f]);
    }
    if (++b == k) b = ++a + 1;
  }
  const unsigned long nSV = support.size();
  if (nSV == 0 && data.x().rows != 0) {
    // Row 0's class is the place of its label in the ascending label set.
    keepFirstRow(data, k, (unsigned long)std::distance(labelSet.begin(), labelSet.find(data.y(0))));
    return;
  }
  validateSupportVectors(nSV, data.x().rows);
  if (coefficients != nullptr || svRows != nullptr || classSizes != nullptr) return;
  // Each support vector gets k - 1 coefficients, one for each other class.
  const unsigned long lead = k - 1;
  coefficients = std::make_unique<HostVector<T>>(nSV * lead, T(0), vex::MEM_HOST);
  svRows = std::make_unique<vex::IndexList<unsigned long>>(nSV, vex::MEM_HOST);
  classSizes = std::make_unique<vex::IndexList<unsigned long>>(k, (unsigned long)0, vex::MEM_HOST);
  unsigned long next = 0;
  // svRows is grouped by class in label order, and within each class the rows stay ascending
  // because the support set is sorted.
  for (unsigned long c = 0; c < k; ++c) {
    const T label = labels->get(c);
    for (unsigned long r : support) {
      if (data.y(r) != label) continue;
      ++classSizes->data[c];
      svRows->data[next] = r;
      T* row = coefficients->data + next * lead;
      // r's place among its label's rows, in every pair of that label.
      const unsigned long m = findRow(rows[c], counts[c], r);
      unsigned long slot = 0;
      // Slots follow the other classes in ascending order. For j > c, the coefficient is the alpha
      // at m in pair (c, j). For j < c, it is the negated alpha at counts[j] + m in pair (j, c),
      // since c's rows follow j's. For example, with k = 3 and c = 1, slot 0 comes from pair 0 and
      // slot 1 from pair 2.
      for (unsigned long j = 0; j < k; ++j) {
        if (j > c) row[slot++] = definition.pairAlphas(pairIndex(c, j, k))[m];
        if (j < c) row[slot++] = -definition.pairAlphas(pairIndex(j, c, k))[counts[j] + m];
      }
      ++next;
    }
  }
  buildSupportVectors(data);
}

template <typename T>
void GenericModel<T>::buildRegressionModel(HostVector<T>& alpha, HostVector<char2>& status, SvmSummary<T>& summary,
                                           SvmData<T>& data) {
  if (rhoValues == nullptr) rhoValues = std::make_unique<HostVector<T>>(1, summary.rho, vex::MEM_HOST);
  const unsigned long n = data.x().rows;
  unsigned long count = 0;
  for (unsigned long i = 0; i < n; ++i) count += alpha.get(i) != 0;
  // Every label within epsilon of one value (constant labels, one row): no
  // support vector.
  if (count == 0 && n != 0) {
    keepFirstRow(data, 0, 0);
    return;
  }
  validateSupportVectors(count, n);
  // Regression has no class sizes, so only these two members decide whether the model is already
  // built.
  if (coefficients != nullptr || svRows != nullptr) return;
  coefficients = std::make_unique<HostVector<T>>(count, vex::MEM_HOST);
  svRows = std::make_unique<vex::IndexList<unsigned long>>(count, vex::MEM_HOST);
  unsigned long next = 0;
  for (unsigned long i = 0; i < n; ++i) {
    const T a = alpha.get(i);
    if (a == 0) continue;
    // Each coefficient takes the sign of its row's status, the same sign rule as the binary
    // builder.
    coefficients->set(next, status.get(i).y > 0 ? a : -a);
    svRows->data[next++] = i;
  }
  buildSupportVectors(data);
}

// A solution without support vectors (every label within epsilon of one
// value in regression; every class weight 0, or a tolerance met before the
// first step, in classification) decides by -rho alone. Like a one-label
// model it keeps training row 0 with coefficient 0 (in class cls of k; k = 0
// for regression), so that it can be saved and read back.
template <typename T>
void GenericModel<T>::keepFirstRow(SvmData<T>& data, unsigned long k, unsigned long cls) {
  // If any of these members already exists, nothing changes.
  if (coefficients != nullptr || svRows != nullptr || classSizes != nullptr) return;
  // A multiclass model needs k - 1 zero coefficients. Binary (k = 2) and regression (k = 0) models
  // need one.
  coefficients = std::make_unique<HostVector<T>>(k > 2 ? k - 1 : 1, T(0), vex::MEM_HOST);
  svRows = std::make_unique<vex::IndexList<unsigned long>>(1, (unsigned long)0, vex::MEM_HOST);
  // Regression keeps classSizes null, so createCsrSV builds no classStarts for it.
  if (k != 0) {
    classSizes = std::make_unique<vex::IndexList<unsigned long>>(k, (unsigned long)0, vex::MEM_HOST);
    classSizes->data[cls] = 1;
  }
  buildSupportVectors(data);
}

template <typename T>
void GenericModel<T>::buildSupportVectors(SvmData<T>& data) {
  // svRows must already be set, because the matrix copies exactly those rows of the user data. An
  // existing matrix is kept.
  if (svMatrix == nullptr) svMatrix.reset(data.userX().create(*svRows));
  if (svBuffer == nullptr) svBuffer = std::make_unique<HostVector<T>>(svRows->length(), vex::MEM_HOST);
  createCsrSV();
}

template <typename T>
void GenericModel<T>::createCsrSV() {
  // classStarts are running sums of classSizes: sizes [2, 0, 3] give starts [0, 2, 2, 5]. The step
  // is skipped without class sizes or once starts exist.
  if (classStarts != nullptr || classSizes == nullptr) return;
  const unsigned long k = classSizes->length();
  classStarts = std::make_unique<vex::IndexList<unsigned long>>(k + 1, vex::MEM_HOST);
  classStarts->data[0] = 0;
  for (unsigned long c = 0; c < k; ++c) classStarts->data[c + 1] = classStarts->data[c] + classSizes->data[c];
}

// Only the double instantiations are compiled.
template class LabelVector<double>;
template class GenericModel<double>;

}  // namespace vexsvm
