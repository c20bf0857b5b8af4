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
  explicit DNXConvServiceEx(const vexlas::BlasContext& blas);
  virtual ~DNXConvServiceEx() {}
  DNXConvServiceEx(const DNXConvServiceEx&) = delete;
  DNXConvServiceEx& operator=(const DNXConvServiceEx&) = delete;

  // Registers a geometry, growing the work buffers' sizes; returns its weight count.
  unsigned prepare(const DNXConValues& v);

  // X: one input frame (inChannels x inputArea rows, one column per sample);
  // Y: the frame's output. bias has length 0 when the element has none.
  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y, const vexlas::DenseMatrix<T>& W,
               const vex::DeviceVector<T>& bias, const DNXConValues& v);
  // Adds the input gradient into dX, the weight gradient into dW and the bias
  // gradient into dbias (skipped when its length is 0).
  void backpropagate(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                     const vexlas::DenseMatrix<T>& dY, const vexlas::DenseMatrix<T>& W,
                     const vexlas::DenseMatrix<T>& dW, const vex::DeviceVector<T>& dbias, const DNXConValues& v);

  // The steps, each over count samples whose columns lie ldx (ldy) apart.
  void initFeedforward(const DNXConValues& v);
  void _forward(T const* x, unsigned ldx, T* y, unsigned ldy, unsigned count, const vexlas::DenseMatrix<T>& W,
                const vex::DeviceVector<T>& bias, const DNXConValues& v);
  void initBackpropagate(const vexlas::DenseMatrix<T>& W, const DNXConValues& v);
  void _backpropagate(T* dx, unsigned ldx, T const* dy, unsigned ldy, unsigned count, const vexlas::DenseMatrix<T>& Wt,
                      const DNXConValues& v);
  void addWeightGradient(T const* x, unsigned ldx, T const* dy, unsigned ldy, unsigned count,
                         const vexlas::DenseMatrix<T>& dW, const DNXConValues& v);
  void addBiasGradient(T const* dy, unsigned ldy, unsigned count, const vex::DeviceVector<T>& dbias,
                       const DNXConValues& v);

  const vexlas::BlasContext* blas;
  BatchGemmContext<T> gemm;
  unsigned maxOutArea = 0;
  unsigned maxUnfold = 0;
  unsigned maxWeights = 0;
  vex::DeviceVector<T> ones;
  vex::DeviceVector<T> unfold;
  vex::DeviceVector<T> weightsT;

private:
  unsigned chunkSamples() const;
  void unfoldSamples(T const* x, unsigned ldx, unsigned count, const DNXConValues& v);
  vexlas::LasContext* las() const { return const_cast<vexlas::BlasContext*>(blas); }
};

}  // namespace dnxnet
