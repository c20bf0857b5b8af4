/*
 * Checks a sliding-window geometry and works out each axis's output size and leading padding, then
 * applies the channel and window limits of convolution and pooling. DNXFilterParam runs
 * axisGeometry on x and y and faults on inputs or windows of size 1 or less and on an empty
 * output. words() lays the results out as the 13-word device record. DNXConValues and
 * DNXPoolValues each build their DNXFilterParam first and then add their own checks.
 */
#include "dnxnet/convolution/dnxconv_values.h"

#include "inc/vexexcept.h"

namespace dnxnet {

namespace {

struct Axis {
  uint32_t out;
  uint32_t pad;
};

// Output positions and leading padding along one axis.
Axis axisGeometry(uint32_t in, uint32_t f, uint32_t s, dnxns::KernelParam_PaddingType padding) {
  switch (padding) {
    case dnxns::KernelParam_PaddingType_PADDING_SAME: {
      // The ceiling of in / s: in 5, s 2 gives 3 outputs.
      const uint64_t out = (uint64_t(in) + s - 1) / s;
      // Negative only when the window is narrower than the stride.
      const int64_t total = int64_t(s) * (int64_t(out) - 1) + f - int64_t(in);
      // Leading padding is half the total, rounded down, so an odd total leaves the extra unit at
      // the end. Example: in 5, f 3, s 2 gives total 2 * 2 + 3 - 5 = 2, so the padding is 1.
      return {uint32_t(out), total >= 0 ? uint32_t(total / 2) : 0u};
    }
    case dnxns::KernelParam_PaddingType_PADDING_VALID:
      if (f > in) return {0, 0};
      // The window starts at positions 0 to in - f, taken every s: in 5, f 3, s 2 gives (5 - 3 + 1
      // + 1) / 2 = 2 outputs.
      return {uint32_t((uint64_t(in) - f + 1 + s - 1) / s), 0};
    default:
      vex::fault("Invalid padding type");
  }
}

dnxns::Size makeSize(uint32_t x, uint32_t y) {
  dnxns::Size size;
  size.set_x(x);
  size.set_y(y);
  return size;
}

}  // namespace

DNXFilterParam::DNXFilterParam(const dnxns::Size& input, const dnxns::Size& filter, const dnxns::Size& stride,
                               dnxns::KernelParam_PaddingType padding)
    : input(input),
      filter(filter),
      stride(stride),
      padding(makeSize(0, 0)),
      output(makeSize(0, 0)),
      filterArea(filter.x() * filter.y()),
      inputArea(input.x() * input.y()),
      outputArea(0) {
  if (this->stride.x() == 0) this->stride.set_x(1);
  if (this->stride.y() == 0) this->stride.set_y(1);
  if (input.x() <= 1 || input.y() <= 1) vex::fault("Invalid kernel input dimensions");
  // The window area must fit in the 32-bit filterArea and the fltr_2 record word.
  if (filter.x() <= 1 || filter.y() <= 1 || uint64_t(filter.x()) * filter.y() > UINT32_MAX)
    vex::fault("Invalid kernel filter dimensions");
  const Axis ax = axisGeometry(input.x(), filter.x(), this->stride.x(), padding);
  const Axis ay = axisGeometry(input.y(), filter.y(), this->stride.y(), padding);
  // The stride in effect: one given as 0 (or not given) is 1.
  if (ax.out < 1 || ay.out < 1)
    vex::fault("Invalid image filter (%d, %d) and stride (%d, %d) parameters for input shape (%d, %d)", int(filter.x()),
               int(filter.y()), int(this->stride.x()), int(this->stride.y()), int(input.x()), int(input.y()));
  output = makeSize(ax.out, ay.out);
  this->padding = makeSize(ax.pad, ay.pad);
  // For example, a 3 x 3 output gives an area of 9.
  outputArea = ax.out * ay.out;
}

DNXFilterWords DNXFilterParam::words() const {
  return {filter.x(), filter.y(), filterArea,  input.x(),   input.y(),  inputArea, output.x(),
          output.y(), outputArea, padding.x(), padding.y(), stride.x(), stride.y()};
}

// param is the first member, so it is built first. inFilterSize and outFilterSize scale its window
// area by the channel count: 3 channels with a 3 x 3 window give 27.
DNXConValues::DNXConValues(const dnxns::Size& input, const dnxns::Size& filter, const dnxns::Size& stride,
                           dnxns::KernelParam_PaddingType padding, unsigned inChannels, unsigned outChannels)
    : param(input, filter, stride, padding),
      inChannels(inChannels),
      outChannels(outChannels),
      inFilterSize(inChannels * param.filterArea),
      outFilterSize(outChannels * param.filterArea) {
  if (inChannels == 0) vex::fault("The convolutional layer cannot have zero input channels");
  if (outChannels == 0) vex::fault("The convolutional layer cannot have zero output channels");
  // Output channels are capped at 1024.
  if (outChannels > 1024) vex::fault("The convolutional layer cannot have more than 1K output channels");
}

DNXPoolValues::DNXPoolValues(const dnxns::Size& input, const dnxns::Size& filter, const dnxns::Size& stride,
                             dnxns::KernelParam_PaddingType padding, dnxns::PoolingParam_PoolingType type)
    : type(type), param(input, filter, stride, padding) {
  // Each pooling window side is capped at 65535.
  if (filter.x() > 65535 || filter.y() > 65535) vex::fault("An pooling dimension cannot exceed the 64K limit");
}

}  // namespace dnxnet
