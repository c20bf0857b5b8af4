#include "blas_scope.h"

#include <cblas.h>

#include <mutex>

#include "openblas.h"

namespace cudahost {
namespace blas {

namespace {
// Calls in flight on all threads, and the count they found.
std::mutex countMutex;
int inFlight = 0;
int savedThreads = 1;
}  // namespace

// Another user's threaded call (R's linear algebra) may have started
// OpenBLAS's threads again since the last call: they are stopped, so that
// the work buffers they hold serve this layer's lanes.
OneThreadBlas::OneThreadBlas() {
  std::lock_guard<std::mutex> lock(countMutex);
  if (inFlight++ > 0) return;
  const OpenBlas& o = openBlas();
  if (o.threads != nullptr) {
    savedThreads = *o.threads;
    *o.threads = 1;
  } else {
    savedThreads = openblas_get_num_threads();
    if (savedThreads != 1) openblas_set_num_threads(1);
  }
  stopOpenBlasThreads();
}

OneThreadBlas::~OneThreadBlas() {
  std::lock_guard<std::mutex> lock(countMutex);
  if (--inFlight > 0 || savedThreads == 1) return;
  const OpenBlas& o = openBlas();
  if (o.threads != nullptr)
    *o.threads = savedThreads;
  else
    openblas_set_num_threads(savedThreads);
}

}  // namespace blas
}  // namespace cudahost
