/*
 * Carries out the data sets' label-pair rules, the scaled copy, fold and pair subsets, and the
 * grouping of rows by label for one-vs-one training. A base set holds at most one label pair, and
 * it can be set only once. A filtered set uses its own pair when it has one, else asks its source
 * with the row mapped back through the index. MulticlassDefinition has its classifier sort the
 * rows by label, gives each pair a place (an alpha offset and a rho slot) before the pair's data
 * is built, and keeps the first solution recorded there.
 */
#include "vexsvm/rsdata.h"

#include <algorithm>

namespace vexsvm {

// ---------------------------------------------------------------- base

template <typename T>
SvmData<T>::~SvmData() {}

template <typename T>
int SvmData<T>::binaryLabel(unsigned long i) const {
  // labelPair throws when no pair is set, so asking for a binary label before setLabelPair fails.
  return y(i) == labelPair().first ? 1 : -1;
}

template <typename T>
bool SvmData<T>::isBinary() const {
  return pair != nullptr;
}

template <typename T>
const SvmLabelPair<T>& SvmData<T>::labelPair() const {
  if (pair == nullptr) throw vex::AppException("The label pair is not yet defined.");
  return *pair;
}

template <typename T>
void SvmData<T>::setLabelPair(const SvmLabelPair<T>& value) {
  // A second call throws even when it repeats the same pair.
  if (pair != nullptr) throw vex::AppException("The label pair has already been defined.");
  pair = std::make_unique<SvmLabelPair<T>>(value);
}

template <typename T>
void SvmData<T>::release() {
  x().release();
}

// ---------------------------------------------------------------- scaled

template <typename T>
ScaledData<T>::ScaledData(const SimpleData<T>& data, const SvmScale<T>& scale, bool zeroLabels)
    : scale(&scale), source(&data.x()) {
  const double2 range = scale.xscale;
  // When the x range is empty, no scaled copy is made and x() reads the source matrix itself.
  if (range.x != range.y) scaled.reset(source->create(range, scale.xbound()));
  const unsigned long n = source->rows;
  if (zeroLabels) {
    labels = std::make_unique<HostVector<T>>(n, T(0), vex::MEM_HOST);
  } else {
    labels = std::make_unique<HostVector<T>>(n, vex::MEM_HOST);
    // A y range with equal ends leaves the labels as copied.
    const bool scaleLabels = scale.yscale.x != scale.yscale.y;
    for (unsigned long i = 0; i < n; ++i) {
      const T y = data.y(i);
      labels->set(i, scaleLabels ? scale.scaleLabel(y) : y);
    }
  }
}

// ---------------------------------------------------------------- filtered

template <typename T>
FilteredData<T>::FilteredData(SvmData<T>& source, const vex::IndexList<unsigned long>& index)
    : subset(source.x().create(index)), source(&source), index(&index) {}

template <typename T>
int FilteredData<T>::binaryLabel(unsigned long i) const {
  // Row i of the fold is source row index->data[i], so the source's pair decides the sign.
  if (this->pair == nullptr) return source->binaryLabel(index->data[i]);
  return y(i) == this->pair->first ? 1 : -1;
}

template <typename T>
bool FilteredData<T>::isBinary() const {
  return this->pair != nullptr || source->isBinary();
}

template <typename T>
const SvmLabelPair<T>& FilteredData<T>::labelPair() const {
  if (this->pair != nullptr) return *this->pair;
  return source->labelPair();
}

// ---------------------------------------------------------------- multiclass

template <typename T>
MulticlassData<T>::MulticlassData(SvmData<T>& source, const SvmLabelPair<T>& pair, unsigned long* positive,
                                  unsigned long positiveCount, unsigned long* negative, unsigned long negativeCount,
                                  MulticlassDefinition<T>& definition, unsigned long index)
    : combined(positiveCount + negativeCount, vex::MEM_HOST),
      source(&source),
      positiveRows(positive, positiveCount, vex::MEM_HOST),
      negativeRows(negative, negativeCount, vex::MEM_HOST),
      positiveCount(positiveCount),
      negativeCount(negativeCount),
      definition(&definition),
      index(index) {
  this->setLabelPair(pair);
  std::copy(positive, positive + positiveCount, combined.data);
  std::copy(negative, negative + negativeCount, combined.data + positiveCount);
  // The positive rows come first, which is why y and binaryLabel only compare i with
  // positiveCount.
  subset.reset(source.x().create(combined));
}

template <typename T>
void MulticlassData<T>::release() {
  // After this, x() dereferences an empty pointer, so it must not be called until a new subset is
  // made.
  subset.reset();
}

// ---------------------------------------------------------------- grouping

template <typename T>
SvmLabelClassifier<T>::SvmLabelClassifier(const SvmData<T>& data) : data(&data) {
  const unsigned long n = data.x().rows;
  for (unsigned long i = 0; i < n; ++i) {
    const T label = data.y(i);
    ++counts[label];
    labels.insert(label);
  }
  // Starts are running totals in ascending label order. For example, labels 1, 2 and 5 with 3, 2
  // and 4 rows start at 0, 3 and 5.
  unsigned long total = 0;
  for (const T& label : labels) {
    starts[label] = total;
    total += counts[label];
  }
}

template <typename T>
unsigned long* SvmLabelClassifier<T>::seek(T label) {
  if (sortedRows == nullptr) {
    const unsigned long n = data->x().rows;
    sortedRows = std::make_unique<vex::IndexList<unsigned long>>(n, vex::MEM_HOST);
    // A copy of starts serves as write cursors, giving a stable counting sort in which rows stay
    // ascending within each label.
    std::map<T, unsigned long> position = starts;
    for (unsigned long i = 0; i < n; ++i) sortedRows->data[position[data->y(i)]++] = i;
  }
  return sortedRows->data + starts[label];
}

template <typename T>
MulticlassDefinition<T>::MulticlassDefinition(SvmData<T>& data) : data(&data), classifier(data) {
  // Every row takes part in k - 1 pairs.
  const unsigned long k = classifier.labels.size();
  // With fewer than three labels nothing is reserved and the vectors grow on demand.
  if (k < 3) return;
  // k labels give k(k-1)/2 pairs; for k = 4 that is 6 pairs and 3 alphas per row.
  rhos.reserve(k * (k - 1) / 2);
  offsets.reserve(k * (k - 1) / 2);
  alphas.reserve((k - 1) * data.x().rows);
}

template <typename T>
std::unique_ptr<MulticlassData<T>> MulticlassDefinition<T>::createData(const SvmLabelPair<T>& pair) {
  return dataOf(pair, place(pair));
}

template <typename T>
unsigned long MulticlassDefinition<T>::place(const SvmLabelPair<T>& pair) {
  // The sort happens here, so that dataOf only reads sortedRows.
  classifier.seek(pair.first);  // sorts the rows on first use
  const unsigned long index = offsets.size();
  // The pair's alphas start at the current end. Pair (1,2) with 3 + 2 rows takes offset 0, and
  // pair (1,5) with 3 + 4 rows then takes offset 5, for 12 alphas in all.
  offsets.push_back(alphas.size());
  alphas.resize(alphas.size() + classifier.counts.at(pair.first) + classifier.counts.at(pair.second), T(0));
  rhos.push_back(T(0));
  return index;
}

// Reads the classifier only, so that pairs with their places can be made at
// once on several threads.
template <typename T>
std::unique_ptr<MulticlassData<T>> MulticlassDefinition<T>::dataOf(const SvmLabelPair<T>& pair, unsigned long index) {
  // sortedRows exists only after some call to place, so dataOf must follow one.
  unsigned long* rows = classifier.sortedRows->data;
  return std::make_unique<MulticlassData<T>>(*data, pair, rows + classifier.starts.at(pair.first),
                                             classifier.counts.at(pair.first), rows + classifier.starts.at(pair.second),
                                             classifier.counts.at(pair.second), *this, index);
}

template <typename T>
void MulticlassDefinition<T>::record(MulticlassData<T>& pair, const HostVector<T>& alpha, T rho) {
  // A repeated solve of the same pair leaves the first alphas and rho in place.
  if (pair.recorded) return;
  pair.recorded = true;
  // alpha must hold at least positiveCount + negativeCount values, in the pair's row order.
  std::copy(alpha.data, alpha.data + pair.positiveCount + pair.negativeCount, alphas.begin() + offsets[pair.index]);
  rhos[pair.index] = rho;
}

// Only double is instantiated, so other element types will not link.
template class SvmData<double>;
template class SimpleData<double>;
template class UserData<double>;
template class ScaledData<double>;
template class CentredData<double>;
template class FilteredData<double>;
template class MulticlassData<double>;
template class SvmLabelClassifier<double>;
template class MulticlassDefinition<double>;

}  // namespace vexsvm
