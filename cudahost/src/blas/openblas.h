// The parts of OpenBLAS beyond CBLAS that the dense layer steers: its thread
// count, its thread pool and its table of work buffers. Each is found by
// name once; a BLAS without one of them leaves that part alone (null).
#pragma once

namespace cudahost {
namespace blas {

struct OpenBlas {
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

const OpenBlas& openBlas();

// Stops OpenBLAS's own threads when they run: each holds a work buffer for
// as long as it lives, and this layer never gives them work. Each thread
// takes its buffer first thing, so once one has been stopped, a buffer is
// known to exist (and is free).
void stopOpenBlasThreads();

}  // namespace blas
}  // namespace cudahost
