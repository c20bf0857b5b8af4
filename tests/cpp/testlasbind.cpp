// The unit tests' binding of new linear-algebra contexts: each context gets a
// handle of its own and destroys it.
#include "vexlas.h"
#include "vexsparse.h"

namespace vexlas {

BlasContext* createBlasContext() {
  cublasHandle_t handle = nullptr;
  safeBlasCall(cublasCreate(&handle), __FILE__, __LINE__);
  return new BlasContext(handle, true);
}

SparseContext<double>* createSparseContext() {
  cusparseHandle_t handle = nullptr;
  safeSparseCall(cusparseCreate(&handle), __FILE__, __LINE__);
  return new SparseContext<double>(handle, true);
}

}  // namespace vexlas
