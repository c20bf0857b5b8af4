// Max, average and stochastic pooling over the channel planes of a frame.
// Max and stochastic pooling record, per output, the position of the chosen
// input element within its plane, so the backward pass can route the
// gradient back to it (a gather: each input element sums the outputs that
// chose it, no atomics).
#pragma once

#include <cstddef>

#include "dnxnet/convolution/dnxconv_values.h"
#include "inc/vexlas.h"
#include "inc/vexrand.h"
#include "inc/vexvectors.h"

namespace dnxnet {

// Location record without storage: average pooling needs none.
template <typename T>
class DNXPoolBaseRec {
public:
  virtual ~DNXPoolBaseRec() {}
  virtual void alloc(size_t) {}
  virtual unsigned* fetch(size_t) { return nullptr; }
  virtual void reset() {}
};

template <typename T>
class DNXPoolLocRec : public DNXPoolBaseRec<T> {
public:
  void alloc(size_t n) override { locations.alloc(n); }
  unsigned* fetch(size_t n) override {
    unsigned* const slot = locations.data + cursor;
    cursor += n;
    return slot;
  }
  void reset() override { cursor = 0; }

  vex::DeviceVector<unsigned> locations;
  unsigned long long cursor = 0;
};

template <typename T, bool record>
struct DNXMaxPooler {
  T* y;
  unsigned* locations;
};

template <typename T>
struct DNXAvePooler {
  T* y;
};

template <typename T, bool record>
struct DNXStochasticPooler {
  T* y;
  unsigned* locations;
};

template <typename T>
struct DNXRegularSelector {
  T const* dy;
  const unsigned* locations;
};

template <typename T>
struct DNXBaseSelector {
  T const* dy;
};

template <typename T>
class DNXPoolServiceEx {
public:
  DNXPoolServiceEx(const vexlas::BlasContext& blas, vexrand::RngContext<T>& rng);
  virtual ~DNXPoolServiceEx() {}

  void initPooling(DNXPoolBaseRec<T>& rec, const DNXPoolValues& v);
  // X one input frame (channels x inputArea rows per sample), Y its output;
  // locations are recorded in training only.
  void forward(const vexlas::DenseMatrix<T>& X, const vexlas::DenseMatrix<T>& Y, unsigned channels,
               DNXPoolBaseRec<T>& rec, const DNXPoolValues& v, bool training);
  // Adds the input gradient into dX, from dY and the locations of the last
  // forward with the same record; with overwrite, writes every value of dX
  // instead (only where storesGradient holds).
  void backpropagate(const vexlas::DenseMatrix<T>& dX, const vexlas::DenseMatrix<T>& dY, unsigned channels,
                     DNXPoolBaseRec<T>& rec, const DNXPoolValues& v, bool overwrite = false);
  // Whether the input gradient of v can be written whole: max and stochastic
  // pooling over windows apart (the stride at least the window), where each
  // input element lies in one window at most.
  static bool storesGradient(const DNXPoolValues& v);

  const vexlas::BlasContext* blas;
  vexrand::RngContext<T>* rng;
};

}  // namespace dnxnet
