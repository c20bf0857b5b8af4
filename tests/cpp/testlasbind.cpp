// The unit tests' binding of new linear-algebra contexts: each context gets a
// handle of its own and destroys it.
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vexlas {

BlasContext* createBlasContext() { return createOwnedBlasContext(); }

SparseContext<double>* createSparseContext() { return createOwnedSparseContext(); }

}  // namespace vexlas
