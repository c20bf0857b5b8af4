// The failure protocol of the shared library's entry points. Every entry
// point that can fail runs its whole body through vex::entry:
//
//   extern "C" VEX_EXPORT void myEntry(int* n) {
//       vex::entry([&] { ... });
//   }
//
// An exception leaving the body is turned into a text (its what(), or
// "Unknown error" for anything that is not a std::exception) after all the
// body's objects are destroyed, and the text goes to the host's error call,
// which does not return. The user sees the text without the source places of
// the status checks and without final line ends (toUserText). Capture by
// reference only: the host's error call may leave the entry point's frame
// without running destructors.
//
// A CUDA error left by an earlier call (a launch that could not run, an
// allocation refused while that call failed) belongs to that call: it is
// cleared before the body runs, so that it cannot fail this one. So are the
// hidden files and the descriptors of the outputs of an earlier call that R
// ended by a long jump (its handler of SIGPIPE raises an R error from within
// the signal), which ran no destructor. The standard descriptors are opened first (on /dev/null) where
// the session has them closed: a file of the call would take one, and R's
// console output would go into it. A failure's text ends by naming the
// hidden files of the call's outputs that could not be removed.
#pragma once

#include "inc/vexexcept.h"
#include "inc/vexfile.h"

#include <cstring>
#include <exception>
#include <new>

#define VEX_EXPORT __attribute__((visibility("default")))

namespace vex {

// Raises text as the host's error (R's error call in the shared library).
// Does not return.
[[noreturn]] void raiseHostError(const char* text);

// The text of a standard allocation failure, whose what() names no memory.
constexpr const char* HOST_MEMORY_EXHAUSTED = "Unable to allocate memory: the host memory is exhausted";

// Runs body; on failure fills text (size bytes) with what the user is shown
// and returns false.
template <typename Body>
bool runGuarded(Body&& body, char* text, size_t size) noexcept {
  cudaGetLastError();
  removeAbandonedOutputs();
  forgetLeftEntries();
  try {
    openStandardStreams();
    body();
    return true;
  } catch (const std::bad_alloc&) {
    std::strncpy(text, HOST_MEMORY_EXHAUSTED, size - 1);
  } catch (const std::exception& e) {
    std::strncpy(text, e.what(), size - 1);
  } catch (...) {
    std::strncpy(text, "Unknown error", size - 1);
  }
  text[size - 1] = '\0';
  toUserText(text);
  appendLeftEntries(text, size);
  return false;
}

template <typename Body>
void entry(Body&& body) {
  char text[MESSAGE_SIZE];
  if (!runGuarded(body, text, sizeof text)) raiseHostError(text);
}

// Size and count arguments, refused before any work when out of range.
inline unsigned long positiveArg(const int* value, const char* name) {
  if (value == nullptr || *value <= 0) fault("Invalid positive integral %s parameter", name);
  return (unsigned long)(long)*value;
}

inline unsigned long nonNegativeArg(const int* value, const char* name) {
  if (value == nullptr || *value < 0) fault("Invalid non-negative integral %s parameter", name);
  return (unsigned long)(long)*value;
}

}  // namespace vex
