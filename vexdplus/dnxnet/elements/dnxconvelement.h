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
  DNXConvolutionElement(DNXContext<T>& ctx, std::string const& name, dnxns::ConvolutionalParam const& p);
  static std::unique_ptr<DNXConvolutionElement> create(DNXContext<T>& ctx, std::string const& name,
                                                       dnxns::ConvolutionalParam const& p);

  using DNXParamElement<T>::init;
  // unit: the window area of the pooling layer that follows (1 otherwise).
  virtual DNXFeaturesParam init(DNXFeaturesParam const& input, unsigned unit) = 0;
};

template <typename T>
class DNXConvolutionImpl : public DNXConvolutionElement<T> {
public:
  DNXConvolutionImpl(DNXContext<T>& ctx, std::string const& name, dnxns::ConvolutionalParam const& p);

  using DNXConvolutionElement<T>::init;
  using DNXConvolutionElement<T>::forward;
  using DNXConvolutionElement<T>::backward;
  DNXFeaturesParam init(DNXFeaturesParam const& input, unsigned unit) override;
  void forward(vexlas::DenseMatrix<T> const& X, vexlas::DenseMatrix<T> const& Y, vexlas::DenseMatrix<T> const& W,
               vex::DeviceVector<T> const& bias) override;
  void backward(vexlas::DenseMatrix<T> const& X, vexlas::DenseMatrix<T> const& dX, vexlas::DenseMatrix<T> const& Y,
                vexlas::DenseMatrix<T> const& dY, vexlas::DenseMatrix<T> const& W, vexlas::DenseMatrix<T> const& dW,
                vex::DeviceVector<T> const& bias, vex::DeviceVector<T> const& dbias) override;

  dnxns::ConvolutionalParam const* param;
  DNXConvServiceEx<T>& service;
  std::unique_ptr<DNXConValues> values;
};

template <typename T>
class DNXPoolingKernel : public DNXKernel<T> {
public:
  using DNXKernel<T>::DNXKernel;
  static std::unique_ptr<DNXPoolingKernel> create(DNXContext<T>& ctx, std::string const& name,
                                                  dnxns::PoolingParam const& p);

  virtual DNXFeaturesParam init(DNXFeaturesParam const& input) = 0;
};

template <typename T>
class DNXPoolingImpl : public DNXPoolingKernel<T> {
public:
  DNXPoolingImpl(DNXContext<T>& ctx, std::string const& name, dnxns::PoolingParam const& p);

  using DNXPoolingKernel<T>::forward;
  using DNXPoolingKernel<T>::backward;
  DNXFeaturesParam init(DNXFeaturesParam const& input) override;
  // The frame loops, keeping each frame's locations apart.
  void forward(DSequence<T> const& x, DSequence<T>& y) override;
  void backward(DSequence<T>& x, DSequence<T> const& y) override;
  void forward(vexlas::DenseMatrix<T> const& X, vexlas::DenseMatrix<T> const& Y) override;
  void backward(vexlas::DenseMatrix<T> const& X, vexlas::DenseMatrix<T> const& dX, vexlas::DenseMatrix<T> const& Y,
                vexlas::DenseMatrix<T> const& dY) override;

  dnxns::PoolingParam const* param;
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
