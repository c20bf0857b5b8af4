// The host binding of the core for the benchmark programs: console output
// to standard output, no interrupts, library handles of their own.
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "inc/vexentry.h"
#include "inc/vexexcept.h"
#include "inc/vexsparse.h"

namespace vex {
void printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (std::string* into = OutputCapture::active()) {
    *into += vformat(format, args);
  } else {
    std::vprintf(format, args);
  }
  va_end(args);
}
void checkUserInterrupt() {}
void raiseHostError(const char* text) { throw std::runtime_error(text); }
}  // namespace vex

namespace vexlas {
BlasContext* createBlasContext() { return createOwnedBlasContext(); }
SparseContext<double>* createSparseContext() { return createOwnedSparseContext(); }
}  // namespace vexlas
