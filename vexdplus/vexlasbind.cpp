// The shared library's binding of new linear-algebra contexts: every context
// borrows the process-wide handles that the load entry point created.
#include "vexhandles.h"
#include "vexlas.h"
#include "vexsparse.h"

namespace vexlas {

BlasContext* createBlasContext() { return new BlasContext(gCuBlasHandle); }

SparseContext<double>* createSparseContext() { return new SparseContext<double>(gCuSparseHandle); }

}  // namespace vexlas
