// OpenBLAS, loaded when the first routine of the dense layer runs: a
// process that never calls one (a program predicting from a sparse model)
// does not pay for loading it, its threads and its tables (about 2.5 MB
// resident). Each part is found by name; a part beyond CBLAS that the
// library lacks is null, and that part is left alone.
#pragma once

#include <cblas.h>

namespace cudahost {
namespace blas {

// clang-format off
#define CUDAHOST_CBLAS_ROUTINES(X)                                                    \
  X(isamax) X(isamin) X(sasum) X(snrm2) X(sscal) X(sdot) X(saxpy) X(scopy)            \
  X(sgemv) X(sger) X(ssymv) X(strmv) X(strsv) X(sgemm) X(ssymm) X(ssyrk) X(strsm)     \
  X(idamax) X(idamin) X(dasum) X(dnrm2) X(dscal) X(ddot) X(daxpy) X(dcopy)            \
  X(dgemv) X(dger) X(dsymv) X(dtrmv) X(dtrsv) X(dgemm) X(dsymm) X(dsyrk) X(dtrsm)
// clang-format on

struct OpenBlas {
  // cblas_<name> of each routine the layer calls.
#define CUDAHOST_CBLAS_FIELD(name) decltype(&cblas_##name) name = nullptr;
  CUDAHOST_CBLAS_ROUTINES(CUDAHOST_CBLAS_FIELD)
#undef CUDAHOST_CBLAS_FIELD
  int (*getThreads)() = nullptr;
  void (*setThreads)(int) = nullptr;
  // The threads a call may use. Written directly: openblas_set_num_threads
  // first starts the thread pool again whenever it is stopped, and each new
  // thread maps a work buffer of its own (or, when the system refuses the
  // thread, OpenBLAS raises SIGINT).
  int* threads = nullptr;
  // Non-zero while OpenBLAS's own threads run, and how many there are
  // (with the calling thread).
  int* running = nullptr;
  int* pool = nullptr;
  // Stops them; OpenBLAS's own (it serves fork).
  int (*stopThreads)() = nullptr;
  // Takes and gives back a work buffer of the table; taking maps a new one
  // when every buffer is in use.
  void* (*takeBuffer)(int) = nullptr;
  void (*giveBuffer)(void*) = nullptr;
};

// Loads OpenBLAS once (a later call tries again after a failure, which an
// address-space limit can cause); null when it cannot be loaded or lacks a
// CBLAS routine.
const OpenBlas* loadOpenBlas();

// The loaded library: only after loadOpenBlas() has succeeded.
const OpenBlas& openBlas();

// Stops OpenBLAS's own threads when they run: each holds a work buffer for
// as long as it lives, and this layer never gives them work. Each thread
// takes its buffer first thing, so once one has been stopped, a buffer is
// known to exist (and is free).
void stopOpenBlasThreads(const OpenBlas& o);

}  // namespace blas
}  // namespace cudahost
