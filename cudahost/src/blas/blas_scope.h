// The scope of every routine of the dense layer that calls OpenBLAS.
#pragma once

#include <cudahost/api_scope.h>

namespace cudahost {
namespace blas {

// OpenBLAS runs on one thread while any routine of the layer is in flight:
// the layer splits large calls over the kernel worker pool itself, and
// OpenBLAS's own threads, which spin after each call, would fight those
// workers for the cores. The process-wide count comes back when the last
// call in flight ends, so that other users of the same OpenBLAS (R's own
// linear algebra) keep theirs; its threads are never started from here.
// The first scope loads OpenBLAS; ready() says whether it could.
class OneThreadBlas {
public:
  OneThreadBlas();
  ~OneThreadBlas();
  OneThreadBlas(const OneThreadBlas&) = delete;
  OneThreadBlas& operator=(const OneThreadBlas&) = delete;
  bool ready() const { return ready_; }

private:
  bool ready_;
};

class BlasScope {
public:
  bool ready() const { return blas_.ready(); }

private:
  ApiScope api_;
  OneThreadBlas blas_;
};

}  // namespace blas
}  // namespace cudahost
