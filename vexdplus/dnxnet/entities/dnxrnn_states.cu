// State operations of the recurrent cells, outside the time loop: handing the
// states to a filter, trail states carried from one sequence into the next,
// and the beam broadcast that reorders the batch columns of a state frame.
#include <typeinfo>

#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/entities/dnxlayer_rnn.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#define DNX_SRC_RNN_STATES "vexdplus/dnxnet/entities/dnxrnn_states.cu"

namespace dnxnet {

constexpr unsigned BEAM_CHANNELS = 1024;

__constant__ unsigned dnx_seq2_channels[BEAM_CHANNELS];  // the last broadcast's channel list
unsigned long gMAX_GRID_copyBeamStatesKernel = 0;

namespace {

constexpr unsigned BEAM_THREADS = 128;
constexpr unsigned BEAM_BLOCK = vex::laneThreads<BEAM_THREADS>;

// Column c of dst (n rows, m columns) = column channel[c] of src.
template <typename T>
__global__ void copyBeamStatesKernel(T* dst, T* src, unsigned n, unsigned m) {
  vex::gridStrideLanes<BEAM_THREADS>(n * m, [&](unsigned i) {
    const unsigned c = i / n, r = i % n;
    dst[i] = src[dnx_seq2_channels[c] * n + r];
  });
}

template <typename T>
void copyDevice(T* dst, const T* src, size_t n) {
  if (n != 0)
    __vexSafeCall(cudaMemcpy(dst, src, n * sizeof(T), cudaMemcpyDeviceToDevice), DNX_SRC_RNN_STATES, __LINE__);
}

}  // namespace

template <typename T>
DNXRnnDelegate<T>::DNXRnnDelegate() {
  launchCap(gMAX_GRID_copyBeamStatesKernel, copyBeamStatesKernel<T>, BEAM_BLOCK);
}

template <typename T>
void DNXRnnImpl<T>::initState(const DSequence<T>& seq, SCType sc) {
  if (seq.frames == 0) return;
  __vexSafeCall(cudaMemset(seq.frameData(sc, 0), 0, seq.units * sizeof(T)), DNX_SRC_RNN_STATES, __LINE__);
}

// A source without frames or units has no last state to read.
template <typename T>
void DNXRnnImpl<T>::readTrailState(const DSequence<T>& src, const DSequence<T>& dst, SCType sc) {
  if (src.frames == 0 || src.units == 0 || dst.frames == 0) return;
  const T* const last = src.frameData(sc, src.frames - 1);
  T* const first = dst.frameData(sc, 0);
  for (unsigned k = 0; k < dst.units / src.units; ++k) copyDevice(first + (size_t)k * src.units, last, src.units);
}

template <typename T>
void DNXRnnImpl<T>::writeTrailState(const DSequence<T>& src, const DSequence<T>& dst, SCType sc) {
  if (src.frames == 0 || dst.frames == 0) return;
  copyDevice(dst.frameData(sc, dst.frames - 1), src.frameData(sc, 0), src.units);
}

template <typename T>
void DNXRnnImpl<T>::initState(SCType sc) const {
  initState(outputView, sc);
}

template <typename T>
void DNXRnnImpl<T>::readTrailState(const DNXRnnDelegate<T>& other, SCType sc) const {
  readTrailState(dynamic_cast<const DNXRnnImpl<T>&>(other).outputView, outputView, sc);
}

template <typename T>
void DNXRnnImpl<T>::writeTrailState(const DNXRnnDelegate<T>& other, SCType sc) const {
  writeTrailState(outputView, dynamic_cast<const DNXRnnImpl<T>&>(other).outputView, sc);
}

template <typename T>
void DNXRnnImpl<T>::broadcastBeamStates(const vex::HVector<unsigned>& channels, unsigned t) {
  if (channels.length() > BEAM_CHANNELS) vex::fault("beam search channels exceed system limit");
  __vexSafeCall(cudaMemcpyToSymbol(dnx_seq2_channels, channels.data, channels.length() * sizeof(unsigned)),
                DNX_SRC_RNN_STATES, __LINE__);
  copyBeamStates(outputView, t);
}

template <typename T>
void DNXRnnImpl<T>::copyBeamStates(const DSequence<T>& seq, unsigned t) {
  const unsigned n = seq.units;
  if (n == 0) return;
  workVector.alloc(n);
  T* const frame = seq.frameData(SC_VALUE, t);
  copyDevice(workVector.data, frame, n);
  VEX_LAUNCH(copyBeamStatesKernel<T>, gridSize(gMAX_GRID_copyBeamStatesKernel, n, BEAM_THREADS), BEAM_BLOCK)
  (frame, workVector.data, seq.features, seq.batch);
  dnxnet::synchronize(DNX_SRC_RNN_STATES, __LINE__);
}

template <typename T>
void DNXLstmImpl<T>::initState(SCType sc) const {
  DNXRnnImpl<T>::initState(sc);
  DNXRnnImpl<T>::initState(cell, sc);
}

template <typename T>
void DNXLstmImpl<T>::readTrailState(const DNXRnnDelegate<T>& other, SCType sc) const {
  const auto& lstm = dynamic_cast<const DNXLstmImpl<T>&>(other);
  DNXRnnImpl<T>::readTrailState(lstm.outputView, this->outputView, sc);
  DNXRnnImpl<T>::readTrailState(lstm.cell, cell, sc);
}

template <typename T>
void DNXLstmImpl<T>::writeTrailState(const DNXRnnDelegate<T>& other, SCType sc) const {
  const auto& lstm = dynamic_cast<const DNXLstmImpl<T>&>(other);
  DNXRnnImpl<T>::writeTrailState(this->outputView, lstm.outputView, sc);
  DNXRnnImpl<T>::writeTrailState(cell, lstm.cell, sc);
}

template <typename T>
void DNXLstmImpl<T>::broadcastBeamStates(const vex::HVector<unsigned>& channels, unsigned t) {
  DNXRnnImpl<T>::broadcastBeamStates(channels, t);
  this->copyBeamStates(cell, t);
}

template class DNXRnnDelegate<float>;
template void DNXRnnImpl<float>::initState(const DSequence<float>&, SCType);
template void DNXRnnImpl<float>::readTrailState(const DSequence<float>&, const DSequence<float>&, SCType);
template void DNXRnnImpl<float>::writeTrailState(const DSequence<float>&, const DSequence<float>&, SCType);
template void DNXRnnImpl<float>::initState(SCType) const;
template void DNXRnnImpl<float>::readTrailState(const DNXRnnDelegate<float>&, SCType) const;
template void DNXRnnImpl<float>::writeTrailState(const DNXRnnDelegate<float>&, SCType) const;
template void DNXRnnImpl<float>::broadcastBeamStates(const vex::HVector<unsigned>&, unsigned);
template void DNXRnnImpl<float>::copyBeamStates(const DSequence<float>&, unsigned);
template void DNXLstmImpl<float>::initState(SCType) const;
template void DNXLstmImpl<float>::readTrailState(const DNXRnnDelegate<float>&, SCType) const;
template void DNXLstmImpl<float>::writeTrailState(const DNXRnnDelegate<float>&, SCType) const;
template void DNXLstmImpl<float>::broadcastBeamStates(const vex::HVector<unsigned>&, unsigned);

}  // namespace dnxnet
