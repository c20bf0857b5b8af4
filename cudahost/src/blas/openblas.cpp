#include "openblas.h"

#include <dlfcn.h>
#include <sched.h>

#include <atomic>
#include <mutex>

#include "work_buffers.h"

namespace cudahost {
namespace blas {

namespace {

std::atomic<const OpenBlas*> loaded{nullptr};

template <class F>
void find(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(library, name));
}

// Pins the calling thread to the first CPU of its affinity for its life.
// OpenBLAS starts a thread per CPU it may run on when it loads, and each
// maps a 128 MiB work buffer first thing: under an address-space limit a
// thread refused its buffer retried forever (a hang), and this layer never
// gives those threads work. Loaded from a thread of one CPU, it starts none.
class OneCpu {
public:
  OneCpu() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

// The library is never closed: its threads and buffers outlive any call.
// When another user (R's linear algebra) has loaded it already, it is that
// one, with the threads it chose.
const OpenBlas* load() {
  void* library = dlopen(CUDAHOST_OPENBLAS, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (library == nullptr) {
    OneCpu pinned;
    library = dlopen(CUDAHOST_OPENBLAS, RTLD_NOW | RTLD_LOCAL);
  }
  if (library == nullptr) return nullptr;
  auto* o = new OpenBlas;
  bool complete = true;
#define CUDAHOST_CBLAS_FIND(name)         \
  find(library, "cblas_" #name, o->name); \
  complete = complete && o->name != nullptr;
  CUDAHOST_CBLAS_ROUTINES(CUDAHOST_CBLAS_FIND)
#undef CUDAHOST_CBLAS_FIND
  find(library, "openblas_get_num_threads", o->getThreads);
  find(library, "openblas_set_num_threads", o->setThreads);
  if (!complete || o->getThreads == nullptr || o->setThreads == nullptr) {
    delete o;
    return nullptr;
  }
  find(library, "blas_cpu_number", o->threads);
  find(library, "blas_server_avail", o->running);
  find(library, "blas_num_threads", o->pool);
  find(library, "blas_thread_shutdown_", o->stopThreads);
  find(library, "blas_memory_alloc", o->takeBuffer);
  find(library, "blas_memory_free", o->giveBuffer);
  // Threads that another user's OpenBLAS runs spin on a core for a while
  // (about 0.1 s) waiting for work that this layer never gives them.
  stopOpenBlasThreads(*o);
  return o;
}

}  // namespace

const OpenBlas* loadOpenBlas() {
  if (const OpenBlas* o = loaded.load(std::memory_order_acquire)) return o;
  static std::mutex loading;
  std::lock_guard<std::mutex> lock(loading);
  if (loaded.load(std::memory_order_relaxed) == nullptr) loaded.store(load(), std::memory_order_release);
  return loaded.load(std::memory_order_relaxed);
}

const OpenBlas& openBlas() { return *loaded.load(std::memory_order_acquire); }

void stopOpenBlasThreads(const OpenBlas& o) {
  if (o.stopThreads == nullptr || o.running == nullptr || *o.running == 0) return;
  const bool some = o.pool != nullptr && *o.pool > 1;
  o.stopThreads();
  if (some) knownBuffers(1);
}

}  // namespace blas
}  // namespace cudahost
