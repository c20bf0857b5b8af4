// The program's binding of the core's host functions: console output goes to
// standard output, the interrupt poll only lets waiting output out, and every
// linear-algebra context owns a library handle of its own (the program has
// no process-wide handles).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "inc/vexentry.h"
#include "inc/vexexcept.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

namespace vex {

namespace {
// Output is flushed at once on a terminal, where progress marks are
// watched; to a file or a pipe when half a second has passed since the last
// flush (and before an output file is written, which keeps the two in
// order on one stream): a flush per call cost a write per solver line,
// several for each pair of many small classes.
bool flushDue() {
  static const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  if (terminal) return true;
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep seen = last.load(std::memory_order_relaxed);
  return Clock::duration(now - seen) >= std::chrono::milliseconds(500) &&
         last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
}
}  // namespace

void writeConsole(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (flushDue()) std::fflush(stdout);
}

// Called in the long loops: what waits in the buffer goes out within about
// half a second even when nothing more is printed.
void checkUserInterrupt() {
  if (flushDue()) std::fflush(stdout);
}

// The program has no entry points; a host error is just a failure that the
// main function reports.
void raiseHostError(const char* text) { throw AppException(text); }

}  // namespace vex

namespace vexlas {

BlasContext* createBlasContext() { return createOwnedBlasContext(); }

SparseContext<double>* createSparseContext() { return createOwnedSparseContext(); }

}  // namespace vexlas
