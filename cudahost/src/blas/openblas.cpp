#include "openblas.h"

#include "work_buffers.h"

// OpenBLAS's own names; weak, so that another BLAS leaves them null.
extern "C" {
extern int blas_cpu_number __attribute__((weak));
extern int blas_server_avail __attribute__((weak));
extern int blas_num_threads __attribute__((weak));
int blas_thread_shutdown_(void) __attribute__((weak));
void* blas_memory_alloc(int) __attribute__((weak));
void blas_memory_free(void*) __attribute__((weak));
}

namespace cudahost {
namespace blas {

const OpenBlas& openBlas() {
  static const OpenBlas found = [] {
    OpenBlas o;
    o.threads = &blas_cpu_number;
    o.running = &blas_server_avail;
    o.pool = &blas_num_threads;
    o.stopThreads = blas_thread_shutdown_;
    o.takeBuffer = blas_memory_alloc;
    o.giveBuffer = blas_memory_free;
    return o;
  }();
  return found;
}

void stopOpenBlasThreads() {
  const OpenBlas& o = openBlas();
  if (o.stopThreads == nullptr || o.running == nullptr || *o.running == 0) return;
  const bool some = o.pool != nullptr && *o.pool > 1;
  o.stopThreads();
  if (some) knownBuffers(1);
}

namespace {
// OpenBLAS starts its threads when it loads, and each spins on a core for a
// while (about 0.1 s) waiting for work that this layer never gives it.
struct StopAtLoad {
  StopAtLoad() { stopOpenBlasThreads(); }
} stopAtLoad;
}  // namespace

}  // namespace blas
}  // namespace cudahost
