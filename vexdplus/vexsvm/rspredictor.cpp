#include "vexsvm/rspredictor.h"

#include <algorithm>
#include <vector>

#include "inc/vexdev.h"

namespace vexsvm {

namespace {
constexpr unsigned long MAX_BATCH = 256;
// Decision values held at once, on the device and on the host: with many
// class pairs, fewer samples per batch and per chunk of the handlers'
// work, so that they stay small beside the data and the model.
constexpr unsigned long VALUES_BUDGET = 1ul << 20;

// Samples whose decision values for every function fit the budget.
unsigned long samplesWithin(unsigned long functions) { return std::max(1ul, VALUES_BUDGET / functions); }

template <typename V>
void upload(vex::DeviceVector<V>& target, const std::vector<V>& source) {
  if (source.empty()) return;
  target.alloc(source.size());
  __vexSafeCall(cudaMemcpy(target.data, source.data(), source.size() * sizeof(V), cudaMemcpyHostToDevice), __FILE__,
                __LINE__);
}
}  // namespace

template <typename T>
GenericPredictor<T>::GenericPredictor(const SvmContext<T>& ctx, const GenericModel<T>& model)
    : context(&ctx), model(&model), kernel(ctx.kernelType) {
  vexmag::AbstractMatrix<T>& sv = model.sv();
  features = sv.features;
  svCount = sv.rows;
  pitch = (svCount + 511) & ~511ul;
  svNorms.alloc(svCount);
  gamma = ctx.gamma != 0 ? ctx.gamma : T(1) / (T)features;
  if (kernel == SVM_KERNEL_RADIAL) gamma = -gamma;
  if (svNorms.length() != 0 && sv.norms.length() != 0) svNorms.copy(sv.norms, 0, 0, svCount);
  loadDecisionFunctions();
}

// One function over all vectors (regression, one class, two classes), or one
// per pair (a, b) of label positions, a < b, in the pairs' order: class a's
// vectors with their coefficients for b, then class b's with those for a.
template <typename T>
void GenericPredictor<T>::loadDecisionFunctions() {
  const HostVector<T>& coefs = model->yalp();
  const HostVector<T>& rho = model->rho();
  std::vector<DecisionSpan> spanList;
  std::vector<T> packed;
  std::vector<T> rhoList;
  const unsigned long k = context->category == SVM_REGRESSION ? 0 : model->labelSet().length();
  if (k <= 2) {
    const unsigned long count = std::min(svCount, coefs.length());
    spanList.push_back(DecisionSpan{0, count, 0, 0, 0});
    packed.assign(coefs.data, coefs.data + count);
    rhoList.push_back(rho.get(0));
  } else {
    const HostVector<T>& labels = model->labelSet();
    const vex::IndexList<unsigned long>& sizes = model->nrSV();
    const vex::IndexList<unsigned long>& starts = model->starts();
    const unsigned long lead = k - 1;
    const T* begin = labels.data;
    const T* end = labels.data + k;
    unsigned long p = 0;
    for (unsigned long i = 0; i < k; ++i) {
      for (unsigned long j = i + 1; j < k; ++j, ++p) {
        // Positions in the ascending label list, as the class starts use.
        const T* at = std::lower_bound(begin, end, labels.get(i));
        const T* bt = std::lower_bound(begin, end, labels.get(j));
        if (at == end || bt == end || *at != labels.get(i) || *bt != labels.get(j) || bt <= at) {
          throw vex::AppException("Unrecognized label pair");
        }
        const unsigned long a = (unsigned long)(at - begin);
        const unsigned long b = (unsigned long)(bt - begin);
        const DecisionSpan span{starts.data[a], sizes.data[a], starts.data[b], sizes.data[b], packed.size()};
        for (unsigned long t = 0; t < span.countA; ++t) packed.push_back(coefs.get((span.firstA + t) * lead + b - 1));
        for (unsigned long t = 0; t < span.countB; ++t) packed.push_back(coefs.get((span.firstB + t) * lead + a));
        spanList.push_back(span);
        rhoList.push_back(rho.get(p));
      }
    }
  }
  functions = spanList.size();
  upload(spans, spanList);
  upload(coefficients, packed);
  upload(rhos, rhoList);
}

template <typename T>
void GenericPredictor<T>::sizeBatch(unsigned long n) {
  const unsigned long rowBytes = (pitch + functions + 2) * sizeof(T);
  unsigned long q = (unsigned int)((vex::memsize() / 2) / rowBytes);
  q = (q + 3) & ~3ul;
  batch = std::min({q, MAX_BATCH, std::max(4ul, samplesWithin(functions) & ~3ul)});
  if (batch == 0) throw vex::RuntimeException("Unable to allocate memory");
  const unsigned long m = std::min(batch, n);
  if (products.length() < pitch * m) products.alloc(pitch * m);
  if (sampleNorms.length() < m) sampleNorms.alloc(m);
  if (values.length() < functions * m) values.alloc(functions * m);
}

template <typename T>
void GenericPredictor<T>::findPredictionValues(T* out, vexmag::AbstractMatrix<T>& x, unsigned long first,
                                               unsigned long n) {
  const SvmContext<T>& ctx = *context;
  // Sparse samples against sparse support vectors need no dense rows of all features.
  auto* sparseSv = dynamic_cast<vexmag::SparseMatrix<T>*>(&model->sv());
  auto* sparseX = dynamic_cast<vexmag::SparseMatrix<T>*>(&x);
  for (unsigned long start = first; start < first + n; start += batch) {
    const unsigned long cnt = std::min(batch, first + n - start);
    if (sparseSv != nullptr && sparseX != nullptr) {
      sparseSv->crossProduct(*sparseX, start, cnt, products, pitch);
    } else if (x.features == features) {
      model->sv().transProduct(*x.denseVector(start, cnt), products, pitch, cnt);
    } else {
      vex::DeviceVector<T>* X = x.denseVector(start, cnt);
      if (aligned.length() < cnt * features) aligned.alloc(cnt * features);
      predict::alignFeatures(aligned.data, X->data, cnt, x.features, features);
      model->sv().transProduct(aligned, products, pitch, cnt);
    }
    if (x.norms.length() != 0) sampleNorms.copy(x.norms, 0, start, cnt);
    predict::kernelValues<T>(kernel, (unsigned int)cnt, products.data, pitch, svCount, sampleNorms.data, svNorms.data,
                             gamma, ctx.coef0, ctx.degree);
    predict::decisionValues<T>((unsigned int)cnt, functions, values.data, products.data, pitch, spans.data,
                               coefficients.data, rhos.data);
    __vexSafeCall(cudaMemcpy2D(out + (start - first), n * sizeof(T), values.data, cnt * sizeof(T), cnt * sizeof(T),
                               functions, cudaMemcpyDeviceToHost),
                  __FILE__, __LINE__);
    vex::checkUserInterrupt();
  }
}

template <typename T>
void GenericPredictor<T>::predict(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x) {
  out.setAll(0);
  const unsigned long n = out.length();
  sizeBatch(n);
  const unsigned long chunk = chunkSize(n);
  HostVector<T> D(functions * std::min(chunk, n), vex::MEM_HOST);
  for (AbstractPredictionHandler<T>* h : handlers) h->first = 0;
  if (chunk >= n) {
    if (n != 0) findPredictionValues(D.data, x, 0, n);
    if (context->category == SVM_REGRESSION) {
      out.copy(D, 0, 0, n);
      for (AbstractPredictionHandler<T>* h : handlers) h->run(out, out, *model);
    } else {
      for (AbstractPredictionHandler<T>* h : handlers) h->run(out, D, *model);
    }
  } else {
    // The handlers that read decision values take them a chunk of samples
    // at a time; the evaluations then read all the predictions.
    for (unsigned long start = 0; start < n; start += chunk) {
      const unsigned long cnt = std::min(chunk, n - start);
      D.alloc(functions * cnt);
      findPredictionValues(D.data, x, start, cnt);
      SpanVector<T> part(out, start, cnt);
      for (AbstractPredictionHandler<T>* h : handlers) {
        if (!h->readsDecisionValues()) continue;
        h->first = start;
        h->run(part, D, *model);
      }
    }
    for (AbstractPredictionHandler<T>* h : handlers) {
      if (!h->readsDecisionValues()) h->run(out, D, *model);
    }
  }
  if (gVerbose) {
    for (unsigned long f = 0; n != 0 && f < functions; ++f) vex::printf(".");
    vex::printf("\n");
  }
}

// Samples per chunk of the handlers' work: all of them, unless the decision
// values of every pair for every sample outgrow the budget and the
// handlers allow chunks (every one that reads decision values comes before
// every evaluation, and regression has one value per sample anyway).
template <typename T>
unsigned long GenericPredictor<T>::chunkSize(unsigned long n) const {
  const unsigned long chunk = samplesWithin(functions);
  if (chunk >= n || context->category == SVM_REGRESSION) return n;
  bool evaluated = false;
  for (const AbstractPredictionHandler<T>* h : handlers) {
    if (!h->readsDecisionValues()) {
      evaluated = true;
    } else if (evaluated) {
      return n;
    }
  }
  return chunk;
}

template class GenericPredictor<double>;

}  // namespace vexsvm
