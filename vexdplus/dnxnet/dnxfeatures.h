// The shape of one sample, shared by the data sets and the network units.
#pragma once

#include <cstdint>

namespace dnxnet {

// x, y, channels, area = x * y, length = area * channels (the features of one
// sample). All 1 by default.
class DNXFeaturesParam {
public:
  uint32_t x = 1;
  uint32_t y = 1;
  uint32_t channels = 1;
  uint32_t area = 1;
  uint32_t length = 1;

  DNXFeaturesParam() {}
  DNXFeaturesParam(uint32_t x, uint32_t y, uint32_t channels)
      : x(x), y(y), channels(channels), area(x * y), length(x * y * channels) {}
  virtual ~DNXFeaturesParam() {}

  bool sameShape(const DNXFeaturesParam& o) const { return x == o.x && y == o.y && channels == o.channels; }
};

}  // namespace dnxnet
