// The test binding of the core's console, fault and interrupt functions.
#pragma once

#include <stdexcept>
#include <string>

namespace vextest {

// Everything vex::printf wrote since the last clearPrinted().
const std::string& printed();
void clearPrinted();

// While set, vex::checkUserInterrupt() behaves as if the user interrupted.
void setInterrupted(bool interrupted);
// How many times vex::checkUserInterrupt() has been called.
long interruptPolls();

// What vex::raiseHostError throws in tests (the host's error call).
struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message of whatever f throws, or "<no exception>".
template <typename F>
std::string messageOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace vextest
