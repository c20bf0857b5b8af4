// The input transformer: turns a batch of raw samples (one column each,
// channel planes row by row) into the network's first device sequence:
// values as floats, minus a per-pixel data mean, optionally cropped to a
// window and mirrored. In training every sample gets its own random window
// and a random mirror; outside training the window is centred and nothing
// is mirrored.
#pragma once

#include "dnxnet/common/dnxstructs.h"
#include "dnxnet/dnxnet_core.pb.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexvectors.h"

namespace dnxnet {

template <typename T>
class DNXContext;

template <typename T, typename S>
class DNXDataTransformer {
public:
  // enabled: the model has a data transformation; its crop must pass
  // outputShape.
  DNXDataTransformer(DNXContext<T>& ctx, const DNXFeaturesParam& input, const dnxns::DataTransformation& transform,
                     bool enabled);
  virtual ~DNXDataTransformer() {}
  DNXDataTransformer(const DNXDataTransformer&) = delete;
  DNXDataTransformer& operator=(const DNXDataTransformer&) = delete;

  // Installs the per-pixel mean (ignored unless the model names a mean file);
  // a non-finite value faults.
  void setMeanData(const vex::HVector<T>& mean);
  // The transformed batch, valid until the next call.
  const DSequence<T>& transform(const vex::HostMatrix<S>& batch, const DNXFeaturesParam& shape);
  // The device step of transform: the source buffer into out.
  void process(const vex::DeviceVector<T>& out, const DNXFeaturesParam& shape);

  const DNXFeaturesParam& outputShape() const { return output; }
  // The shape of the samples handed to the network: input, or the crop of
  // the transformation. A crop of x or y 0, or one larger than input,
  // faults.
  static DNXFeaturesParam outputShape(const DNXFeaturesParam& input, const dnxns::DataTransformation& transform,
                                      bool enabled);

private:
  DNXContext<T>* ctx;
  DNXFeaturesParam input;
  DNXFeaturesParam output;
  vex::DeviceVector<T> random;  // three per sample: crop x, crop y, mirror
  vex::DeviceVector<T> mean;
  vex::DeviceVector<S> source;
  DSequence<T> result;
  bool enabled;
  dnxns::Size crop;
  bool mirror = false;
  bool subtractMean = false;
};

}  // namespace dnxnet
