// Independent host tasks on the kernel worker pool.
//
//   cudahost::forEachTask(count, [&](uint64_t i) { ... });
//
// Runs the tasks side by side on the workers, the calling thread included,
// and returns when all have run. A task may launch kernels and call the
// libraries: each such launch runs its whole grid on the task's thread, so
// that many small computations use the pool without waking it for each
// launch. The first exception a task throws reaches the caller once every
// task has run or been skipped (tasks not yet started are skipped). One task
// runs as a plain call, its launches on the pool as usual. A width above 0
// runs at most that many tasks at once, on as many threads.
#pragma once

#include <cstdint>
#include <type_traits>

namespace cudahost {

using TaskBody = void (*)(void* context, uint64_t index);

void runTasks(uint64_t count, TaskBody body, void* context, unsigned width = 0);

template <class F>
void forEachTask(uint64_t count, F&& fn, unsigned width = 0) {
  using Fn = std::remove_reference_t<F>;
  runTasks(
      count, [](void* c, uint64_t i) { (*static_cast<Fn*>(c))(i); }, const_cast<void*>(static_cast<const void*>(&fn)),
      width);
}

}  // namespace cudahost
