// Starting values of trainable parameters: a constant, or uniform or normal
// values with default bounds from the fan-in and fan-out (Glorot's uniform
// bound sqrt(6 / (in + out)), He's normal deviation sqrt(2 / (in + out))).
#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/common/dnxparams.h"
#include "inc/vexdev.h"

#include <cmath>

#define DNX_SRC_PARAMINIT "vexdplus/dnxnet/common/dnxparaminit.cpp"

namespace dnxnet {

template <typename T>
void DNXParameter<T>::init(DNXContext<T>& ctx, const std::string& name, const dnxns::LinearParam& init, uint32_t fanA,
                           uint32_t fanB, bool useDefault) const {
  // Example: a 100 x 50 parameter with both fans 0 gives s = 150, a uniform bound sqrt(6/150) =
  // 0.2 and a normal deviation sqrt(2/150), about 0.115.
  if (fanA == 0) fanA = ncol();
  if (fanB == 0) fanB = nrow();
  const float s = (float)(uint32_t)(fanA + fanB);
  const unsigned count = area();
  // Covers the area() data elements of the value buffer only; the padding after them is not
  // touched.
  const vex::DeviceVector<T> target(data.frameData(SC_VALUE), count);
  if (init.has_gaussian()) {
    float d = init.gaussian().std();
    // A non-positive deviation selects the default from the fans.
    if (d <= 0) d = std::sqrt(2.0f / s);
    if (gVerbose)
      vex::printf("filled %u parameters of '%s' using normally distributed values with standard deviation %g\n", count,
                  name.c_str(), d);
    ctx.generateNormal(target, 0, d);
  } else if (init.has_uniform() || (useDefault && !init.has_constant())) {
    float b = init.has_uniform() ? init.uniform().bound() : 0;
    if (b <= 0) b = std::sqrt(6.0f / s);
    if (gVerbose)
      vex::printf("filled %u parameters of '%s' using uniformly distributed values between %g and %g\n", count,
                  name.c_str(), -b, b);
    ctx.generateUniform(target, -b, b);
  } else {
    const float c = init.has_constant() ? init.constant().value() : 0;
    if (gVerbose) vex::printf("filled %u parameters of '%s' with constant value %g\n", count, name.c_str(), c);
    // A zero constant is a byte memset, since all-zero bytes are 0.0f; a count of 0 makes no call.
    if (c == 0) {
      if (count != 0) __vexSafeCall(cudaMemset(target.data, 0, count * sizeof(T)), DNX_SRC_PARAMINIT, __LINE__);
    } else {
      // Other constants are written by the element-wise fill kernel.
      vex::vecScalarOp<T, vex::VEC_FILL>(target.data, c, count);
    }
  }
}

template void DNXParameter<float>::init(DNXContext<float>&, const std::string&, const dnxns::LinearParam&, uint32_t,
                                        uint32_t, bool) const;

}  // namespace dnxnet
