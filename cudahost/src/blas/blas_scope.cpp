#include "blas_scope.h"

#include <cblas.h>

#include <mutex>

extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace cudahost {
namespace blas {

namespace {
// Calls in flight on all threads, and the count they found.
std::mutex countMutex;
int inFlight = 0;
int savedThreads = 1;

// OpenBLAS starts its threads when it loads, and each spins on a core for a
// while (about 0.1 s) waiting for work that this layer never gives it. They
// are stopped once, at load; a threaded call of another user starts them
// again. The function is OpenBLAS's own (it serves fork); a build without
// it leaves its threads alone.
struct StopIdleThreads {
  StopIdleThreads() {
    if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
  }
} stopIdleThreads;
}  // namespace

OneThreadBlas::OneThreadBlas() {
  std::lock_guard<std::mutex> lock(countMutex);
  if (inFlight++ > 0) return;
  savedThreads = openblas_get_num_threads();
  if (savedThreads != 1) openblas_set_num_threads(1);
}

OneThreadBlas::~OneThreadBlas() {
  std::lock_guard<std::mutex> lock(countMutex);
  if (--inFlight == 0 && savedThreads != 1) openblas_set_num_threads(savedThreads);
}

}  // namespace blas
}  // namespace cudahost
