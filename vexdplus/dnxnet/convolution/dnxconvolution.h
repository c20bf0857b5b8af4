// 2-D convolution as unfold-and-multiply over a chunk of samples. The
// forward pass unfolds the chunk's input into one row per sample and output
// position, one column per filter element (im2col), multiplies it with the
// weights in one product and places the rows into the output planes. The
// backward pass lays the chunk's output gradient out the same way, so that
// the weight gradient of the chunk is one product with the unfolded input,
// and the input gradient is one product with the weights followed by folding
// the columns back onto the input positions (col2im). The chunks of a frame
// run side by side, each with work buffers of its own. On the host backend
// the passes of stride 1 are computed directly instead (dnxconvdirect.h).
#pragma once

#include "dnxnet/common/dnxgemm.h"
#include "dnxnet/convolution/dnxconv_values.h"
#include "dnxnet/convolution/dnxconvdirect.h"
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
  // Adds the input gradient into dX (writes it, with overwrite), the weight
  // gradient into dW and the bias gradient into dbias (skipped when its
  // length is 0); dX without storage (a null data pointer) leaves the input
  // gradient out.
  void backpropagate(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX,
                     const vexlas::DenseMatrix<T>& dY, const vexlas::DenseMatrix<T>& W,
                     const vexlas::DenseMatrix<T>& dW, const vex::DeviceVector<T>& dbias, const DNXConValues& v,
                     bool overwrite = false);

  const vexlas::BlasContext* blas;
  BatchGemmContext<T> gemm;
  // Largest sizes of a chunk's buffers over the geometries prepared.
  unsigned chunkOutArea = 0;
  unsigned chunkUnfold = 0;
  unsigned chunkOutput = 0;
  vex::DeviceVector<T> ones;      // a 1 per output position of a chunk
  vex::DeviceVector<T> unfold;    // per slot: the chunk's unfolded input, or its column gradients
  vex::DeviceVector<T> outputs;   // per slot: the chunk's output or its gradient, one row per sample and position
  vex::DeviceVector<T> partials;  // per group of chunks: its weight gradient, then its bias gradient
  DNXDirectConvolution<T> direct;  // stride 1 on the host backend

private:
  static unsigned chunkSamples(const DNXConValues& v);
  void ensureSlots(unsigned slots);
  void unfoldSamples(T const* x, unsigned ldx, unsigned count, T* dst, const DNXConValues& v);
  void forwardChunk(T const* x, unsigned ldx, T* y, unsigned ldy, unsigned count, const vexlas::DenseMatrix<T>& W,
                    const vex::DeviceVector<T>& bias, const DNXConValues& v, unsigned slot);
  void backwardChunk(T const* x, unsigned ldx, T* dx, unsigned lddx, T const* dy, unsigned ldy, unsigned count,
                     const vexlas::DenseMatrix<T>& W, T* dw, unsigned lddw, T* dbias, T beta, const DNXConValues& v,
                     unsigned slot, bool overwrite);
  vexlas::LasContext* las() const { return const_cast<vexlas::BlasContext*>(blas); }
};

}  // namespace dnxnet
