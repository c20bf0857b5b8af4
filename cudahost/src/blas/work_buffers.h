// Work buffers of the level-2 and level-3 routines.
//
// OpenBLAS gives every such call a buffer from a process-wide table and,
// when all of them are in use, maps another (128 MiB); when the address
// space has no room for it, it retries for ever. So calls of this layer run
// in lanes: as many at once as there are buffers known to exist, and a lane
// is added only once the address space is seen to have room for another
// buffer.
#pragma once

namespace cudahost {
namespace blas {

// Makes sure there is a lane, and adds lanes up to one per pool thread while
// the address space allows (one buffer for the first lane; for each further
// one, a buffer and as much again left for everything else). False when
// there is no lane: the routine then fails with CUBLAS_STATUS_ALLOC_FAILED.
bool workBuffers();

// The lanes there are; very large where the BLAS keeps no such table.
unsigned laneCount();

// At least n buffers exist in OpenBLAS's table and none is in use.
void knownBuffers(unsigned n);

// Holds a lane while it lives, waiting for one when all are taken. Nested
// lanes on one thread share the outer one.
class WorkLane {
public:
  WorkLane();
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

private:
  bool owner_;
};

}  // namespace blas
}  // namespace cudahost
