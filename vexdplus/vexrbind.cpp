// The shared library's binding of console output, interrupt polling
// and entry-point failures to the R interpreter that loads it.
#include "inc/vexentry.h"
#include "inc/vexexcept.h"

// Keep R's short macro names (length, error, ...) out of C++ code.
#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include <cstdarg>
#include <string>

extern "C" VEX_EXPORT void _checkUserInterrupt(void*) { R_CheckUserInterrupt(); }

namespace vex {

void printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  if (std::string* into = OutputCapture::active()) {
    *into += text;
    return;
  }
  Rprintf("%s", text.c_str());
  R_FlushConsole();
}

void checkUserInterrupt() {
  if (OutputCapture::active() != nullptr) return;
  R_ProcessEvents();
  // R's interrupt jump must not cross our frames: it stops at R_ToplevelExec,
  // which then reports that the callback did not complete.
  if (!R_ToplevelExec(_checkUserInterrupt, nullptr)) throw AppException("Caught user interruption!");
}

void raiseHostError(const char* text) { Rf_error("%s", text); }

}  // namespace vex
