// The shared library's binding of new linear-algebra contexts: every context
// borrows the process-wide handles that the load entry point created.
#include "inc/vexexcept.h"
#include "inc/vexhandles.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vexlas {

namespace {

// Without its handles (before onLoadEx, after onUnload, or after a device
// change that could not create them) the library can compute nothing; the
// caller must be told what to do, not which handle is missing.
void requireHandle(const void* handle) {
  if (handle == nullptr) {
    throw vex::RuntimeException("The library is not initialised: call onLoadEx before the other entry points.");
  }
}

}  // namespace

BlasContext* createBlasContext() {
  requireHandle(gCuBlasHandle);
  return new BlasContext(gCuBlasHandle);
}

SparseContext<double>* createSparseContext() {
  requireHandle(gCuSparseHandle);
  return new SparseContext<double>(gCuSparseHandle);
}

}  // namespace vexlas
