#include "blas_scope.h"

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
OneThreadBlas::OneThreadBlas() : ready_(loadOpenBlas() != nullptr) {
  if (!ready_) return;
  std::lock_guard<std::mutex> lock(countMutex);
  if (inFlight++ > 0) return;
  const OpenBlas& o = openBlas();
  if (o.threads != nullptr) {
    savedThreads = *o.threads;
    *o.threads = 1;
  } else {
    savedThreads = o.getThreads();
    if (savedThreads != 1) o.setThreads(1);
  }
  stopOpenBlasThreads(o);
}

OneThreadBlas::~OneThreadBlas() {
  if (!ready_) return;
  std::lock_guard<std::mutex> lock(countMutex);
  if (--inFlight > 0 || savedThreads == 1) return;
  const OpenBlas& o = openBlas();
  if (o.threads != nullptr)
    *o.threads = savedThreads;
  else
    o.setThreads(savedThreads);
}

}  // namespace blas
}  // namespace cudahost
