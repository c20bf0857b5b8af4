// Launch caps of the column kernels, measured with the other sequence caps.
#pragma once

namespace dnxnet {

void initColumnCaps();

}  // namespace dnxnet
