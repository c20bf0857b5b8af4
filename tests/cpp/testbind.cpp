// Console and interrupt binding for the unit tests, and their main():
// output is captured (and echoed to stdout), an interrupt can be simulated,
// and the platform's guard mode is on.
#include "testbind.h"

#include "inc/vexentry.h"
#include "inc/vexexcept.h"

#include <gtest/gtest.h>

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

#include <cstdio>
#include <string_view>

namespace {
std::string gPrinted;
bool gInterrupted = false;
long gPolls = 0;
}  // namespace

namespace vextest {
const std::string& printed() { return gPrinted; }
void clearPrinted() { gPrinted.clear(); }
void setInterrupted(bool interrupted) { gInterrupted = interrupted; }
long interruptPolls() { return gPolls; }
}  // namespace vextest

namespace vex {

void writeConsole(std::string_view text) {
  gPrinted += text;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void checkUserInterrupt() {
  if (OutputCapture::active() != nullptr) return;
  ++gPolls;
  if (gInterrupted) throw AppException("Caught user interruption!");
}

void raiseHostError(const char* text) { throw vextest::HostError(text); }

}  // namespace vex

int main(int argc, char** argv) {
#ifndef VEX_BACKEND_CUDA
  cudahost::setGuardMode(true);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
