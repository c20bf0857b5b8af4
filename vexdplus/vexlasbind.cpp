// The shared library's binding of new linear-algebra contexts: every context
// borrows the process-wide handles that the load entry point created.
#include "inc/vexhandles.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vexlas {

BlasContext* createBlasContext() { return new BlasContext(gCuBlasHandle); }

SparseContext<double>* createSparseContext() { return new SparseContext<double>(gCuSparseHandle); }

}  // namespace vexlas
