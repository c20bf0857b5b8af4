// The program's binding of the core's host functions: console output goes to
// standard output, faults are raised, there is nothing to poll for
// interrupts, and every linear-algebra context owns a library handle of its
// own (the program has no process-wide handles).
#include <cstdarg>
#include <cstdio>

#include "vexentry.h"
#include "vexexcept.h"
#include "vexlas.h"
#include "vexsparse.h"

#define VEX_SRC_VEXSVMHOST "vexsvm/VexSvmHost.cpp"

namespace vex {

void printf(const char* format, ...) {
  char buffer[MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::printf("%s", buffer);
  std::fflush(stdout);
}

void fault(const char* format, ...) {
  char buffer[MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  throw AppException(buffer);
}

void checkUserInterrupt() {}

// The program has no entry points; a host error is just a failure that the
// main function reports.
void raiseHostError(const char* text) { throw AppException(text); }

}  // namespace vex

namespace vexlas {

BlasContext* createBlasContext() {
  cublasHandle_t handle = nullptr;
  safeBlasCall(cublasCreate(&handle), VEX_SRC_VEXSVMHOST, __LINE__);
  return new BlasContext(handle, true);
}

SparseContext<double>* createSparseContext() {
  cusparseHandle_t handle = nullptr;
  safeSparseCall(cusparseCreate(&handle), VEX_SRC_VEXSVMHOST, __LINE__);
  try {
    return new SparseContext<double>(handle, true);
  } catch (...) {
    cusparseDestroy(handle);
    throw;
  }
}

}  // namespace vexlas
