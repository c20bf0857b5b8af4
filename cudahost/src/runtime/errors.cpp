// Status texts and the per-thread last error.
#include "cuda_runtime_api.h"
#include "cudahost/api_scope.h"
#include "runtime_internal.h"

namespace cudahost {
namespace detail {

namespace {
thread_local cudaError_t lastError = cudaSuccess;
}

// Returns status unchanged, so a caller can write return record(x); a success never clears the
// stored error, while each later failure replaces it.
cudaError_t record(cudaError_t status) {
  if (status != cudaSuccess) lastError = status;
  return status;
}

}  // namespace detail
}  // namespace cudahost

// Reads, then resets, this thread's error: a second call right after returns cudaSuccess unless a
// failure was recorded in between.
cudaError_t cudaGetLastError() {
  cudahost::ApiScope scope;
  cudaError_t e = cudahost::detail::lastError;
  cudahost::detail::lastError = cudaSuccess;
  return e;
}

// The same read without the reset, so the error stays for the next cudaGetLastError.
cudaError_t cudaPeekAtLastError() {
  cudahost::ApiScope scope;
  return cudahost::detail::lastError;
}

namespace {
struct ErrorText {
  cudaError_t code;
  const char* text;
};

// Searched front to back by cudaGetErrorString; the first entry whose code matches gives the text.
const ErrorText kErrors[] = {
    {cudaSuccess, "no error"},
    {cudaErrorInvalidValue, "invalid argument"},
    {cudaErrorMemoryAllocation, "out of memory"},
    {cudaErrorInitializationError, "initialization error"},
    {cudaErrorInvalidConfiguration, "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "invalid device pointer"},
    {cudaErrorInvalidTexture, "invalid texture reference"},
    {cudaErrorInvalidChannelDescriptor, "invalid channel descriptor"},
    {cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
    {cudaErrorInvalidDeviceFunction, "invalid device function"},
    {cudaErrorNoDevice, "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "invalid resource handle"},
    {cudaErrorIllegalAddress, "an illegal memory access was encountered"},
    {cudaErrorLaunchFailure, "unspecified launch failure"},
    {cudaErrorNotSupported, "operation not supported"},
    {cudaErrorUnknown, "unknown error"},
};

}  // namespace

const char* cudaGetErrorString(cudaError_t error) {
  for (const ErrorText& t : kErrors)
    if (t.code == error) return t.text;
  // Any code without an entry in kErrors gets this fixed text, never null.
  return "unrecognized error code";
}
