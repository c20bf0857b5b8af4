// Geometry of a sliding window over the channel planes of a sample: output
// size and padding from the input, window, stride and padding type, and the
// 13-word record the convolution and pooling kernels read from constant memory.
#pragma once

#include <cstdint>

#include "dnxnet/dnxnet_core.pb.h"

namespace dnxnet {

// Words of the device geometry record, in record order.
struct DNXFilterWords {
  uint32_t fltr_x, fltr_y, fltr_2;
  uint32_t in_x, in_y, in_area;
  uint32_t out_x, out_y, out_area;
  uint32_t padding_x, padding_y;
  uint32_t stride_x, stride_y;
};
static_assert(sizeof(DNXFilterWords) == 13 * sizeof(uint32_t), "the geometry record is 13 words");

class DNXFilterParam {
public:
  DNXFilterParam(const dnxns::Size& input, const dnxns::Size& filter, const dnxns::Size& stride,
                 dnxns::KernelParam_PaddingType padding);
  virtual ~DNXFilterParam() {}

  DNXFilterWords words() const;

  dnxns::Size input;
  dnxns::Size filter;
  dnxns::Size stride;
  dnxns::Size padding;
  dnxns::Size output;
  uint32_t filterArea;
  uint32_t inputArea;
  uint32_t outputArea;
};

class DNXConValues {
public:
  DNXConValues(const dnxns::Size& input, const dnxns::Size& filter, const dnxns::Size& stride,
               dnxns::KernelParam_PaddingType padding, unsigned inChannels, unsigned outChannels);
  virtual ~DNXConValues() {}

  DNXFilterParam param;
  uint32_t inChannels;
  uint32_t outChannels;
  uint32_t inFilterSize;   // rows of the weight matrix: one filter
  uint32_t outFilterSize;  // rows of the transposed weights of back-propagation
};

class DNXPoolValues {
public:
  DNXPoolValues(const dnxns::Size& input, const dnxns::Size& filter, const dnxns::Size& stride,
                dnxns::KernelParam_PaddingType padding, dnxns::PoolingParam_PoolingType type);
  virtual ~DNXPoolValues() {}

  dnxns::PoolingParam_PoolingType type;
  DNXFilterParam param;
};

}  // namespace dnxnet
