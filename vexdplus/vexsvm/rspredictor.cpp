#include "vexsvm/rspredictor.h"

#include <algorithm>
#include <vector>

#include "inc/vexdev.h"

namespace vexsvm {

namespace {
constexpr unsigned long MAX_BATCH = 256;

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
  batch = std::min(q, MAX_BATCH);
  if (batch == 0) throw vex::RuntimeException("Unable to allocate memory");
  const unsigned long m = std::min(batch, n);
  if (products.length() < pitch * m) products.alloc(pitch * m);
  if (sampleNorms.length() < m) sampleNorms.alloc(m);
  if (values.length() < functions * m) values.alloc(functions * m);
}

template <typename T>
void GenericPredictor<T>::findPredictionValues(T* out, vexmag::AbstractMatrix<T>& x, unsigned long n) {
  const SvmContext<T>& ctx = *context;
  // Sparse samples against sparse support vectors need no dense rows of all features.
  auto* sparseSv = dynamic_cast<vexmag::SparseMatrix<T>*>(&model->sv());
  auto* sparseX = dynamic_cast<vexmag::SparseMatrix<T>*>(&x);
  for (unsigned long start = 0; start < n; start += batch) {
    const unsigned long cnt = std::min(batch, n - start);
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
    __vexSafeCall(cudaMemcpy2D(out + start, n * sizeof(T), values.data, cnt * sizeof(T), cnt * sizeof(T), functions,
                               cudaMemcpyDeviceToHost),
                  __FILE__, __LINE__);
    vex::checkUserInterrupt();
  }
  if (gVerbose) {
    for (unsigned long f = 0; f < functions; ++f) vex::printf(".");
  }
}

template <typename T>
void GenericPredictor<T>::predict(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x) {
  out.setAll(0);
  const unsigned long n = out.length();
  sizeBatch(n);
  HostVector<T> D(functions * n, vex::MEM_HOST);
  if (n != 0) findPredictionValues(D.data, x, n);
  if (context->category == SVM_REGRESSION) {
    out.copy(D, 0, 0, n);
    for (AbstractPredictionHandler<T>* h : handlers) h->run(out, out, *model);
  } else {
    for (AbstractPredictionHandler<T>* h : handlers) h->run(out, D, *model);
  }
  if (gVerbose) vex::printf("\n");
}

template class GenericPredictor<double>;

}  // namespace vexsvm
