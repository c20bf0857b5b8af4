// One trainable matrix of an element (a weight matrix or a bias vector): its
// values and gradient, and the two state buffers the optimizers keep per
// value. All four are one frame of rows x cols, column-major, padded to a
// stride of rows * cols rounded up to 128.
#pragma once

#include <iosfwd>
#include <string>

#include "dnxnet/common/dnxstructs.h"

namespace dnxns {
class LinearParam;
}

namespace dnxnet {

template <typename T>
class DNXContext;

template <typename T>
class DNXParameter {
public:
  DNXParameter();
  virtual ~DNXParameter() {}
  DNXParameter(const DNXParameter&) = delete;
  DNXParameter& operator=(const DNXParameter&) = delete;

  // Shapes all four buffers (zero-filled); a repeated shape changes nothing.
  void alloc(uint32_t rows, uint32_t cols);
  void setZeroGradient() const { data.setAllZero(SC_GRADIENT); }
  // Values, state 1, state 2 as raw floats of the padded length each; the
  // gradient is not stored.
  void read(std::istream& is) const;
  void write(std::ostream& os) const;
  // Makes both sequences non-owning aliases of other's.
  void mock(const DNXParameter& other);

  // Fills the values once from the description's initialiser. fanA 0 means
  // the column count, fanB 0 the row count; useDefault picks the default
  // uniform initialiser when the description names none (else zeros).
  void init(DNXContext<T>& ctx, const std::string& name, const dnxns::LinearParam& init, uint32_t fanA, uint32_t fanB,
            bool useDefault) const;

  const DSequence<T>& param() const { return data; }
  const DSequence<T>& state() const { return optState; }
  uint32_t nrow() const { return data.features; }
  uint32_t ncol() const { return data.batch; }
  uint32_t area() const { return data.units; }
  bool empty() const { return data.values().length() == 0; }

private:
  DSequence<T> data;      // values / gradient
  DSequence<T> optState;  // optimizer state 1 / state 2
};

}  // namespace dnxnet
