// One-hot targets of a batch's class labels, built on the device.
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/process/dnxprocess.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

namespace dnxnet {

unsigned long gMAX_GRID_tpxLabelVectorKernel = 0;

namespace {

constexpr unsigned THREADS = 512;

}  // namespace

// Column i of the classes x n block gets 1 at row label[i]; labels are
// checked on the host before the launch.
template <typename T>
__global__ void tpxLabelVectorKernel(T* target, const unsigned* labels, unsigned classes, unsigned n) {
  vex::gridStride(n, [&](unsigned i) {
    unsigned const label = labels[i];
    if (label < classes) target[(size_t)i * classes + label] = T(1);
  });
}

template <typename T>
DNXSupervisedProcess<T>::DNXSupervisedProcess(DNXContext<T>& ctx, unsigned start) : DNXAbstractProcess<T>(ctx, start) {
  DSequence<T>::init();
  launchCap(gMAX_GRID_tpxLabelVectorKernel, tpxLabelVectorKernel<float>, THREADS);
}

template <typename T>
const DSequence<T>& DNXSupervisedProcess<T>::vectorizeLabels(const vex::HVector<unsigned>& host) {
  const unsigned n = unsigned(host.length());
  const unsigned classes = this->output().length;
  // A label outside the classes would train against an all-zero target.
  if (host.type != vex::MEM_DEVICE)
    for (unsigned i = 0; i < n; ++i)
      if (host.data[i] >= classes) vex::fault("Reference label value (%u) exceeds class range", host.data[i]);
  labels.alloc(n);
  labels.copy(host, 0, 0, n);
  target.alloc(classes, n, 1);
  __vexSafeCall(cudaMemset(target.frameData(SC_VALUE), 0, sizeof(T) * target.units),
                "vexdplus/dnxnet/process/dnxlabels.cu", __LINE__);
  if (n != 0) {
    const auto kernel = tpxLabelVectorKernel<T>;
    VEX_LAUNCH(kernel, gridSize(gMAX_GRID_tpxLabelVectorKernel, n, THREADS), THREADS)
    (target.frameData(SC_VALUE), labels.data, classes, n);
  }
  return target;
}

template DNXSupervisedProcess<float>::DNXSupervisedProcess(DNXContext<float>&, unsigned);
template const DSequence<float>& DNXSupervisedProcess<float>::vectorizeLabels(const vex::HVector<unsigned>&);

}  // namespace dnxnet
