#include "blas_scope.h"

#include <cblas.h>

#include <mutex>

namespace cudahost {
namespace blas {

namespace {
// Calls in flight on all threads, and the count they found.
std::mutex countMutex;
int inFlight = 0;
int savedThreads = 1;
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
