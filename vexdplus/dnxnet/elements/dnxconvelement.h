// The convolution element (filters and biases, run frame by frame through
// the context's convolution service) and the pooling kernel (no parameters,
// through the pooling service), each sized from the description in init.
#pragma once

#include <memory>
#include <vector>

#include "dnxnet/convolution/dnxconv_values.h"
#include "dnxnet/elements/dnxelement.h"

namespace dnxnet {

template <typename T>
class DNXConvolutionElement : public DNXParamElement<T> {
public:
  DNXConvolutionElement(DNXContext<T>& ctx, const std::string& name, const dnxns::ConvolutionalParam& p);
  static std::unique_ptr<DNXConvolutionElement> create(DNXContext<T>& ctx, const std::string& name,
                                                       const dnxns::ConvolutionalParam& p);

  using DNXParamElement<T>::init;
  // unit: the window area of the pooling layer that follows (1 otherwise).
  virtual DNXFeaturesParam init(const DNXFeaturesParam& input, unsigned unit) = 0;
  // The backward pass of one frame, which writes the input gradient with
  // overwrite and adds to it otherwise.
  virtual void backpropagate(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                             const vexlas::DenseMatrix<T>& dY, bool overwrite) = 0;
};

template <typename T>
class DNXConvolutionImpl : public DNXConvolutionElement<T> {
public:
  DNXConvolutionImpl(DNXContext<T>& ctx, const std::string& name, const dnxns::ConvolutionalParam& p);

  using DNXConvolutionElement<T>::init;
  using DNXConvolutionElement<T>::forward;
  using DNXConvolutionElement<T>::backward;
  DNXFeaturesParam init(const DNXFeaturesParam& input, unsigned unit) override;
  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y, const vexlas::DenseMatrix<T>& W,
               const vex::DeviceVector<T>& bias) override;
  void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& Y,
                const vexlas::DenseMatrix<T>& dY, const vexlas::DenseMatrix<T>& W, const vexlas::DenseMatrix<T>& dW,
                const vex::DeviceVector<T>& bias, const vex::DeviceVector<T>& dbias) override;
  void backpropagate(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& dY,
                     bool overwrite) override;

  const dnxns::ConvolutionalParam* param;
  DNXConvServiceEx<T>& service;
  std::unique_ptr<DNXConValues> values;
};

template <typename T>
class DNXPoolingKernel : public DNXKernel<T> {
public:
  using DNXKernel<T>::DNXKernel;
  static std::unique_ptr<DNXPoolingKernel> create(DNXContext<T>& ctx, const std::string& name,
                                                  const dnxns::PoolingParam& p);

  virtual DNXFeaturesParam init(const DNXFeaturesParam& input) = 0;
};

template <typename T>
class DNXPoolingImpl : public DNXPoolingKernel<T> {
public:
  DNXPoolingImpl(DNXContext<T>& ctx, const std::string& name, const dnxns::PoolingParam& p);

  using DNXPoolingKernel<T>::forward;
  using DNXPoolingKernel<T>::backward;
  DNXFeaturesParam init(const DNXFeaturesParam& input) override;
  bool writesOutput() const override { return true; }
  bool writesInputGradient() const override;
  // The frame loops, keeping each frame's locations apart.
  void forward(const DSequence<T>& x, DSequence<T>& y) override;
  void backward(DSequence<T>& x, const DSequence<T>& y) override;
  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y) override;
  void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& Y,
                const vexlas::DenseMatrix<T>& dY) override;

  const dnxns::PoolingParam* param;
  DNXFeaturesParam output;
  DNXPoolServiceEx<T>& service;
  std::unique_ptr<DNXPoolValues> values;
  // One location record per frame, so that the backward pass of frame t reads
  // the locations its own forward pass chose.
  std::vector<std::unique_ptr<DNXPoolBaseRec<T>>> records;

private:
  DNXPoolBaseRec<T>& record(unsigned t);
  unsigned frame = 0;  // frame of the matrix call in progress
};

}  // namespace dnxnet
