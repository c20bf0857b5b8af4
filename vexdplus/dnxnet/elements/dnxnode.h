// The root of everything a parameter visitor walks (elements, kernels,
// entities, processes), the visitor protocol, and the record that describes
// an element's weight shape and its place in the parameter storage.
#pragma once

#include <cstdint>

namespace dnxnet {

template <typename T>
class DNXElement;

// The process fills offset in its copy; the other words describe the weights.
struct DNXParamInfo {
  uint32_t offset = 0;
  uint32_t channels = 0;
  uint32_t outputs = 0;
  uint32_t sizeX = 0;
  uint32_t sizeY = 0;
};

template <typename T>
class DNXVisitor {
public:
  virtual ~DNXVisitor() {}
  // false stops the walk.
  virtual bool visit(DNXElement<T>& element) = 0;
};

template <typename T>
class DNXNode {
public:
  virtual ~DNXNode() {}
  // Walks every parameter element below this node; false when the visitor stopped.
  virtual bool traverse(DNXVisitor<T>& visitor) = 0;
};

}  // namespace dnxnet
