/*
 * Builds convolution and pooling layers from their description messages and passes their work to
 * the context's convolution and pooling services. Each init builds a geometry values object from
 * the incoming feature size and the kernel message, gives it to the service, and returns the
 * output feature size for the next layer. After that, forward and backward only pass matrices plus
 * those values to the service. The pooling kernel keeps one record per frame. Its sequence loops
 * set a frame counter before each per-frame matrix call, so backward reads the records that
 * forward filled for the same frames.
 */
#include "dnxnet/elements/dnxconvelement.h"

#include "inc/vexexcept.h"

namespace dnxnet {

namespace {

// Uses the message's default kernel when none is set, so shape, stride and padding read as the
// message defaults rather than failing.
template <typename M>
const dnxns::KernelParam& kernelOf(M const& p) {
  return p.has_kernel() ? p.kernel() : dnxns::KernelParam::default_instance();
}

// Packs an input width and height into the Size message that the values constructors take.
dnxns::Size sizeOf(unsigned x, unsigned y) {
  dnxns::Size s;
  s.set_x(x);
  s.set_y(y);
  return s;
}

}  // namespace

// One bias vector exactly when the description has a biases message (an
// empty one counts); never a second.
template <typename T>
DNXConvolutionElement<T>::DNXConvolutionElement(DNXContext<T>& ctx, const std::string& name,
                                                const dnxns::ConvolutionalParam& p)
    : DNXParamElement<T>(ctx, name, p.has_weights() ? p.weights() : dnxns::LinearParam::default_instance(),
                         p.has_biases() ? p.biases() : dnxns::LinearParam::default_instance(), p.has_biases() ? 1 : 0) {
}

// The only concrete convolution is DNXConvolutionImpl, so callers hold the abstract element.
template <typename T>
std::unique_ptr<DNXConvolutionElement<T>> DNXConvolutionElement<T>::create(DNXContext<T>& ctx, const std::string& name,
                                                                           const dnxns::ConvolutionalParam& p) {
  return std::make_unique<DNXConvolutionImpl<T>>(ctx, name, p);
}

template <typename T>
DNXConvolutionImpl<T>::DNXConvolutionImpl(DNXContext<T>& ctx, const std::string& name,
                                          const dnxns::ConvolutionalParam& p)
    : DNXConvolutionElement<T>(ctx, name, p), param(&p), service(ctx.convService()) {}

// Can be called again: each call replaces values and re-prepares the service, so the later
// geometry wins.
template <typename T>
DNXFeaturesParam DNXConvolutionImpl<T>::init(const DNXFeaturesParam& in, unsigned unit) {
  const dnxns::KernelParam& k = kernelOf(*param);
  // The weights are sized in 64 bits first: a filter too large for the
  // storage is refused before its 32-bit geometry could wrap.
  const uint64_t area = uint64_t(k.shape().x()) * k.shape().y(), filters = param->filters();
  // When the window area alone exceeds the limit, the product with channels is never formed; rows
  // then carries that area, and the base init faults on it.
  const uint64_t rows = area > parameterStorageMax ? area : area * in.channels;
  // Weights are rows x filters, and each filter gets a bias. fanB is filters x area / unit in
  // float: 64 filters of 3x3 before a 2x2 pool give 576 / 4 = 144.
  DNXParamElement<T>::init(rows, filters, filters, rows, uint64_t(float(filters * area) / float(unit)));
  auto next = std::make_unique<DNXConValues>(sizeOf(in.x, in.y), k.shape(), k.stride(), k.padding(), in.channels,
                                             param->filters());
  values = std::move(next);
  const DNXConValues& v = *values;
  // The service must see the new geometry before any forward or backward that passes these values.
  service.prepare(v);
  const DNXFeaturesParam out(v.param.output.x(), v.param.output.y(), v.outChannels);
  if (gVerbose)
    vex::printf("initialized convolutional layer '%s' with %ux%u outputs in %u channels\n", this->name.c_str(), out.x,
                out.y, out.channels);
  // The info fields give input channels, filters and filter size as prepared, not as written in
  // the message.
  this->info.channels = in.channels;
  this->info.outputs = v.outChannels;
  this->info.sizeX = v.param.filter.x();
  this->info.sizeY = v.param.filter.y();
  return out;
}

template <typename T>
void DNXConvolutionImpl<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y,
                                    const vexlas::DenseMatrix<T>& W, const vex::DeviceVector<T>& bias) {
  service.forward(X, Y, W, bias, *values);
}

// Y and the bias are not used, and no overwrite flag is passed, so this call adds to dX.
template <typename T>
void DNXConvolutionImpl<T>::backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                                     const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>& dY,
                                     const vexlas::DenseMatrix<T>& W, const vexlas::DenseMatrix<T>& dW,
                                     const vex::DeviceVector<T>&, const vex::DeviceVector<T>& dbias) {
  service.backpropagate(X, dX, dY, W, dW, dbias, *values);
}

// Unlike backward, this reads the element's own W, dW and dbias and lets the caller choose to
// overwrite or add.
template <typename T>
void DNXConvolutionImpl<T>::backpropagate(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                                          const vexlas::DenseMatrix<T>& dY, bool overwrite) {
  service.backpropagate(X, dX, dY, this->W(), this->dW(), this->dbias(), *values, overwrite);
}

template <typename T>
std::unique_ptr<DNXPoolingKernel<T>> DNXPoolingKernel<T>::create(DNXContext<T>& ctx, const std::string& name,
                                                                 const dnxns::PoolingParam& p) {
  return std::make_unique<DNXPoolingImpl<T>>(ctx, name, p);
}

template <typename T>
DNXPoolingImpl<T>::DNXPoolingImpl(DNXContext<T>& ctx, const std::string& name, const dnxns::PoolingParam& p)
    : DNXPoolingKernel<T>(ctx, name), param(&p), service(ctx.poolService()) {}

// Records are cleared because their kind depends on the pooling type, which a new description may
// change.
template <typename T>
DNXFeaturesParam DNXPoolingImpl<T>::init(const DNXFeaturesParam& in) {
  const dnxns::KernelParam& k = kernelOf(*param);
  auto next = std::make_unique<DNXPoolValues>(sizeOf(in.x, in.y), k.shape(), k.stride(), k.padding(), param->type());
  values = std::move(next);
  records.clear();
  const DNXFilterParam& g = values->param;
  // Pooling keeps the channel count and changes only the spatial size.
  output = DNXFeaturesParam(g.output.x(), g.output.y(), in.channels);
  if (gVerbose)
    vex::printf("initialized pooling layer '%s' with %ux%u outputs in %u channels\n", this->name().c_str(), output.x,
                output.y, in.channels);
  return output;
}

// Max and stochastic pooling remember locations; average pooling needs none.
template <typename T>
DNXPoolBaseRec<T>& DNXPoolingImpl<T>::record(unsigned t) {
  // Records grow on demand up to frame t. Earlier ones stay, so a later frame never disturbs an
  // earlier frame's locations.
  while (records.size() <= t) {
    const bool located = values->type == dnxns::PoolingParam_PoolingType_POOL_MAX ||
                         values->type == dnxns::PoolingParam_PoolingType_POOL_STOCHASTIC;
    records.push_back(located ? std::make_unique<DNXPoolLocRec<T>>() : std::make_unique<DNXPoolBaseRec<T>>());
  }
  return *records[t];
}

template <typename T>
bool DNXPoolingImpl<T>::writesInputGradient() const {
  return DNXPoolServiceEx<T>::storesGradient(*values);
}

// frame is a member, not a local, because the matrix forward reached through DNXKernel reads it to
// pick the record.
template <typename T>
void DNXPoolingImpl<T>::forward(const DSequence<T>& x, DSequence<T>& y) {
  for (frame = 0; frame < x.frames; ++frame) DNXKernel<T>::forward(x, y, frame);
}

template <typename T>
void DNXPoolingImpl<T>::backward(DSequence<T>& x, const DSequence<T>& y) {
  // Counts down from frames-1 to 0, so a zero-frame sequence makes no call and never wraps.
  for (frame = y.frames; frame-- > 0;) DNXKernel<T>::backward(x, y, frame);
}

template <typename T>
void DNXPoolingImpl<T>::forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y) {
  DNXPoolBaseRec<T>& rec = record(frame);
  // One slot per output value per column. With 12x12x32 outputs and 8 columns that is 4608 x 8
  // slots.
  rec.alloc(size_t(output.length) * X.cols);
  service.forward(X, Y, output.channels, rec, *values, this->ctx().training());
}

template <typename T>
void DNXPoolingImpl<T>::backward(const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>& dX,
                                 const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>& dY) {
  // Reads the record by the current frame, so it must follow the forward of that same frame.
  service.backpropagate(dX, dY, output.channels, record(frame), *values, this->overwriteInput);
}

template class DNXConvolutionElement<float>;
template class DNXConvolutionImpl<float>;
template class DNXPoolingKernel<float>;
template class DNXPoolingImpl<float>;

}  // namespace dnxnet
