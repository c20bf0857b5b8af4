// Elements hold a layer's trainable parameters and compute with them;
// kernels run an element over the frames of a sequence. DNXParamElement is
// the general element of a weight matrix W and up to two bias vectors (the
// second, one entry per column of W, serves the decoder of pretraining);
// DNXAffineElement is y = W x + b.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/common/dnxparams.h"
#include "dnxnet/common/dnxstructs.h"
#include "dnxnet/dnxfeatures.h"
#include "dnxnet/dnxnet_core.pb.h"
#include "dnxnet/elements/dnxnode.h"

namespace dnxnet {

// Floats of parameter storage a model may have, its four header words
// included: the storage is exchanged with R as one vector.
constexpr uint64_t parameterStorageMax = 2147483647;

template <typename T>
class DNXElement : public DNXNode<T> {
public:
  DNXElement(DNXContext<T>& ctx, const std::string& name) : ctx(&ctx), name(name) {}

  bool traverse(DNXVisitor<T>& visitor) override { return visitor.visit(*this); }
  virtual void initParams() = 0;
  virtual void initParamNames(std::vector<std::string>& names, unsigned id) = 0;
  virtual void createParams() = 0;
  virtual void readParams(std::istream& is) const = 0;
  virtual void writeParams(std::ostream& os) const = 0;
  // By name, between the element and a host copy of values and gradients.
  virtual bool readParams(const std::string& name, HSequence<T>& out) const = 0;
  virtual bool writeParams(const std::string& name, const HSequence<T>& in) const = 0;
  // Floats of the element's share of the parameter storage (values and two
  // optimizer states per parameter).
  virtual uint64_t paramLength() const = 0;
  // Sum of the squared gradient norms of the element's parameters.
  virtual float gradientNorm() = 0;
  virtual void update() = 0;

  // Squared Euclidean norm of p's gradient, padding excluded.
  float findGradientNorm(const DNXParameter<T>& p) const;

  DNXParamInfo info;
  DNXContext<T>* ctx;
  std::string name;
};

template <typename T>
class DNXParamElement : public DNXElement<T> {
public:
  using ParamView = ParamVector<T, vex::DeviceVector<T>>;

  // The initializer messages must outlive the element.
  DNXParamElement(DNXContext<T>& ctx, const std::string& name, const dnxns::LinearParam& weights,
                  const dnxns::LinearParam& biases, unsigned nbiases);

  void initParams() override;
  void initParamNames(std::vector<std::string>& names, unsigned id) override;
  void createParams() override;
  void readParams(std::istream& is) const override;
  void writeParams(std::ostream& os) const override;
  bool readParams(const std::string& name, HSequence<T>& out) const override;
  bool writeParams(const std::string& name, const HSequence<T>& in) const override;
  uint64_t paramLength() const override { return 3 * total; }
  float gradientNorm() override;
  void update() override;

  // One frame: X input (features x batch), Y output.
  virtual void forward(const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>&,
                       const vex::DeviceVector<T>&) {}
  virtual void backward(const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>&,
                        const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>&, const vexlas::DenseMatrix<T>&,
                        const vex::DeviceVector<T>&, const vex::DeviceVector<T>&) {}

  // Sizes W (ndxr x nf) and the biases. The sizes come in 64 bits so that no
  // product of the caller's wraps; an element whose storage no R vector can
  // hold (parameterStorageMax) faults naming it.
  void init(uint64_t ndxr, uint64_t nf, uint64_t nbias, uint64_t fanA, uint64_t fanB);
  void init(uint64_t ndxr, uint64_t nf) { init(ndxr, nf, ndxr, nf, ndxr); }
  // The info words of an element fed samples of shape in: input x, y,
  // channels and the number of outputs.
  void describe(const DNXFeaturesParam& in, unsigned outputs) {
    this->info.channels = in.channels;
    this->info.outputs = outputs;
    this->info.sizeX = in.x;
    this->info.sizeY = in.y;
  }
  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y) { forward(X, Y, W(), bias()); }
  void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& Y,
                const vexlas::DenseMatrix<T>& dY) {
    backward(X, dX, Y, dY, W(), dW(), bias(), dbias());
  }
  void setZeroGradient() const;

  const vexlas::DenseMatrix<T>& W() const { return *wView; }
  const vexlas::DenseMatrix<T>& dW() const { return *dwView; }
  const vex::DeviceVector<T>& bias() const { return nbiases >= 1 ? *biasView : empty; }
  const vex::DeviceVector<T>& dbias() const { return nbiases >= 1 ? *dbiasView : empty; }
  const vex::DeviceVector<T>& bias2() const { return nbiases >= 2 ? *bias2View : empty; }
  const vex::DeviceVector<T>& dbias2() const { return nbiases >= 2 ? *dbias2View : empty; }
  unsigned nf() const { return nfCount; }
  unsigned ndxr() const { return ndxrCount; }
  unsigned nbias() const { return nbiasCount; }
  const DNXParameter<T>& weightParameter() const { return weightParam; }
  const DNXParameter<T>& biasParameter() const { return biasParam; }
  const DNXParameter<T>& bias2Parameter() const { return bias2Param; }

protected:
  const dnxns::LinearParam* weights;
  const dnxns::LinearParam* biases;
  std::string weightName;
  std::string biasName;
  unsigned nbiases;
  unsigned nfCount = 0;
  unsigned ndxrCount = 0;
  unsigned nbiasCount = 0;
  unsigned fanA = 0;
  unsigned fanB = 0;
  uint64_t total = 0;  // padded floats of W and the biases, one copy
  DNXParameter<T> weightParam;
  DNXParameter<T> biasParam;
  DNXParameter<T> bias2Param;
  vex::DeviceVector<T> empty;
  std::unique_ptr<DParamMatrix<T>> wView;
  std::unique_ptr<DParamMatrix<T>> dwView;
  std::unique_ptr<ParamView> biasView;
  std::unique_ptr<ParamView> bias2View;
  std::unique_ptr<ParamView> dbiasView;
  std::unique_ptr<ParamView> dbias2View;

private:
  const DNXParameter<T>* byName(const std::string& name) const;
};

// An element that works on whole sequences (batch normalisation, random modulation).
template <typename T>
class DNXParamFilterElement : public DNXParamElement<T> {
public:
  using DNXParamElement<T>::DNXParamElement;
  using DNXParamElement<T>::forward;
  using DNXParamElement<T>::backward;

  // Sizes the element for input samples of the given shape; returns the output shape.
  virtual DNXFeaturesParam init(const DNXFeaturesParam& input) = 0;
  virtual void forward(const DSequence<T>& x, DSequence<T>& y) = 0;
  // x carries the input values and receives the input gradients.
  virtual void backward(const DSequence<T>& x, const DSequence<T>& y) = 0;
  // Whether backwardParams is available: the parameter gradients of backward
  // without the input gradients.
  virtual bool separable() const { return false; }
  virtual void backwardParams(const DSequence<T>&, const DSequence<T>&) {
    vex::fault("element %s cannot leave out its input gradient", this->name.c_str());
  }
};

template <typename T>
class DNXAffineElement : public DNXParamElement<T> {
public:
  DNXAffineElement(DNXContext<T>& ctx, const std::string& name, const dnxns::AffineParam& p, unsigned nbiases);
  static std::unique_ptr<DNXAffineElement> create(DNXContext<T>& ctx, const std::string& name,
                                                  const dnxns::AffineParam& p, unsigned nbiases) {
    return std::make_unique<DNXAffineElement>(ctx, name, p, nbiases);
  }

  using DNXParamElement<T>::init;
  using DNXParamElement<T>::forward;
  using DNXParamElement<T>::backward;
  // W is out.length x in.length, b out.length, b2 in.length.
  void init(const DNXFeaturesParam& in, const DNXFeaturesParam& out);

  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y, const vexlas::DenseMatrix<T>& W,
               const vex::DeviceVector<T>& bias) override;
  void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& Y,
                const vexlas::DenseMatrix<T>& dY, const vexlas::DenseMatrix<T>& W, const vexlas::DenseMatrix<T>& dW,
                const vex::DeviceVector<T>& bias, const vex::DeviceVector<T>& dbias) override;
  // All frames at once; backward adds into x's gradients, or writes them
  // with overwrite.
  void forward(const DSequence<T>& x, DSequence<T>& y);
  void backward(DSequence<T>& x, const DSequence<T>& y, bool overwrite = false);
  // Rows row to row + rows - 1 of x's gradients += the same columns of W,
  // transposed, times y's gradients: in frame t, or in every frame when t is
  // not below the frame count (one product when both sequences are packed).
  void backwardInput(const DSequence<T>& x, const DSequence<T>& y, unsigned t, unsigned row, unsigned rows);
  // All frames: dW += the sum over t of dY_t X_tᵀ (one product when packed),
  // db += their row sums.
  void backwardParams(const DSequence<T>& x, const DSequence<T>& y);
};

template <typename T>
class DNXKernel : public DNXNode<T> {
public:
  DNXKernel(DNXContext<T>& ctx, const std::string& name) : context(&ctx), kernelName(name) {}

  bool traverse(DNXVisitor<T>&) override { return true; }
  // Frames 0 upward.
  virtual void forward(const DSequence<T>& x, DSequence<T>& y);
  // Last frame downward.
  virtual void backward(DSequence<T>& x, const DSequence<T>& y);
  virtual void setZeroGradient() const {}
  // Whether backwardParams is available: the parameter gradients of backward
  // without the input gradient, for an input whose gradient nobody reads.
  virtual bool separable() const { return false; }
  // Whether forward writes every value of its output, whatever the output
  // held: the layer need not clear it first.
  virtual bool writesOutput() const { return false; }
  // Whether backward can write every value of the input gradient, whatever
  // it held, instead of adding to it: a layer whose input no other consumer
  // reads need not clear the gradient first.
  virtual bool writesInputGradient() const { return false; }
  // Set by such a layer for the length of its backward pass: the input
  // gradient is written, not added to.
  bool overwriteInput = false;
  virtual void backwardParams(const DSequence<T>&, const DSequence<T>&) {
    vex::fault("kernel %s cannot leave out its input gradient", kernelName.c_str());
  }
  virtual void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y) = 0;
  virtual void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                        const vexlas::DenseMatrix<T>& Y, const vexlas::DenseMatrix<T>& dY) = 0;

  // One frame.
  void forward(const DSequence<T>& x, const DSequence<T>& y, unsigned t);
  void backward(const DSequence<T>& x, const DSequence<T>& y, unsigned t);
  const std::string& name() const { return kernelName; }
  DNXContext<T>& ctx() const { return *context; }

private:
  DNXContext<T>* context;
  std::string kernelName;
};

template <typename T>
class DNXParamKernel : public DNXKernel<T> {
public:
  explicit DNXParamKernel(DNXParamElement<T>& e) : DNXKernel<T>(*e.ctx, e.name), element(e) {}

  using DNXKernel<T>::forward;
  using DNXKernel<T>::backward;
  bool traverse(DNXVisitor<T>& visitor) override { return element.traverse(visitor); }
  void setZeroGradient() const override { element.setZeroGradient(); }
  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y) override { element.forward(X, Y); }
  void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& Y,
                const vexlas::DenseMatrix<T>& dY) override {
    element.backward(X, dX, Y, dY);
  }

  DNXParamElement<T>& element;
};

template <typename T>
class DNXParamFilterKernel : public DNXParamKernel<T> {
public:
  explicit DNXParamFilterKernel(DNXParamFilterElement<T>& e) : DNXParamKernel<T>(e), filter(e) {}

  using DNXParamKernel<T>::forward;
  using DNXParamKernel<T>::backward;
  void forward(const DSequence<T>& x, DSequence<T>& y) override { filter.forward(x, y); }
  void backward(DSequence<T>& x, const DSequence<T>& y) override { filter.backward(x, y); }
  bool separable() const override { return filter.separable(); }
  void backwardParams(const DSequence<T>& x, const DSequence<T>& y) override { filter.backwardParams(x, y); }

  DNXParamFilterElement<T>& filter;
};

}  // namespace dnxnet
