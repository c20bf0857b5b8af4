// The unit tests' binding of new linear-algebra contexts: each context gets a
// handle of its own and destroys it.
#include "vexlas.h"
#include "vexsparse.h"

namespace vexlas {

BlasContext* createBlasContext() { return createOwnedBlasContext(); }

SparseContext<double>* createSparseContext() { return createOwnedSparseContext(); }

}  // namespace vexlas
