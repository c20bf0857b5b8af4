// Convolutions of stride 1 computed directly on the host backend, without
// unfolding the input: a block's one thread takes a sample, copies its
// planes between zero margins into shared memory (which stays in the core's
// first cache) and forms each output from its taps. The input gradient is
// the same computation on the output gradient with the filters flipped and
// transposed; the weight and bias gradients are summed per group of samples,
// the groups then added in group order, so that no result depends on how
// many workers ran them. On a GPU the unfold and the library's products keep
// its threads busy: there nothing is direct.
#pragma once

#include "dnxnet/convolution/dnxconv_values.h"
#include "inc/vexlas.h"
#include "inc/vexvectors.h"

namespace dnxnet {

template <typename T>
class DNXDirectConvolution {
public:
  // Whether the forward pass of v runs directly: stride 1, and a sample's
  // bordered planes fit in a block's shared memory.
  static bool forwardApplies(const DNXConValues& v);
  // Whether the backward pass does: stride 1, filters at most 8 wide, 4
  // input channels or more, and one bordered plane of the output gradient,
  // and a sample's bordered input planes with a row of the output gradient,
  // fit in shared memory.
  static bool backwardApplies(const DNXConValues& v);

  // As the service's: Y = the convolution of X, plus the biases.
  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y, const vexlas::DenseMatrix<T>& W,
               const vex::DeviceVector<T>& bias, const DNXConValues& v);
  // As the service's: adds the input gradient into dX (writes it, with
  // overwrite; left out when dX has no storage), the weight gradient into dW
  // and the bias gradient into dbias (left out when its length is 0).
  void backward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& dY,
                const vexlas::DenseMatrix<T>& W, const vexlas::DenseMatrix<T>& dW, const vex::DeviceVector<T>& dbias,
                const DNXConValues& v, bool overwrite);

private:
  vex::DeviceVector<T> taps;      // the weights and biases as the kernels read them
  vex::DeviceVector<T> partials;  // per group of samples: its weight and bias gradients
};

}  // namespace dnxnet
