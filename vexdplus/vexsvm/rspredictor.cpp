#include "vexsvm/rspredictor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "vexsvm/rssparse.h"
#include "inc/vexdev.h"
#include "inc/vextasks.h"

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
// Kernel products held at once by a batch (16 MiB): a model of more than
// 8,192 support vectors takes fewer samples at a time. (19,104 support
// vectors of a regression: peak 47 -> 24 MB in the same time on 2 CPUs,
// 4% more on 4; at 8 MiB the sparse product over the narrower batches
// took 10% longer on 2.)
constexpr unsigned long PRODUCTS_BUDGET = 1ul << 21;

// Arithmetic of a chunk that runs side by side, at most: a chunk of more
// fills every thread by itself through its launches (a sample of a model of
// 5,000 classes sums 25 million coefficients), and chunks of it side by
// side would each run their vote alone.
constexpr unsigned long SIDE_BY_SIDE_WORK = 1ul << 22;
// Arithmetic of a whole prediction, at least, for its chunks to run side by
// side: the pair predictions of probability training (a few rows each)
// stay on their thread.
constexpr unsigned long SIDE_BY_SIDE_LEAST = 1ul << 20;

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
  centring = centreProducts(sv, kernel, gamma);
  if (kernel == SVM_KERNEL_RADIAL) gamma = -gamma;
  takeSupportVectors();
  loadDecisionFunctions();
}

template <typename T>
void GenericPredictor<T>::takeSupportVectors() {
  supportVectors = centring.empty() ? &model->sv() : centring.rows.get();
  const HostVector<T>& norms = supportVectors->norms;
  if (svNorms.length() != 0 && norms.length() != 0) svNorms.copy(norms, 0, 0, svCount);
}

// One function over all vectors (regression, one class, two classes), or one
// per pair of classes of the model's ascending labels.
template <typename T>
void GenericPredictor<T>::loadDecisionFunctions() {
  const HostVector<T>& coefs = model->yalp();
  const T* rho = model->rho().data;
  if (!centring.empty() && kernel == SVM_KERNEL_LINEAR) {
    offsets = offsetsAbout(*model, model->sv(), centring.centre, rho, T(-1), &coefficientSums);
    const bool weighs =
        std::any_of(coefficientSums.begin(), coefficientSums.end(), [](const TwoFold<T>& s) { return s.value() != 0; });
    // Where the sums weigh in, the kernels sum the products alone.
    centredRhos.assign(offsets.size(), T(0));
    if (!weighs) {
      for (unsigned long f = 0; f < offsets.size(); ++f) centredRhos[f] = offsets[f].value();
      offsets.clear();
    }
    rho = centredRhos.data();
  }
  const unsigned long k = context->category == SVM_REGRESSION ? 0 : model->labelSet().length();
  hostReadable = vex::readsHostMemory();
  const unsigned long* starts = singleBounds;
  const unsigned long* sizes = singleBounds + 2;
  coefficientCount = 0;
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
    layout.rhos = rho;
  } else {
    layout.starts = upload(classStarts, starts, layout.classes);
    layout.sizes = upload(classSizes, sizes, layout.classes);
    layout.coefficients = upload(coefficients, coefs.data, coefficientCount);
    layout.rhos = upload(rhos, rho, functions);
  }
}

// Batches of up to MAX_BATCH samples, and a chunk of span samples below
// that in one batch: a chunk of 26 samples in a batch of 24 and one of 2
// launched every kernel twice, and the decision values of the two samples
// took nearly as long as those of the 24. (Larger spans split evenly took
// longer on 4 CPUs than in batches of MAX_BATCH: Satellite's 1,287 rows in
// 6 batches of 216 took 35% longer than in 5 of 256 and one of 7.)
template <typename T>
void GenericPredictor<T>::sizeBatch(unsigned long span, unsigned long chunksAtOnce) {
  const unsigned long rowBytes = (pitch + functions + 2) * sizeof(T);
  unsigned long q = (unsigned int)((vex::memsize() / 2) / rowBytes);
  q = (q + 3) & ~3ul;
  const unsigned long within = std::max(4ul, samplesWithin(functions, model->yalp().length()));
  span = std::max(1ul, span);
  const unsigned long fits = std::max(4ul, (PRODUCTS_BUDGET / pitch) & ~3ul);
  batch = std::min({q, MAX_BATCH, fits, (within + 3) & ~3ul, (span + 3) & ~3ul});
  if (batch == 0) throw vex::RuntimeException("Unable to allocate memory");
  const unsigned long m = std::min(batch, span);
  while (scratch.size() < chunksAtOnce) scratch.push_back(std::make_unique<Scratch>());
  for (unsigned long i = 0; i < chunksAtOnce; ++i) {
    Scratch& work = *scratch[i];
    if (work.products.length() < pitch * m) work.products.alloc(pitch * m);
    if (work.sampleNorms.length() < m) work.sampleNorms.alloc(m);
    if (!hostReadable && work.values.length() < functions * m) work.values.alloc(functions * m);
  }
}

template <typename T>
void GenericPredictor<T>::findPredictionValues(Scratch& work, T* out, vexmag::AbstractMatrix<T>& x, unsigned long first,
                                               unsigned long n, bool interruptible) {
  const SvmContext<T>& ctx = *context;
  // Sparse samples against sparse support vectors need no dense rows of all features.
  auto* sparseSv = dynamic_cast<vexmag::SparseMatrix<T>*>(supportVectors);
  auto* sparseX = dynamic_cast<vexmag::SparseMatrix<T>*>(&x);
  for (unsigned long start = first; start < first + n; start += batch) {
    const unsigned long cnt = std::min(batch, first + n - start);
    {
      std::lock_guard<std::mutex> lock(productLock);
      if (sparseSv != nullptr && sparseX != nullptr) {
        sparseSv->crossProduct(*sparseX, start, cnt, work.products, pitch);
      } else if (x.features == features) {
        supportVectors->transProduct(*x.denseVector(start, cnt), work.products, pitch, cnt);
      } else {
        vex::DeviceVector<T>* X = x.denseVector(start, cnt);
        if (work.aligned.length() < cnt * features) work.aligned.alloc(cnt * features);
        predict::alignFeatures(work.aligned.data, X->data, cnt, x.features, features);
        supportVectors->transProduct(work.aligned, work.products, pitch, cnt);
      }
      if (x.norms.length() != 0) work.sampleNorms.copy(x.norms, 0, start, cnt);
      if (kernel == SVM_KERNEL_RADIAL && (supportVectors->farCount != 0 || x.farCount != 0)) {
        supportVectors->lessFarDistances(work.products.data, pitch, x, start, cnt);
      }
    }
    predict::kernelValues<T>(kernel, (unsigned int)cnt, work.products.data, pitch, svCount, work.sampleNorms.data,
                             svNorms.data, gamma, ctx.coef0, ctx.degree);
    if (hostReadable) {
      predict::decisionValues<T>((unsigned int)cnt, out + (start - first), n, work.products.data, pitch, layout);
    } else {
      predict::decisionValues<T>((unsigned int)cnt, work.values.data, cnt, work.products.data, pitch, layout);
      __vexSafeCall(cudaMemcpy2D(out + (start - first), n * sizeof(T), work.values.data, cnt * sizeof(T),
                                 cnt * sizeof(T), functions, cudaMemcpyDeviceToHost),
                    __FILE__, __LINE__);
    }
    if (!offsets.empty()) {
      for (unsigned long f = 0; f < functions; ++f) {
        T* values = out + f * n + (start - first);
        for (unsigned long y = 0; y < cnt; ++y) values[y] = aboutCentre(f, start + y, values[y]);
      }
    }
    if (interruptible) vex::checkUserInterrupt();
  }
}

template <typename T>
void GenericPredictor<T>::predict(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x) {
  out.setAll(0);
  const unsigned long n = out.length();
  for (AbstractPredictionHandler<T>* h : handlers) h->first = 0;
  if (centring.exact && !staysExact(centring, x)) {
    // Vectors whose radial expansion is exact, and samples whose products
    // with them may not be: centred as the vectors would be otherwise.
    centring = centreProducts(model->sv(), kernel, -gamma, &x);
    if (!centring.exact) takeSupportVectors();
  }
  std::unique_ptr<vexmag::AbstractMatrix<T>> shifted;
  if (!centring.empty()) shifted.reset(x.shifted(centring.centre, centring.apart));
  vexmag::AbstractMatrix<T>& rows = shifted != nullptr ? *shifted : x;
  sampleShifts(rows);
  if (const unsigned long side = sideBySideChunk(rows, n, vex::sideBySideWidth())) {
    predictSideBySide(out, rows, side);
  } else {
    predictInOrder(out, rows);
  }
  shifts.clear();
  shiftErrors.clear();
  if (gVerbose) vex::print(std::string(n != 0 ? functions : 0, '.') + "\n");
}

// The linear kernel's product of a sample with a vector is its product
// about the centre plus the sample's product with the centre (x - c) . c,
// and more that is the same for every sample; a function weighs the
// sample's share by the sum of its coefficients, which is zero in every
// model trained here but one-class. Far out, that share and the offset
// are both far larger than the value (1e14 against 1e11 at 1e12): formed
// apart and rounded each, their difference lost a thousand units of the
// value's last place.
template <typename T>
void GenericPredictor<T>::sampleShifts(const vexmag::AbstractMatrix<T>& x) {
  if (offsets.empty()) return;
  shifts.resize(x.rows);
  shiftErrors.resize(x.rows);
  x.dotRows(centring.centre, shifts.data(), shiftErrors.data());
}

template <typename T>
T GenericPredictor<T>::aboutCentre(unsigned long f, unsigned long row, T products) const {
  TwoFold<T> value;
  value.addProduct(coefficientSums[f], TwoFold<T>{shifts[row], shiftErrors[row]});
  value.add(-offsets[f].hi);
  value.lo -= offsets[f].lo;
  value.add(products);
  return value.value();
}

template <typename T>
void GenericPredictor<T>::predictInOrder(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x) {
  const unsigned long n = out.length();
  const unsigned long within = samplesWithin(functions, model->yalp().length());
  const unsigned long chunk = handlersTakeChunks() && within < n ? within : n;
  sizeBatch(chunk, 1);
  Scratch& work = *scratch[0];
  HostVector<T>& D = work.decisions;
  D.alloc(functions * chunk);
  if (chunk >= n) {
    if (n != 0) findPredictionValues(work, D.data, x, 0, n, true);
    if (context->category == SVM_REGRESSION) {
      out.copy(D, 0, 0, n);
      for (AbstractPredictionHandler<T>* h : handlers) h->run(out, out, *model);
    } else {
      for (AbstractPredictionHandler<T>* h : handlers) h->run(out, D, *model);
    }
    return;
  }
  // The handlers that read decision values take them a chunk of samples at
  // a time; the evaluations then read all the predictions.
  for (unsigned long start = 0; start < n; start += chunk) {
    const unsigned long cnt = std::min(chunk, n - start);
    D.alloc(functions * cnt);
    findPredictionValues(work, D.data, x, start, cnt, true);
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

// Chunks of samples side by side, each on one thread from its products to
// its handlers: launched one after another, the kernels of a chunk of a few
// samples each woke the helper threads for tens of microseconds of work,
// and took longer than on one thread. A chunk is a task of its own, in a
// scratch that no other running chunk holds. Handlers that run apart take
// a chunk as soon as its values are made; the others take the chunks in
// order, as on one thread, while later chunks are being made. A failure is
// the first one in the order of the chunks.
template <typename T>
void GenericPredictor<T>::predictSideBySide(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x,
                                            unsigned long chunk) {
  const unsigned long n = out.length();
  const unsigned long chunks = (n + chunk - 1) / chunk;
  // As many threads as chunks of values within the budget, at most: with
  // more, one sample each would take more.
  const unsigned long within = samplesWithin(functions, model->yalp().length());
  const unsigned long slots = std::min({(unsigned long)vex::sideBySideWidth(), chunks, std::max(1ul, within / chunk)});
  sizeBatch(chunk, slots);
  for (unsigned long i = 0; i < slots; ++i) {
    if (scratch[i]->decisions.length() < functions * chunk) scratch[i]->decisions.alloc(functions * chunk);
  }
  // The handlers that run apart, up to the first that does not.
  auto ordered = handlers.begin();
  while (ordered != handlers.end() && (!(*ordered)->readsDecisionValues() || (*ordered)->runsApart())) ++ordered;
  std::vector<std::exception_ptr> errors(chunks);
  std::atomic<unsigned long> firstFailure{chunks};
  std::atomic<unsigned long> turn{0};
  const std::thread::id caller = std::this_thread::get_id();
  auto runChunk = [&](Scratch& work, unsigned long c) {
    const unsigned long start = c * chunk;
    const unsigned long cnt = std::min(chunk, n - start);
    HostVector<T> values(work.decisions.data, functions * cnt);  // a view of the chunk's own
    SpanVector<T> part(out, start, cnt);
    // Only the interpreter's own thread may look for an interrupt.
    findPredictionValues(work, values.data, x, start, cnt, std::this_thread::get_id() == caller);
    for (auto h = handlers.begin(); h != ordered; ++h) {
      if ((*h)->readsDecisionValues()) (*h)->run(part, values, *model);
    }
    if (ordered == handlers.end()) return;
    while (turn.load(std::memory_order_acquire) != c) {
      if (firstFailure.load(std::memory_order_acquire) < c) return;
      std::this_thread::yield();
    }
    for (auto h = ordered; h != handlers.end(); ++h) {
      if (!(*h)->readsDecisionValues()) continue;
      (*h)->first = start;
      (*h)->run(part, values, *model);
    }
    turn.store(c + 1, std::memory_order_release);
  };
  vex::sideBySideInSlots(chunks, slots, [&](unsigned long c, unsigned long slot) {
    if (firstFailure.load(std::memory_order_acquire) < c) return;
    try {
      runChunk(*scratch[slot], c);
    } catch (...) {
      errors[c] = std::current_exception();
      unsigned long seen = firstFailure.load();
      while (c < seen && !firstFailure.compare_exchange_weak(seen, c)) {
      }
    }
  });
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  for (AbstractPredictionHandler<T>* h : handlers) {
    if (!h->readsDecisionValues()) h->run(out, scratch[0]->decisions, *model);
  }
}

template <typename T>
bool GenericPredictor<T>::handlersTakeChunks() const {
  if (context->category == SVM_REGRESSION) return false;
  bool evaluated = false;
  for (const AbstractPredictionHandler<T>* h : handlers) {
    if (!h->readsDecisionValues()) {
      evaluated = true;
    } else if (evaluated) {
      return false;
    }
  }
  return true;
}

template <typename T>
unsigned long GenericPredictor<T>::sideBySideChunk(const vexmag::AbstractMatrix<T>& x, unsigned long n,
                                                   unsigned long width) const {
  if (width < 2 || !handlersTakeChunks()) return 0;
  // The chunks take turns in their products: side by side pays where the
  // decision values outweigh them (Satellite's 36 features against 6
  // classes took as long on 4 CPUs as on one).
  const unsigned long products = svCount * std::max(1ul, x.nnz() / std::max(1ul, x.rows));
  if (products > coefficientCount) return 0;
  // The threads hold a chunk's values each: together what one thread alone
  // would. Four chunks or more per thread keep the load even; chunks of
  // more than a few samples are whole row groups of the decision values.
  const unsigned long within = samplesWithin(functions, model->yalp().length());
  unsigned long chunk = std::min(within / width, (n + 4 * width - 1) / (4 * width));
  if (chunk >= 8) chunk &= ~3ul;
  chunk = std::max(1ul, chunk);
  const unsigned long perSample = coefficientCount + products;
  if (chunk >= n || chunk * perSample > SIDE_BY_SIDE_WORK || n * perSample < SIDE_BY_SIDE_LEAST) return 0;
  return chunk;
}

template class GenericPredictor<double>;

}  // namespace vexsvm
