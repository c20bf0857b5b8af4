#include "vexsvm/rspredictor.h"

#include <algorithm>

#include "inc/vexdev.h"

namespace vexsvm {

namespace {
constexpr unsigned long MAX_BATCH = 256;
// Decision values held at once (256 KiB), on the device and on the host:
// with many class pairs, fewer samples per batch and per chunk of the
// handlers' work, so that they stay small beside the data and the model. A
// model of more coefficients allows as many values: then every pass over
// its coefficients serves two samples or more. (8 MiB made predicting 400
// classes take three times svm-predict's memory, and no less time; 1 MiB
// cost a small model's prediction 360 more page faults and 1.1 MB.)
constexpr unsigned long VALUES_BUDGET = 1ul << 15;

// Samples whose decision values for every function fit the budget.
unsigned long samplesWithin(unsigned long functions, unsigned long coefficients) {
  return std::max(1ul, std::max(VALUES_BUDGET, coefficients) / functions);
}

// A device copy of n host values.
template <typename V>
const V* upload(vex::DeviceVector<V>& target, const V* source, unsigned long n) {
  if (n == 0) return nullptr;
  target.alloc(n);
  __vexSafeCall(cudaMemcpy(target.data, source, n * sizeof(V), cudaMemcpyHostToDevice), __FILE__, __LINE__);
  return target.data;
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
// per pair of classes of the model's ascending labels.
template <typename T>
void GenericPredictor<T>::loadDecisionFunctions() {
  const HostVector<T>& coefs = model->yalp();
  const HostVector<T>& rho = model->rho();
  const unsigned long k = context->category == SVM_REGRESSION ? 0 : model->labelSet().length();
  hostReadable = vex::readsHostMemory();
  const unsigned long* starts = singleBounds;
  const unsigned long* sizes = singleBounds + 2;
  unsigned long coefficientCount = 0;
  if (k <= 2) {
    singleBounds[2] = std::min(svCount, coefs.length());
    layout.classes = 2;
    layout.lead = 1;
    coefficientCount = singleBounds[2];
  } else {
    // A class's vectors are found by the place of its label in an ascending
    // list without repeats.
    const HostVector<T>& labels = model->labelSet();
    const T* begin = labels.data;
    const T* end = labels.data + k;
    for (unsigned long i = 0; i < k; ++i) {
      const T* at = std::lower_bound(begin, end, labels.get(i));
      if (at != begin + i || !(*at == labels.get(i))) throw vex::AppException("Unrecognized label pair");
    }
    starts = model->starts().data;
    sizes = model->nrSV().data;
    layout.classes = k;
    layout.lead = k - 1;
    coefficientCount = coefs.length();
  }
  functions = layout.classes * (layout.classes - 1) / 2;
  if (hostReadable) {
    layout.starts = starts;
    layout.sizes = sizes;
    layout.coefficients = coefs.data;
    layout.rhos = rho.data;
  } else {
    layout.starts = upload(classStarts, starts, layout.classes);
    layout.sizes = upload(classSizes, sizes, layout.classes);
    layout.coefficients = upload(coefficients, coefs.data, coefficientCount);
    layout.rhos = upload(rhos, rho.data, functions);
  }
}

template <typename T>
void GenericPredictor<T>::sizeBatch(unsigned long n) {
  const unsigned long rowBytes = (pitch + functions + 2) * sizeof(T);
  unsigned long q = (unsigned int)((vex::memsize() / 2) / rowBytes);
  q = (q + 3) & ~3ul;
  batch = std::min({q, MAX_BATCH, std::max(4ul, samplesWithin(functions, model->yalp().length()) & ~3ul)});
  if (batch == 0) throw vex::RuntimeException("Unable to allocate memory");
  const unsigned long m = std::min(batch, n);
  if (products.length() < pitch * m) products.alloc(pitch * m);
  if (sampleNorms.length() < m) sampleNorms.alloc(m);
  if (!hostReadable && values.length() < functions * m) values.alloc(functions * m);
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
    if (hostReadable) {
      predict::decisionValues<T>((unsigned int)cnt, out + (start - first), n, products.data, pitch, layout);
    } else {
      predict::decisionValues<T>((unsigned int)cnt, values.data, cnt, products.data, pitch, layout);
      __vexSafeCall(cudaMemcpy2D(out + (start - first), n * sizeof(T), values.data, cnt * sizeof(T), cnt * sizeof(T),
                                 functions, cudaMemcpyDeviceToHost),
                    __FILE__, __LINE__);
    }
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
  if (gVerbose) vex::print(std::string(n != 0 ? functions : 0, '.') + "\n");
}

// Samples per chunk of the handlers' work: all of them, unless the decision
// values of every pair for every sample outgrow the budget and the
// handlers allow chunks (every one that reads decision values comes before
// every evaluation, and regression has one value per sample anyway).
template <typename T>
unsigned long GenericPredictor<T>::chunkSize(unsigned long n) const {
  const unsigned long chunk = samplesWithin(functions, model->yalp().length());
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
