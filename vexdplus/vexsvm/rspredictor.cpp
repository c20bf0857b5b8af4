#include "vexsvm/rspredictor.h"

#include <algorithm>

#include "vexsvm/rsdevice.h"
#include "inc/vexdev.h"

namespace vexsvm {

namespace {
constexpr unsigned long PREDICT_THREADS = 128;
constexpr unsigned long MAX_BLOCKS_X = 1024;
constexpr unsigned long MAX_BATCH = 256;
}  // namespace

template <typename T>
GenericPredictor<T>::GenericPredictor(const SvmContext<T>& ctx, const GenericModel<T>& model)
    : context(&ctx), model(&model), kernel(ctx.kernelType) {
  vexmag::AbstractMatrix<T>& sv = model.sv();
  features = sv.features;
  svCount = sv.rows;
  pitch = (svCount + 511) & ~511ul;
  coefficients.alloc(svCount);
  svNorms.alloc(svCount);
  rho = &model.rho();
  gamma = ctx.gamma != 0 ? ctx.gamma : T(1) / (T)features;
  if (kernel == SVM_KERNEL_RADIAL) gamma = -gamma;
  // The solver's kernel rows read the same constants: keep them in step.
  device::setKernelConstants(gamma, ctx.coef0, ctx.degree);
  if (svNorms.length() != 0 && sv.norms.length() != 0) svNorms.copy(sv.norms, 0, 0, svCount);
}

template <typename T>
void GenericPredictor<T>::sizeBatch(unsigned long n) {
  blocksX = std::min((svCount + PREDICT_THREADS - 1) / PREDICT_THREADS, MAX_BLOCKS_X);
  const unsigned long rowBytes = (blocksX + pitch + 2) * sizeof(T);
  unsigned long q = (unsigned int)((vex::memsize() / 2) / rowBytes);
  q = (q + 3) & ~3ul;
  batch = std::min(q, MAX_BATCH);
  if (batch == 0) throw vex::RuntimeException("Unable to allocate memory");
  const unsigned long m = std::min(batch, n);
  if (partials.length() < blocksX * m) partials.alloc(blocksX * m);
  if (products.length() < pitch * m) products.alloc(pitch * m);
  if (sampleNorms.length() < m) sampleNorms.alloc(m);
  if (values.length() < m) values.alloc(m);
}

template <typename T>
void GenericPredictor<T>::findPredictionValues(const HostVector<T>& out,
                                               vexmag::AbstractMatrix<T>& x, T* coefs, T rhoValue) {
  const unsigned long n = out.length();
  const SvmContext<T>& ctx = *context;
  for (unsigned long start = 0; start < n; start += batch) {
    const unsigned long cnt = std::min(batch, n - start);
    vex::DeviceVector<T>* X = x.denseVector(start, cnt);
    if (x.features == features) {
      model->sv().transProduct(*X, products, pitch, cnt);
    } else {
      if (aligned.length() < cnt * features) aligned.alloc(cnt * features);
      predict::alignFeatures(aligned.data, X->data, cnt, x.features, features);
      model->sv().transProduct(aligned, products, pitch, cnt);
    }
    if (x.norms.length() != 0) sampleNorms.copy(x.norms, 0, start, cnt);
    predict::decisionValues<T>(kernel, (unsigned int)blocksX, (unsigned int)cnt, partials.data,
                               sampleNorms.data, coefs, svNorms.data, svCount, products.data, pitch,
                               gamma, ctx.coef0, ctx.degree);
    predict::reduceDecisions<T>((unsigned int)cnt, values.data, partials.data, rhoValue,
                                (unsigned int)blocksX);
    out.copy(values, start, 0, cnt);
    vex::checkUserInterrupt();
  }
  if (gVerbose) vex::printf(".");
}

template <typename T>
void GenericPredictor<T>::loadPairCoefficients(unsigned long a, unsigned long b) {
  const unsigned long k = model->labelSet().length();
  const HostVector<T>& coefs = model->yalp();
  if (k == 2) {
    coefficients.copy(coefs, 0, 0, std::min(svCount, coefs.length()));
    return;
  }
  const vex::IndexList<unsigned long>& sizes = model->nrSV();
  const vex::IndexList<unsigned long>& starts = model->starts();
  HostVector<T>& buffer = *model->svBuffer;
  __vexSafeCall(cudaMemset(coefficients.data, 0, svCount * sizeof(T)), __FILE__, __LINE__);
  const unsigned long lead = k - 1;
  auto gather = [&](unsigned long c, unsigned long row) {
    const unsigned long first = starts.data[c];
    for (unsigned long t = 0; t < sizes.data[c]; ++t) {
      buffer.set(first + t, coefs.get((first + t) * lead + row));
    }
    coefficients.copy(buffer, first, first, sizes.data[c]);
  };
  gather(a, b - 1);
  gather(b, a);
}

template <typename T>
void GenericPredictor<T>::predict(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x) {
  out.setAll(0);
  const unsigned long n = out.length();
  sizeBatch(n);
  if (context->category == SVM_REGRESSION) {
    const HostVector<T>& coefs = model->yalp();
    if (coefs.length() != 0) coefficients.copy(coefs, 0, 0, std::min(svCount, coefs.length()));
    findPredictionValues(out, x, coefficients.data, rho->get(0));
    for (AbstractPredictionHandler<T>* h : handlers) h->run(out, out, *model);
  } else {
    const HostVector<T>& labels = model->labelSet();
    const unsigned long k = labels.length();
    const unsigned long pairs = k * (k - 1) / 2;
    HostVector<T> D(pairs * n, vex::MEM_HOST);
    unsigned long p = 0;
    for (unsigned long i = 0; i < k; ++i) {
      for (unsigned long j = i + 1; j < k; ++j, ++p) {
        // Positions in the ascending label list, as the class starts use.
        const T* begin = labels.data;
        const T* end = labels.data + k;
        const T* at = std::lower_bound(begin, end, labels.get(i));
        const T* bt = std::lower_bound(begin, end, labels.get(j));
        if (k > 2 && (at == end || bt == end || *at != labels.get(i) || *bt != labels.get(j) || bt <= at)) {
          throw vex::AppException("Unrecognized label pair");
        }
        loadPairCoefficients((unsigned long)(at - begin), (unsigned long)(bt - begin));
        HostVector<T> view(D.data + p * n, n);
        findPredictionValues(view, x, coefficients.data, rho->get(p));
      }
    }
    for (AbstractPredictionHandler<T>* h : handlers) h->run(out, D, *model);
  }
  if (gVerbose) vex::printf("\n");
}

template class GenericPredictor<double>;

}  // namespace vexsvm
