// The two exception classes of the system, the CUDA status checks that raise
// them, and the three host-bound functions (console output, formatted faults,
// interrupt polling) that every deliverable binds to its own host.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdarg>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

// Source names carried by status messages. The messages name the place of the
// check, so these stay fixed whatever directory the build runs from.
#define VEX_SRC_VEXVECTORS "vexdplus/inc/vexvectors.h"
#define VEX_SRC_VEXSTRUCTS "vexdplus/inc/vexstructs.h"
#define VEX_SRC_VEXUTIL "vexdplus/util/vexutil.cpp"
#define VEX_SRC_VEXDEV "vexdplus/util/vexdev.cu"
#define VEX_SRC_VEXDPLUS "vexdplus/vexdplus.cpp"

// Verbose progress output is printed only while this is true.
extern bool gVerbose;

namespace vex {

// Size of every message buffer, terminator included.
constexpr int MESSAGE_SIZE = 8192;

// Invalid input, invalid state and user interruption.
class AppException : public std::exception {
public:
  explicit AppException(const char* message);
  ~AppException() override;
  const char* what() const noexcept override;

private:
  char message[MESSAGE_SIZE];
};

// Failures of CUDA and its libraries.
class RuntimeException : public std::runtime_error {
public:
  explicit RuntimeException(const char* message);
  // "file(line): message\n"
  RuntimeException(const char* message, const char* file, int line);
  // "file(line): name: kind - text.\n"
  RuntimeException(const char* name, const char* kind, const char* text, const char* file, int line);
  ~RuntimeException() override;
  const char* what() const noexcept override;

private:
  char message[MESSAGE_SIZE];
};

// Console output: appended to the capture open on this thread, if any, or
// written by writeConsole. print writes text as it stands; the lines printed
// for every pair of a multi-class SVM use it and gText, because printf's
// machinery (glibc takes its slow path once the Fortran runtime under the
// BLAS has registered its extensions) cost more than solving a tiny pair.
void print(std::string_view text);
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Bound by each deliverable (R console / standard output / test capture).
void writeConsole(std::string_view text);
// printf's "%g" of v.
std::string gText(double v);
// Throws AppException "Caught user interruption!" when the user interrupted;
// bound by each deliverable.
void checkUserInterrupt();
// Formats the message and throws it as AppException. The same in every
// deliverable: each reports AppException in its own way.
[[noreturn]] void fault(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text of a printf format and its arguments, cut to MESSAGE_SIZE - 1
// characters like every message of the system.
std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Turns a failure's text, in place, into what a user is shown: without the
// source places that status checks put before it ("dir/file.cpp(12): ",
// once or more), the check's name after them ("vexSafeCall: ") and the
// final line ends.
void toUserText(char* text);

// Output of work that runs beside other work, off the host's thread, and is
// printed later in order by its caller: while a capture is open on a
// thread, vex::print and vex::printf there append to it instead of printing, and
// vex::checkUserInterrupt there does nothing (only the caller's thread may
// reach the host). Captures nest; the innermost one takes the text.
class OutputCapture {
public:
  explicit OutputCapture(std::string& into);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // The text of the capture open on this thread, or null.
  static std::string* active();

private:
  std::string* previous;
};

// Text of a CUDA driver status code ("obscure" for codes without a text).
const char* driverErrorText(int code);

}  // namespace vex

// CUDA runtime status check: success returns, anything else raises
// RuntimeException "file(line): vexSafeCall: CUDA runtime error - text.\n".
void __vexSafeCall(cudaError_t code, const char* file, int line);

// CUDA driver status check: anything but success raises RuntimeException
// wrapping "file(line): CUDA driver error - text\n" with the place of this check.
void __vexCudaCall(CUresult code, const char* file, int line);
