// Independent tasks that may launch kernels, written once for both backends.
//
//   vex::sideBySide(count, [&](unsigned long i) { ... });
//
// On the host backend the tasks run side by side on the kernel worker pool,
// the calling thread included, each task's launches on its own thread
// (cudahost/tasks.h). On a GPU they run one after another on the calling
// thread, each launch filling the device as usual. A task must not reach
// the interpreter (output, interrupts) unless it runs on the calling thread.
// sideBySideWidth() is how many tasks run at once: more only take turns.
// Given a width, at most that many run at once.
#pragma once

#if defined(VEX_BACKEND_CUDA)
namespace vex {
template <class F>
void sideBySide(unsigned long count, F&& body, unsigned width = 0) {
  (void)width;
  for (unsigned long i = 0; i < count; ++i) body(i);
}
inline unsigned sideBySideWidth() { return 1; }
}  // namespace vex
#else
#include <cstdint>

#include <cudahost/control.h>
#include <cudahost/tasks.h>

namespace vex {
template <class F>
void sideBySide(unsigned long count, F&& body, unsigned width = 0) {
  cudahost::forEachTask(
      count, [&body](uint64_t i) { body((unsigned long)i); }, width);
}
inline unsigned sideBySideWidth() { return cudahost::workerCount(); }
}  // namespace vex
#endif
