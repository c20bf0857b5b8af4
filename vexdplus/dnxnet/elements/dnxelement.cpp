/*
 * Carries out the parameter layers, the affine layer and the frame loops of kernels. A parameter
 * element has a weight matrix and zero, one or two bias vectors. Its init checks the sizes and
 * keeps the counts, createParams allocates storage from those counts, and initParamNames supplies
 * the names that initParams and lookup by name use. Stream reading and writing, gradient norms,
 * updates and gradient zeroing all go through weights, then bias, then second bias, so a stream is
 * only readable by an element with the same bias count. The affine layer computes y = W x + b on
 * matrices or whole sequences, and its backward sums gradients into dX, dW and dbias.
 */
#include "dnxnet/elements/dnxelement.h"

#include <cstdio>

#include "inc/vexexcept.h"

namespace dnxnet {

namespace {

// Parameter blocks are padded to whole 128-float strides in storage and stream.
uint64_t padded(uint64_t n) { return (n + 127u) & ~uint64_t(127); }

}  // namespace

// Returns the squared 2-norm of the gradient part, so gradient norms can be summed across
// parameters.
template <typename T>
float DNXElement<T>::findGradientNorm(const DNXParameter<T>& p) const {
  vexlas::DenseVector<T> gradient(ctx->btx(), p.param().frameData(SC_GRADIENT), p.area());
  const float norm = float(gradient.nrm2());
  return norm * norm;
}

template <typename T>
DNXParamElement<T>::DNXParamElement(DNXContext<T>& ctx, const std::string& name, const dnxns::LinearParam& weights,
                                    const dnxns::LinearParam& biases, unsigned nbiases)
    : DNXElement<T>(ctx, name), weights(&weights), biases(&biases), nbiases(nbiases) {}

// Once the storage fits, no count exceeds parameterStorageMax, so the 32-bit
// counts kept afterwards hold them exactly. A dimension beyond it is refused
// before the product (which could wrap even in 64 bits).
template <typename T>
void DNXParamElement<T>::init(uint64_t ndxr, uint64_t nf, uint64_t nbias, uint64_t fanA, uint64_t fanB) {
  // Both dimensions are checked on their own first, so their product cannot wrap.
  const unsigned long long most = parameterStorageMax;
  if (ndxr > most || nf > most)
    vex::fault("Layer '%s' needs %llu x %llu weights, more than an R vector holds (%llu)", this->name.c_str(),
               (unsigned long long)ndxr, (unsigned long long)nf, most);
  // Each block is padded by itself. 27x64 weights with one bias of 64 give padded(1728) +
  // padded(64) = 1792 + 128 = 1920.
  total = padded(ndxr * nf) + (nbiases >= 2 ? padded(nf) : 0u) + (nbiases >= 1 ? padded(nbias) : 0u);
  const unsigned long long floats = 4 + this->paramLength();
  if (floats > most)
    vex::fault("Layer '%s' needs a parameter storage of %llu floats, more than an R vector holds (%llu)",
               this->name.c_str(), floats, most);
  // Narrowing to unsigned keeps every value, because each count was checked against the limit
  // above. fanA and fanB were not checked, so they are cut to 32 bits as given.
  ndxrCount = unsigned(ndxr);
  nfCount = unsigned(nf);
  nbiasCount = unsigned(nbias);
  this->fanA = unsigned(fanA);
  this->fanB = unsigned(fanB);
}

template <typename T>
void DNXParamElement<T>::initParamNames(std::vector<std::string>& names, unsigned id) {
  char number[16];
  std::snprintf(number, sizeof number, "%u", id);
  // The name is the element name, "$" and the id: element "fc" with id 3 gives "fc$3.w" and
  // "fc$3.b".
  std::string const prefix = this->name + "$" + number;
  weightName = prefix + ".w";
  names.push_back(weightName);
  if (nbiases >= 1) {
    biasName = prefix + ".b";
    names.push_back(biasName);
  }
}

template <typename T>
void DNXParamElement<T>::createParams() {
  // Uses the counts that init set, so it must run after init. The views point into the storage
  // just allocated.
  vexlas::LasContext* const las = this->ctx->btx();
  weightParam.alloc(ndxrCount, nfCount);
  const DSequence<T>& w = weightParam.param();
  wView = std::make_unique<DParamMatrix<T>>(las, w.frameData(SC_VALUE), ndxrCount, nfCount);
  dwView = std::make_unique<DParamMatrix<T>>(las, w.frameData(SC_GRADIENT), ndxrCount, nfCount);
  if (nbiases >= 1) {
    // The first bias has nbias entries. The second bias below always has nf entries.
    biasParam.alloc(nbiasCount, 1);
    const DSequence<T>& b = biasParam.param();
    biasView = std::make_unique<ParamView>(b.frameData(SC_VALUE), nbiasCount);
    dbiasView = std::make_unique<ParamView>(b.frameData(SC_GRADIENT), nbiasCount);
  }
  if (nbiases >= 2) {
    bias2Param.alloc(nfCount, 1);
    const DSequence<T>& b2 = bias2Param.param();
    bias2View = std::make_unique<ParamView>(b2.frameData(SC_VALUE), nfCount);
    dbias2View = std::make_unique<ParamView>(b2.frameData(SC_GRADIENT), nfCount);
  }
}

template <typename T>
void DNXParamElement<T>::initParams() {
  // The last argument is true only for the weights, which sets them apart from the biases that
  // share the same fans.
  weightParam.init(*this->ctx, weightName, *weights, fanA, fanB, true);
  if (nbiases >= 1) biasParam.init(*this->ctx, biasName, *biases, fanA, fanB, false);
  if (nbiases >= 2) bias2Param.init(*this->ctx, biasName, *biases, fanA, fanB, false);
}

template <typename T>
void DNXParamElement<T>::readParams(std::istream& is) const {
  // The order here must match the order in writeParams, since the stream holds no names.
  weightParam.read(is);
  if (nbiases >= 1) biasParam.read(is);
  if (nbiases >= 2) bias2Param.read(is);
}

template <typename T>
void DNXParamElement<T>::writeParams(std::ostream& os) const {
  weightParam.write(os);
  if (nbiases >= 1) biasParam.write(os);
  if (nbiases >= 2) bias2Param.write(os);
}

// The second bias shares the first one's name, so it is never reached by name.
template <typename T>
const DNXParameter<T>* DNXParamElement<T>::byName(const std::string& name) const {
  if (name == weightName) return &weightParam;
  if (nbiases >= 1 && name == biasName) return &biasParam;
  return nullptr;
}

template <typename T>
bool DNXParamElement<T>::readParams(const std::string& name, HSequence<T>& out) const {
  const DNXParameter<T>* const p = byName(name);
  if (p == nullptr) return false;
  // Gives a copy, so changes to out do not reach the parameter.
  out.clone(p->param());
  return true;
}

template <typename T>
bool DNXParamElement<T>::writeParams(const std::string& name, const HSequence<T>& in) const {
  const DNXParameter<T>* const p = byName(name);
  if (p == nullptr) return false;
  // The same input fills both the value and the gradient parts of the parameter.
  p->param().copy(in, SC_VALUE);
  p->param().copy(in, SC_GRADIENT);
  return true;
}

// The decoder's bias (b2) takes part only while pretraining.
template <typename T>
float DNXParamElement<T>::gradientNorm() {
  // Adds the squared norms, so the total is a sum of squares and not a norm.
  float s = this->findGradientNorm(weightParam);
  if (nbiases >= 1) s += this->findGradientNorm(biasParam);
  if (nbiases >= 2 && this->ctx->pretraining()) s += this->findGradientNorm(bias2Param);
  return s;
}

template <typename T>
void DNXParamElement<T>::update() {
  DNXOptimizer<T>* const opt = this->ctx->opt();
  // The flag passed to the optimizer is false for weights and true for biases.
  opt->update(weightParam, false);
  if (nbiases >= 1) opt->update(biasParam, true);
  if (nbiases >= 2 && this->ctx->pretraining()) opt->update(bias2Param, true);
}

template <typename T>
void DNXParamElement<T>::setZeroGradient() const {
  weightParam.setZeroGradient();
  if (nbiases >= 1) biasParam.setZeroGradient();
  if (nbiases >= 2) bias2Param.setZeroGradient();
}

template <typename T>
DNXAffineElement<T>::DNXAffineElement(DNXContext<T>& ctx, const std::string& name, const dnxns::AffineParam& p,
                                      unsigned nbiases)
    : DNXParamElement<T>(ctx, name, p.has_weights() ? p.weights() : dnxns::LinearParam::default_instance(),
                         p.has_biases() ? p.biases() : dnxns::LinearParam::default_instance(), nbiases) {}

template <typename T>
void DNXAffineElement<T>::init(const DNXFeaturesParam& in, const DNXFeaturesParam& out) {
  // Weights are out x in. The bias has one entry per output. fanA is the input length and fanB the
  // output length.
  DNXParamElement<T>::init(out.length, in.length, out.length, in.length, out.length);
  this->describe(in, out.x);
}

template <typename T>
void DNXAffineElement<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y,
                                  const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias) {
  // Without a bias, beta 0 overwrites Y. With one, the bias is copied into every column first and
  // the product is added to it.
  T beta = 0;
  if (bias.length() != 0) {
    this->ctx->dfn().replicateCol(Y, bias);
    beta = 1;
  }
  Y.gemm(CUBLAS_OP_N, CUBLAS_OP_N, int(W.cols), T(1), W.data.data, int(W.ld), X.data.data, int(X.ld), beta);
}

template <typename T>
void DNXAffineElement<T>::backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                                   const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>& dY,
                                   const vexlas::DenseMatrix<T>& W, const vexlas::DenseMatrix<T>& dW,
                                   const vex::DeviceVector<T>&, const vex::DeviceVector<T>& dbias) {
  // Both gradients are summed with beta 1: dX += Wt dY and dW += dY Xt, so callers must zero them
  // between batches.
  dX.gemm(CUBLAS_OP_T, CUBLAS_OP_N, int(W.rows), T(1), W.data.data, int(W.ld), dY.data.data, int(dY.ld), T(1));
  dW.gemm(CUBLAS_OP_N, CUBLAS_OP_T, int(X.cols), T(1), dY.data.data, int(dY.ld), X.data.data, int(X.ld), T(1));
  if (dbias.length() != 0) this->ctx->dfn().findRowSum(dbias, dY, T(1), T(1));
}

template <typename T>
void DNXAffineElement<T>::forward(const DSequence<T>& x, DSequence<T>& y) {
  T beta = 0;
  if (this->bias().length() != 0) {
    this->ctx->dfn().replicateCol(y, this->bias(), SC_VALUE);
    beta = 1;
  }
  // Uses the same bias rule as the matrix forward, applied to the value part of the whole
  // sequence.
  this->ctx->btg().gemm(CUBLAS_OP_N, CUBLAS_OP_N, T(1), this->W(), x, beta, y, SC_VALUE);
}

template <typename T>
void DNXAffineElement<T>::backward(DSequence<T>& x, const DSequence<T>& y, bool overwrite) {
  // With overwrite the input gradient is replaced, otherwise added to. backwardParams then sums
  // the weight and bias gradients.
  this->ctx->btg().gemm(CUBLAS_OP_T, CUBLAS_OP_N, T(1), this->W(), y, overwrite ? T(0) : T(1), x, SC_GRADIENT);
  backwardParams(x, y);
}

namespace {

// No padding between frames: all frames of both are one matrix each.
template <typename T>
bool packed(const DSequence<T>& x, const DSequence<T>& y) {
  return x.units == x.stride && y.units == y.stride;
}

}  // namespace

template <typename T>
void DNXAffineElement<T>::backwardInput(const DSequence<T>& x, const DSequence<T>& y, unsigned t, unsigned row,
                                        unsigned rows) {
  // A frame t inside the sequence is handled alone. Any other t means all frames: one matrix if
  // packed, otherwise a strided batch of one matrix per frame.
  const bool one = t < y.frames, whole = !one && packed(x, y);
  const unsigned first = one ? t : 0, count = one || whole ? 1 : y.frames;
  const size_t columns = whole ? size_t(y.frames) * y.batch : y.batch;
  // Nothing to do for zero frames or an empty batch. This also keeps the BLAS call from getting a
  // zero size.
  if (count == 0 || columns == 0) return;
  const vexlas::DenseMatrix<T>& w = this->W();
  // Adds the slice of input-gradient rows row..row+rows-1, using weight columns from row. The
  // weight stride of 0 uses the same slice for every frame.
  this->ctx->btg().strideGemm(CUBLAS_OP_T, CUBLAS_OP_N, int(rows), int(columns), int(w.rows), T(1),
                              w.data.data + size_t(row) * w.ld, int(w.ld), 0, y.frameData(SC_GRADIENT, first),
                              int(y.features), y.stride, T(1), x.frameData(SC_GRADIENT, first) + row, int(x.features),
                              x.stride, int(count));
}

template <typename T>
void DNXAffineElement<T>::backwardParams(const DSequence<T>& x, const DSequence<T>& y) {
  vexlas::LasContext* const las = this->ctx->btx();
  // Packed sequences need one product over frames x batch columns. Otherwise each frame is summed
  // into dW in turn.
  if (packed(x, y)) {
    const size_t columns = size_t(y.frames) * y.batch;
    if (columns != 0)
      this->dW().gemm(CUBLAS_OP_N, CUBLAS_OP_T, int(columns), T(1), y.frameData(SC_GRADIENT), int(y.features),
                      x.frameData(SC_VALUE), int(x.features), T(1));
  } else {
    for (uint32_t t = 0; t < y.frames; ++t) {
      const DSequencePart<T> dY(las, y, SC_GRADIENT, t), X(las, x, SC_VALUE, t);
      this->dW().gemm(CUBLAS_OP_N, CUBLAS_OP_T, int(x.batch), T(1), dY.data.data, int(dY.ld), X.data.data, int(X.ld),
                      T(1));
    }
  }
  if (this->dbias().length() != 0) this->ctx->dfn().findRowSum(this->dbias(), y, SC_GRADIENT);
}

template <typename T>
void DNXKernel<T>::forward(const DSequence<T>& x, DSequence<T>& y) {
  // Frames go forward in order, and the backward below goes in reverse from the last frame.
  for (uint32_t t = 0; t < x.frames; ++t) forward(x, y, t);
}

template <typename T>
void DNXKernel<T>::backward(DSequence<T>& x, const DSequence<T>& y) {
  for (uint32_t t = y.frames; t-- > 0;) backward(x, y, t);
}

template <typename T>
void DNXKernel<T>::forward(const DSequence<T>& x, const DSequence<T>& y, unsigned t) {
  vexlas::LasContext* const las = context->btx();
  // Cuts frame t out of each sequence and passes it to the matrix forward of the subclass.
  forward(DSequencePart<T>(las, x, SC_VALUE, t), DSequencePart<T>(las, y, SC_VALUE, t));
}

template <typename T>
void DNXKernel<T>::backward(const DSequence<T>& x, const DSequence<T>& y, unsigned t) {
  vexlas::LasContext* const las = context->btx();
  // Gives the backward of frame t both the value and gradient parts of the input and the output.
  backward(DSequencePart<T>(las, x, SC_VALUE, t), DSequencePart<T>(las, x, SC_GRADIENT, t),
           DSequencePart<T>(las, y, SC_VALUE, t), DSequencePart<T>(las, y, SC_GRADIENT, t));
}

// Only float versions are built. Other element types would need their own instantiation lines.
template class DNXElement<float>;
template class DNXParamElement<float>;
template class DNXParamFilterElement<float>;
template class DNXAffineElement<float>;
template class DNXKernel<float>;
template class DNXParamKernel<float>;
template class DNXParamFilterKernel<float>;

}  // namespace dnxnet
