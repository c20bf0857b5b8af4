// The host binding of the core for the benchmark programs: console output
// to standard output, no interrupts, library handles of their own.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "inc/vexentry.h"
#include "inc/vexexcept.h"
#include "inc/vexsparse.h"

namespace vex {
void writeConsole(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void checkUserInterrupt() {}
void raiseHostError(const char* text) { throw std::runtime_error(text); }
}  // namespace vex

namespace vexlas {
BlasContext* createBlasContext() { return createOwnedBlasContext(); }
SparseContext<double>* createSparseContext() { return createOwnedSparseContext(); }
}  // namespace vexlas
