// The shared library's binding of console output, interrupt polling
// and entry-point failures to the R interpreter that loads it.
#include "inc/vexentry.h"
#include "inc/vexexcept.h"
#include "inc/vexfpmodes.h"

// Keep R's short macro names (length, error, ...) out of C++ code.
#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include <string>
#include <string_view>

extern "C" VEX_EXPORT void _checkUserInterrupt(void*) { R_CheckUserInterrupt(); }

namespace vex {

void writeConsole(std::string_view text) {
  Rprintf("%.*s", static_cast<int>(text.size()), text.data());
  R_FlushConsole();
}

void checkUserInterrupt() {
  if (OutputCapture::active() != nullptr) return;
  bool interrupted;
  {
    // R's event handlers run R code: under R's own floating-point modes.
    CallerFloatModes caller;
    R_ProcessEvents();
    // R's interrupt jump must not cross our frames: it stops at
    // R_ToplevelExec, which then reports that the callback did not complete.
    interrupted = !R_ToplevelExec(_checkUserInterrupt, nullptr);
  }
  if (interrupted) throw AppException("Caught user interruption!");
}

void raiseHostError(const char* text) { Rf_error("%s", text); }

}  // namespace vex
