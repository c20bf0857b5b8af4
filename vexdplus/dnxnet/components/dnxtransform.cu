// The input transformer's kernel converts, crops, mirrors and subtracts the
// mean in one pass over the output elements.
#include "dnxnet/common/dnxcontext.h"
#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/components/dnxtransform.h"
#include "dnxnet/dnxprocessschema.h"
#include "inc/vexdev.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

#include <cmath>

#define DNX_SRC_TRANSFORM "vexdplus/dnxnet/components/dnxtransform.cu"

namespace dnxnet {

// Input (spx) and output (tpx) sample shapes.
struct DNXTpxParams {
  unsigned spxWidth, spxHeight, spxArea, spxVolume;
  unsigned tpxWidth, tpxHeight, tpxArea, tpxVolume, tpxChannels;
};

__constant__ DNXTpxParams dnx_tpx_params;

unsigned long gMAX_GRID_tpxProcessKernel = 0;

namespace {

constexpr unsigned TPX_THREADS = 512;
constexpr unsigned TPX_BLOCK = vex::laneThreads<TPX_THREADS>;

// Window offset along one axis: centred (rounded up), or random and at most
// the last valid offset.
__device__ __forceinline__ int windowOffset(unsigned in, unsigned out, bool random, float r) {
  const int room = (int)in - (int)out;
  if (!random) return (room + 1) >> 1;
  const int o = (int)(r * (float)(room + 1));
  return o < room ? o : room;
}

// MIRROR: mirror the window of a sample when its third random number is
// below 0.5; RANDOM: random window offsets from its first two.
template <typename T, typename S, bool MIRROR, bool RANDOM>
__global__ void tpxProcessKernel(T* out, const S* src, const T* random, const T* mean, unsigned count) {
  const DNXTpxParams p = dnx_tpx_params;
  vex::gridStrideLanes<TPX_THREADS>(count, [&](unsigned i) {
    const unsigned sample = i / p.tpxVolume;
    const unsigned within = i % p.tpxVolume;
    const unsigned channel = within / p.tpxArea;
    const unsigned row = within % p.tpxArea / p.tpxWidth;
    unsigned col = within % p.tpxWidth;
    const T* r = (MIRROR || RANDOM) ? random + 3 * sample : nullptr;
    if (MIRROR && r[2] < T(0.5)) col = p.tpxWidth - 1 - col;
    const int x = windowOffset(p.spxWidth, p.tpxWidth, RANDOM, RANDOM ? r[0] : 0) + (int)col;
    const int y = windowOffset(p.spxHeight, p.tpxHeight, RANDOM, RANDOM ? r[1] : 0) + (int)row;
    if (x < 0 || x >= (int)p.spxWidth || y < 0 || y >= (int)p.spxHeight) {
      out[i] = T(0);
      return;
    }
    const unsigned j = channel * p.spxArea + (unsigned)y * p.spxWidth + (unsigned)x;
    out[i] = (T)src[(size_t)sample * p.spxVolume + j] - mean[j];
  });
}

// The whole sample, not mirrored: out = src - mean, the sample found once
// per stretch of a run within it (no index arithmetic per element).
template <typename T, typename S>
__global__ void tpxConvertKernel(T* out, const S* src, const T* mean, unsigned count) {
  const unsigned volume = dnx_tpx_params.tpxVolume;
  vex::gridStrideLanesByRow<TPX_THREADS>(
      count, volume, [&](unsigned i, unsigned sample) { out[i] = (T)src[i] - mean[i - sample * volume]; });
}

}  // namespace

template <typename T, typename S>
DNXFeaturesParam DNXDataTransformer<T, S>::outputShape(const DNXFeaturesParam& input,
                                                       const dnxns::DataTransformation& transform, bool enabled) {
  if (!enabled || !transform.has_crop()) return input;
  const dnxns::Size& crop = transform.crop();
  if (crop.x() == 0 || crop.y() == 0) vex::fault("invalid data cropping size");
  // A window wider or taller than the sample would read outside it.
  if (crop.x() > input.x || crop.y() > input.y)
    vex::fault("The crop %u x %u exceeds the sample shape %u x %u", crop.x(), crop.y(), input.x, input.y);
  return DNXFeaturesParam(crop.x(), crop.y(), input.channels);
}

template <typename T, typename S>
DNXDataTransformer<T, S>::DNXDataTransformer(DNXContext<T>& ctx, const DNXFeaturesParam& shape,
                                             const dnxns::DataTransformation& transform, bool enabled)
    : ctx(&ctx), input(shape), output(outputShape(shape, transform, enabled)), mean(shape.length), enabled(enabled) {
  if (enabled) {
    mirror = transform.mirror();
    if (transform.has_crop()) crop.CopyFrom(transform.crop());
    subtractMean = !transform.mean_data_file().empty();
  }
  if (mean.length() != 0)
    __vexSafeCall(cudaMemset(mean.data, 0, mean.length() * sizeof(T)), DNX_SRC_TRANSFORM, __LINE__);
  const DNXTpxParams p{input.x,  input.y,     input.area,    input.length,   output.x,
                       output.y, output.area, output.length, output.channels};
  __vexSafeCall(cudaMemcpyToSymbol(dnx_tpx_params, &p, sizeof p), DNX_SRC_TRANSFORM, __LINE__);
  auto plain = tpxProcessKernel<T, unsigned char, false, false>;
  launchCap(gMAX_GRID_tpxProcessKernel, plain, TPX_BLOCK);
}

template <typename T, typename S>
void DNXDataTransformer<T, S>::setMeanData(const vex::HVector<T>& data) {
  if (!subtractMean) return;
  if (data.length() != mean.length())
    vex::fault("Incompatible mean data file lengths %u vs %u units", (unsigned)data.length(), (unsigned)mean.length());
  if (data.type != vex::MEM_DEVICE) checkMeanData(data.data, data.length(), "the argument mean");
  mean.copy(data, 0, 0, data.length());
}

template <typename T, typename S>
const DSequence<T>& DNXDataTransformer<T, S>::transform(const vex::HostMatrix<S>& batch,
                                                        const DNXFeaturesParam& shape) {
  const size_t n = batch.rows * batch.cols;
  source.alloc(n);
  source.copy(batch.data, 0, 0, n);
  result.alloc(output.length, (uint32_t)batch.cols, 1);
  process(vex::DeviceVector<T>(result.frameData(SC_VALUE), result.units), shape);
  return result;
}

template <typename T, typename S>
void DNXDataTransformer<T, S>::process(const vex::DeviceVector<T>& out, const DNXFeaturesParam& shape) {
  if (!shape.sameShape(input)) vex::fault("Incompatible data for transformation process");
  const size_t count = out.length();
  if (!enabled) return vex::numerize<T, S>(out.data, source.data, count);
  if (count == 0) return;
  const bool training = ctx->training();
  const bool cropped = !output.sameShape(input);
  const bool mirrored = mirror && training;
  const bool randomWindow = cropped && training;
  if (mirrored || randomWindow) {
    random.alloc(3 * (count / output.length));
    ctx->asyncGenerateUniform(random, 0, 1);
  }
  const unsigned grid = gridSize(gMAX_GRID_tpxProcessKernel, count, TPX_THREADS);
  if (!mirrored && !cropped) {
    auto convert = tpxConvertKernel<T, S>;
    VEX_LAUNCH(convert, grid, TPX_BLOCK)(out.data, source.data, mean.data, (unsigned)count);
    return;
  }
  auto kernel = mirrored ? (randomWindow ? tpxProcessKernel<T, S, true, true> : tpxProcessKernel<T, S, true, false>)
                         : (randomWindow ? tpxProcessKernel<T, S, false, true> : tpxProcessKernel<T, S, false, false>);
  VEX_LAUNCH(kernel, grid, TPX_BLOCK)(out.data, source.data, random.data, mean.data, (unsigned)count);
}

template class DNXDataTransformer<float, unsigned char>;
template class DNXDataTransformer<float, float>;

}  // namespace dnxnet
