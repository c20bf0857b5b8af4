// Trainable parameters: storage and raw stream transfer.
#include "dnxnet/common/dnxparams.h"

#include <istream>
#include <ostream>

namespace dnxnet {

template <typename T>
DNXParameter<T>::DNXParameter() {
  DSequence<T>::init();
}

template <typename T>
void DNXParameter<T>::alloc(uint32_t rows, uint32_t cols) {
  // One frame with a padded stride; for example, 3 x 5 gives 15 units and a stride of 128.
  data.alloc(rows, cols, 1, 0);
  // The state takes the exact shape and stride of the values, so the buffers line up element for
  // element.
  optState.alloc(data.features, data.batch, data.frames, data.stride);
}

template <typename T>
void DNXParameter<T>::read(std::istream& is) const {
  // The order of values, state 1 and state 2 must match write.
  data.values().read(is);
  optState.values().read(is);
  optState.gradients().read(is);
}

template <typename T>
void DNXParameter<T>::write(std::ostream& os) const {
  data.values().write(os);
  optState.values().write(os);
  optState.gradients().write(os);
}

template <typename T>
void DNXParameter<T>::mock(const DNXParameter& other) {
  data.mock(other.data);
  optState.mock(other.optState);
}

template class DNXParameter<float>;

}  // namespace dnxnet
