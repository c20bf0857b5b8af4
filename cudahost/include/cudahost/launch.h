// Kernel launch on the host.
//
//   CUDAHOST_LAUNCH(kernel, grid, block[, sharedBytes[, stream]])(args...);
//   CUDAHOST_DYNAMIC_SHARED(T, name);   // inside a kernel: T* name
//
// The launch evaluates to a callable; calling it converts the arguments to
// the kernel's parameter types and runs the whole grid before returning.
// A configuration error runs nothing and is reported by cudaGetLastError.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "../cuda_runtime.h"

namespace cudahost {
namespace detail {

// What the launcher needs to know of one launch, whatever the kernel's type.
struct LaunchSpec {
  const char* name;
  dim3 grid;
  dim3 block;
  size_t sharedBytes;
  const void* context;
  // Runs the calling thread of the block (coordinates already set).
  void (*runThread)(const void* context);
  // Runs threads 1 to n-1 of the block one after another as plain calls.
  void (*runRest)(const void* context);
};

void launch(const LaunchSpec& spec);

// Kernel is a lambda that returns the kernel. Its type is unique to the
// launch site, so a kernel named there is called directly (and may be
// inlined into the loop over threads) rather than through a pointer.
template <class Kernel, class... P>
struct KernelCall {
  Kernel kernel;
  std::tuple<std::decay_t<P>...> args;

  static void runThread(const void* context) {
    const auto& c = *static_cast<const KernelCall*>(context);
    std::apply(c.kernel(), c.args);
  }
  // Flattened so that the kernel's body, with the texture fetches and
  // helpers it calls, is compiled into this loop over the threads: the
  // per-thread call and the reloads of its arguments and of the built-in
  // variables otherwise cost as much as a short kernel.
  __attribute__((flatten)) static void runRest(const void* context) {
    const auto& c = *static_cast<const KernelCall*>(context);
    const uint3 dim = blockDim;
    for (unsigned z = 0; z < dim.z; ++z)
      for (unsigned y = 0; y < dim.y; ++y) {
        threadIdx.y = y;
        threadIdx.z = z;
        for (unsigned x = (y == 0 && z == 0) ? 1 : 0; x < dim.x; ++x) {
          threadIdx.x = x;
          std::apply(c.kernel(), c.args);
        }
      }
  }
};

template <class Kernel, class F>
class Launcher;

template <class Kernel, class... P>
class Launcher<Kernel, void (*)(P...)> {
public:
  Launcher(Kernel k, const char* name, dim3 grid, dim3 block, size_t shared)
      : kernel_(k), name_(name), grid_(grid), block_(block), shared_(shared) {}

  void operator()(P... args) const {
    using Call = KernelCall<Kernel, P...>;
    Call call{kernel_, std::tuple<std::decay_t<P>...>(args...)};
    LaunchSpec spec{name_, grid_, block_, shared_, &call, &Call::runThread, &Call::runRest};
    launch(spec);
  }

private:
  Kernel kernel_;
  const char* name_;
  dim3 grid_;
  dim3 block_;
  size_t shared_;
};

template <class Kernel>
Launcher<Kernel, decltype(std::declval<Kernel>()())> makeLauncher(Kernel kernel, const char* name, dim3 grid,
                                                                  dim3 block, size_t sharedBytes = 0,
                                                                  cudaStream_t = nullptr) {
  return Launcher<Kernel, decltype(std::declval<Kernel>()())>(kernel, name, grid, block, sharedBytes);
}

}  // namespace detail
}  // namespace cudahost

#define CUDAHOST_LAUNCH(kernel, ...) ::cudahost::detail::makeLauncher([&] { return kernel; }, #kernel, __VA_ARGS__)
#define CUDAHOST_DYNAMIC_SHARED(T, name) T* name = reinterpret_cast<T*>(::cudahost::detail::dynamicSharedBase)
