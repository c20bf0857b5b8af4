// The program's binding of the core's host functions: console output goes to
// standard output, there is nothing to poll for interrupts, and every
// linear-algebra context owns a library handle of its own (the program has
// no process-wide handles).
#include <cstdarg>
#include <cstdio>
#include <string>

#include "inc/vexentry.h"
#include "inc/vexexcept.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vex {

void printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void checkUserInterrupt() {}

// The program has no entry points; a host error is just a failure that the
// main function reports.
void raiseHostError(const char* text) { throw AppException(text); }

}  // namespace vex

namespace vexlas {

BlasContext* createBlasContext() { return createOwnedBlasContext(); }

SparseContext<double>* createSparseContext() { return createOwnedSparseContext(); }

}  // namespace vexlas
