// The shape of one sample, shared by the data sets and the network units.
#pragma once

#include <cstdint>

#include "inc/vexexcept.h"

namespace dnxnet {

// x, y, channels, area = x * y, length = area * channels (the features of one
// sample). All 1 by default. A shape whose length does not fit in 32 bits
// faults rather than wrap.
class DNXFeaturesParam {
public:
  uint32_t x = 1;
  uint32_t y = 1;
  uint32_t channels = 1;
  uint32_t area = 1;
  uint32_t length = 1;

  DNXFeaturesParam() {}
  DNXFeaturesParam(uint32_t x, uint32_t y, uint32_t channels)
      : x(x), y(y), channels(channels), area(x * y), length(x * y * channels) {
    const uint64_t plane = uint64_t(x) * y;
    if (plane > UINT32_MAX || plane * channels > UINT32_MAX)
      vex::fault("The shape %u x %u x %u holds more than %u values", x, y, channels, unsigned(UINT32_MAX));
  }
  virtual ~DNXFeaturesParam() {}

  bool sameShape(const DNXFeaturesParam& o) const { return x == o.x && y == o.y && channels == o.channels; }
};

}  // namespace dnxnet
