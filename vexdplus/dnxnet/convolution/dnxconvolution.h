// 2-D convolution as unfold-and-multiply, one sample at a time: the forward
// pass unfolds the input into one column per output position (im2col) and
// multiplies it with the weights; the backward pass gathers the output
// gradient into one column per input position and multiplies it with the
// rearranged weights, then adds the weight and bias gradients.
#pragma once

#include "dnxnet/common/dnxgemm.h"
#include "dnxnet/convolution/dnxconv_values.h"
#include "inc/vexlas.h"
#include "inc/vexvectors.h"

namespace dnxnet {

template <typename T>
class DNXConvServiceEx {
public:
  explicit DNXConvServiceEx(vexlas::BlasContext const& blas);
  virtual ~DNXConvServiceEx() {}
  DNXConvServiceEx(DNXConvServiceEx const&) = delete;
  DNXConvServiceEx& operator=(DNXConvServiceEx const&) = delete;

  // Registers a geometry, growing the work buffers' sizes; returns its weight count.
  unsigned prepare(DNXConValues const& v);

  // X: one input frame (inChannels x inputArea rows, one column per sample);
  // Y: the frame's output. bias has length 0 when the element has none.
  void forward(vexlas::DenseMatrix<T> const& X, vexlas::DenseMatrix<T> const& Y, vexlas::DenseMatrix<T> const& W,
               vex::DeviceVector<T> const& bias, DNXConValues const& v);
  // Adds the input gradient into dX, the weight gradient into dW and the bias
  // gradient into dbias (skipped when its length is 0).
  void backpropagate(vexlas::DenseMatrix<T> const& X, vexlas::DenseMatrix<T> const& dX,
                     vexlas::DenseMatrix<T> const& dY, vexlas::DenseMatrix<T> const& W,
                     vexlas::DenseMatrix<T> const& dW, vex::DeviceVector<T> const& dbias, DNXConValues const& v);

  // The steps, each over count samples whose columns lie ldx (ldy) apart.
  void initFeedforward(DNXConValues const& v);
  void _forward(T const* x, unsigned ldx, T* y, unsigned ldy, unsigned count, vexlas::DenseMatrix<T> const& W,
                vex::DeviceVector<T> const& bias, DNXConValues const& v);
  void initBackpropagate(vexlas::DenseMatrix<T> const& W, DNXConValues const& v);
  void _backpropagate(T* dx, unsigned ldx, T const* dy, unsigned ldy, unsigned count,
                      vexlas::DenseMatrix<T> const& Wt, DNXConValues const& v);
  void addWeightGradient(T const* x, unsigned ldx, T const* dy, unsigned ldy, unsigned count,
                         vexlas::DenseMatrix<T> const& dW, DNXConValues const& v);
  void addBiasGradient(T const* dy, unsigned ldy, unsigned count, vex::DeviceVector<T> const& dbias,
                       DNXConValues const& v);

  vexlas::BlasContext const* blas;
  BatchGemmContext<T> gemm;
  unsigned maxOutArea = 0;
  unsigned maxUnfold = 0;
  unsigned maxWeights = 0;
  vex::DeviceVector<T> ones;
  vex::DeviceVector<T> unfold;
  vex::DeviceVector<T> weightsT;

private:
  unsigned chunkSamples() const;
  void unfoldSamples(T const* x, unsigned ldx, unsigned count, DNXConValues const& v);
  vexlas::LasContext* las() const { return const_cast<vexlas::BlasContext*>(blas); }
};

}  // namespace dnxnet
