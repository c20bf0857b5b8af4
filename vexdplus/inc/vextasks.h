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
//
//   vex::sideBySideInSlots(count, slots, [&](unsigned long i, unsigned long slot) { ... });
//
// runs at most `slots` tasks at once, and gives each a slot (below slots)
// that no other running task holds, to name its work buffers. Each task is
// a task of its own: between tasks the pool can move a helper thread that
// the system queued behind the calling thread, which it cannot while one
// long task takes item after item from a shared counter.
#pragma once

#include <atomic>
#include <memory>

#if defined(VEX_BACKEND_CUDA)
namespace vex {
template <class F>
void sideBySide(unsigned long count, F&& body, unsigned width = 0) {
  (void)width;
  for (unsigned long i = 0; i < count; ++i) body(i);
}
inline unsigned sideBySideWidth() { return 1; }
template <class F>
void sideBySideInSlots(unsigned long count, unsigned long slots, F&& body) {
  (void)slots;
  for (unsigned long i = 0; i < count; ++i) body(i, 0ul);
}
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
template <class F>
void sideBySideInSlots(unsigned long count, unsigned long slots, F&& body) {
  if (slots == 0) slots = 1;
  std::unique_ptr<std::atomic<bool>[]> held(new std::atomic<bool>[slots]);
  for (unsigned long s = 0; s < slots; ++s) held[s].store(false, std::memory_order_relaxed);
  sideBySide(
      count,
      [&](unsigned long i) {
        // No more tasks than slots run at once, and each gives its slot back
        // before its thread takes the next.
        unsigned long slot = 0;
        for (bool free = false; !held[slot].compare_exchange_strong(free, true, std::memory_order_acquire);
             free = false) {
          slot = (slot + 1) % slots;
        }
        struct Release {
          std::atomic<bool>& flag;
          ~Release() { flag.store(false, std::memory_order_release); }
        } release{held[slot]};
        body(i, slot);
      },
      (unsigned)slots);
}
}  // namespace vex
#endif
