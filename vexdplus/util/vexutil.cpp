// Exceptions, CUDA status checks, the device-vector stream transfer and the
// device queries.
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexvectors.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

bool gVerbose = false;

namespace vex {

// Holds the cached multiprocessor count; 0 means it has not been queried yet.
unsigned gMPCount = 0;

namespace {

// A null source gives an empty message; longer text is cut to MESSAGE_SIZE - 1 bytes.
void copyMessage(char* dst, const char* src) { std::snprintf(dst, MESSAGE_SIZE, "%s", src ? src : ""); }

// Host staging buffer of every device-vector stream transfer. It only grows
// and lives until the process ends.
HVector<char> gHVecBuf(MEM_HOST);

}  // namespace

// The message is copied, so it outlives the caller's buffer, such as the temporary string in
// fault.
AppException::AppException(const char* message) { copyMessage(this->message, message); }
AppException::~AppException() = default;
const char* AppException::what() const noexcept { return message; }

std::string vformat(const char* format, va_list args) {
  char buffer[MESSAGE_SIZE];
  // vsnprintf returns the length the full text would need, or a negative value on error. The
  // clamps turn these into the bytes actually in the buffer, so long text is cut and an error
  // gives an empty string.
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) n = 0;
  if (n > MESSAGE_SIZE - 1) n = MESSAGE_SIZE - 1;
  return std::string(buffer, static_cast<size_t>(n));
}

namespace {
// Kept per thread, so a capture on one thread does not take another thread's output.
thread_local std::string* tCapture = nullptr;
}  // namespace

// The previous target is restored on destruction, so captures nest and must end in reverse order.
OutputCapture::OutputCapture(std::string& into) : previous(tCapture) { tCapture = &into; }
OutputCapture::~OutputCapture() { tCapture = previous; }
std::string* OutputCapture::active() { return tCapture; }

void print(std::string_view text) {
  // Callers print each pair's output, empty unless verbose; a console write
  // and flush of nothing cost more than a tiny pair's solve.
  if (text.empty()) return;
  // An active capture takes the text in place of the console.
  if (std::string* into = OutputCapture::active()) {
    *into += text;
    return;
  }
  writeConsole(text);
}

void printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  print(text);
}

std::string gText(double v) {
  char text[32];
  // Uses the general form with 6 significant digits like %g, but does not depend on the C locale;
  // 1234567.0 gives 1.23457e+06.
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6);
  return std::string(text, r.ptr);
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

namespace {

// Length of a leading "dir/file.ext(line): " (a path without spaces, with
// an extension), or 0.
size_t sourcePlace(const char* text) {
  const char* open = text;
  while (*open != '\0' && *open != ' ' && *open != '(') ++open;
  const std::string path(text, open);
  // A path needs a dot and no space before '(': "src/a.cpp(42): x" passes, but "a cpp(42): x" does
  // not.
  if (*open != '(' || path.find('.') == std::string::npos) return 0;
  const char* digit = open + 1;
  while (*digit >= '0' && *digit <= '9') ++digit;
  if (digit == open + 1 || std::strncmp(digit, "): ", 3) != 0) return 0;
  // The count includes the closing "): ", giving 15 for "src/a.cpp(42): x".
  return (size_t)(digit + 3 - text);
}

}  // namespace

// Strips every leading source place, then "vexSafeCall: " if a place preceded it, then trailing
// newlines: "a.cu(9): b.cpp(3): vexSafeCall: CUDA runtime error - x.\n" becomes "CUDA runtime
// error - x.".
void toUserText(char* text) {
  size_t skip = 0;
  for (size_t n = sourcePlace(text); n != 0; n = sourcePlace(text + skip)) skip += n;
  static const char CHECK[] = "vexSafeCall: ";
  if (skip != 0 && std::strncmp(text + skip, CHECK, sizeof CHECK - 1) == 0) skip += sizeof CHECK - 1;
  // Uses memmove because the source and destination overlap; the + 1 carries the terminating NUL.
  std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
}

// Never returns: the formatted text is thrown as an AppException.
void fault(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  throw AppException(text.c_str());
}

// std::runtime_error gets an empty string; what() is overridden to return this class's own buffer.
RuntimeException::RuntimeException(const char* message) : std::runtime_error("") {
  copyMessage(this->message, message);
}

RuntimeException::RuntimeException(const char* message, const char* file, int line) : std::runtime_error("") {
  std::snprintf(this->message, MESSAGE_SIZE, "%s(%i): %s\n", file, line, message);
}

// Produces text such as "f.cpp(12): vexSafeCall: CUDA runtime error - out of memory.\n", which
// toUserText reduces to "CUDA runtime error - out of memory.".
RuntimeException::RuntimeException(const char* name, const char* kind, const char* text, const char* file, int line)
    : std::runtime_error("") {
  std::snprintf(this->message, MESSAGE_SIZE, "%s(%i): %s: %s - %s.\n", file, line, name, kind, text);
}

RuntimeException::~RuntimeException() = default;
const char* RuntimeException::what() const noexcept { return message; }

// Codes that are not listed, 0 included, give "obscure".
const char* driverErrorText(int code) {
  switch (code) {
    case 1:
      return "invalid value";
    case 2:
      return "out of memory";
    case 3:
      return "not initialized";
    case 4:
      return "deinitialized";
    case 100:
      return "no device";
    case 101:
      return "invalid device";
    case 200:
      return "invalid image";
    case 201:
      return "invalid context";
    case 202:
      return "context already current";
    case 205:
      return "map failed";
    case 206:
      return "unmap failed";
    case 207:
      return "array is mapped";
    case 208:
      return "already mapped";
    case 209:
      return "no binary for gpu";
    case 210:
      return "already acquired";
    case 211:
      return "not mapped";
    case 212:
      return "not mapped as array";
    case 213:
      return "not mapped as pointer";
    case 214:
      return "ECC uncorrectable";
    case 215:
      return "unsupported limit";
    case 300:
      return "invalid source";
    case 301:
      return "file not found";
    case 302:
      return "shared object symbol not found";
    case 303:
      return "shared object init failed";
    case 304:
      return "operating system";
    case 400:
      return "invalid handle";
    case 500:
      return "not found";
    case 600:
      return "not ready";
    case 701:
      return "launch out of resources";
    case 702:
      return "launch timeout";
    case 703:
      return "launch incompatible texturing";
    case 719:
      return "launch failed";
    case 999:
      return "unknown";
    default:
      return "obscure";
  }
}

// ---- stream transfer of device vectors ----

template <typename T>
void DeviceVector<T>::write(std::ostream& os) const {
  size_t n = this->length();
  if (n == 0) return;
  // Waits for queued device work so that the bytes taken reflect it.
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_VEXUTIL, 773);
  // The shared host buffer grows to n*sizeof(T) bytes and is viewed as T for the copy.
  gHVecBuf.alloc(n * sizeof(T));
  HVector<T> staging(reinterpret_cast<T*>(gHVecBuf.data), n, MEM_HOST);
  staging.copy(*this, 0, 0, n);
  // Writes raw element bytes with no length header. read takes the count from its own vector, so
  // that vector must already have the length that was written. An empty vector writes nothing.
  os.write(gHVecBuf.data, static_cast<std::streamsize>(n * sizeof(T)));
}

template <typename T>
void DeviceVector<T>::read(std::istream& is) const {
  size_t n = this->length();
  if (n == 0) return;
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_VEXUTIL, 759);
  gHVecBuf.alloc(n * sizeof(T));
  // The bytes land in the host buffer first and then go to the device.
  is.read(gHVecBuf.data, static_cast<std::streamsize>(n * sizeof(T)));
  HVector<T> staging(reinterpret_cast<T*>(gHVecBuf.data), n, MEM_HOST);
  this->copy(staging, 0, 0, n);
}

template void DeviceVector<float>::write(std::ostream&) const;
template void DeviceVector<double>::write(std::ostream&) const;
template void DeviceVector<float>::read(std::istream&) const;
template void DeviceVector<double>::read(std::istream&) const;

// ---- device queries ----

bool supportsDoublePrecision(int major, int minor) { return major > 0 && (major != 1 || minor > 2); }

void checkArithmeticSupport() {
  int device = 0;
  __vexSafeCall(cudaGetDevice(&device), VEX_SRC_VEXUTIL, 178);
  cudaDeviceProp prop;
  __vexSafeCall(cudaGetDeviceProperties(&prop, device), VEX_SRC_VEXUTIL, 179);
  // Compute capability 1.3 and later qualify: 1.2 fails, 1.3 and 2.0 pass, and any 0.x fails.
  if (!supportsDoublePrecision(prop.major, prop.minor))
    throw AppException("The GPU is incapable of performing double precision arithmetic.");
}

size_t memsize() {
  size_t free = 0, total = 0;
  // Returns the free bytes of the current context as the driver reports them; the total is
  // dropped.
  __vexCudaCall(cuMemGetInfo(&free, &total), VEX_SRC_VEXUTIL, 199);
  return free;
}

bool readsHostMemory() {
  int device = 0;
  __vexSafeCall(cudaGetDevice(&device), __FILE__, __LINE__);
  int pageable = 0;
  __vexSafeCall(cudaDeviceGetAttribute(&pageable, cudaDevAttrPageableMemoryAccess, device), __FILE__, __LINE__);
  // True when the device can access pageable host memory directly.
  return pageable != 0;
}

unsigned mpcount() {
  // A nonzero cached count is returned without a query.
  if (gMPCount != 0) return gMPCount;
  int device = 0;
  __vexSafeCall(cudaGetDevice(&device), VEX_SRC_VEXUTIL, 218);
  cudaDeviceProp prop;
  __vexSafeCall(cudaGetDeviceProperties(&prop, device), VEX_SRC_VEXUTIL, 221);
  gMPCount = static_cast<unsigned>(prop.multiProcessorCount);
  return gMPCount;
}

namespace detail {

void allocationFailure(size_t count, size_t elementSize, MemAllocType type) {
  const char* const kind = type == MEM_DEVICE ? "device" : type == MEM_PINNED ? "page-locked host" : "host";
  char text[256];
  // Tests the size by division so that count * elementSize cannot overflow, keeping VECTOR_BLOCK
  // bytes below SIZE_MAX. A request for 2^30 doubles reports 8589934592 bytes (8 GiB).
  if (count > (SIZE_MAX - VECTOR_BLOCK) / elementSize)
    std::snprintf(text, sizeof text,
                  "Unable to allocate memory: %zu elements of %zu bytes of %s memory exceed the address space", count,
                  elementSize, kind);
  else
    std::snprintf(text, sizeof text, "Unable to allocate memory: %zu bytes (%.3g GiB) of %s memory",
                  count * elementSize, double(count) * double(elementSize) / 1073741824.0, kind);
  throw RuntimeException(text);
}

}  // namespace detail

// Only leading quotes, single or double, are skipped; trailing quotes stay.
char* skipQuotes(char* s) {
  if (s == nullptr) return s;
  while (*s == '"' || *s == '\'') ++s;
  return s;
}

}  // namespace vex

void __vexSafeCall(cudaError_t code, const char* file, int line) {
  if (code == cudaSuccess) return;
  // The message takes the five-part RuntimeException form and includes the CUDA runtime's own
  // error text.
  throw vex::RuntimeException("vexSafeCall", "CUDA runtime error", cudaGetErrorString(code), file, line);
}

void __vexCudaCall(CUresult code, const char* file, int line) {
  if (code == CUDA_SUCCESS) return;
  char text[vex::MESSAGE_SIZE];
  std::snprintf(text, sizeof text, "%s(%i): CUDA driver error - %s\n", file, line,
                vex::driverErrorText(static_cast<int>(code)));
  // The text already carries the caller's place, and the exception adds another place before it,
  // so the message holds two source places.
  throw vex::RuntimeException(text, VEX_SRC_VEXUTIL, 161);
}
