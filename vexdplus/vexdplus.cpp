// Host entry points of the shared library: load, unload, sessions and device
// selection, and the library's process-wide handles.
#include "inc/vexdev.h"
#include "inc/vexentry.h"
#include "inc/vexexcept.h"
#include "inc/vexhandles.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

#include <cuda_runtime.h>
#include <google/protobuf/stubs/common.h>

cublasHandle_t gCuBlasHandle = nullptr;
cusparseHandle_t gCuSparseHandle = nullptr;

namespace {

const char* const gProductName = "Vexdplus 0.7.2";
const int MODULE_INFO = 114;
const int SESSION_VERBOSE = 0x12;
const int SESSION_DOUBLE = 0x30;

bool initialized = false;

// protobuf cannot be used again in this process once it is shut down, the
// library may be loaded again after an unload (its image stays resident), and
// another copy of it (another file) may be in use beside it. The shutdown that
// unload asks for is therefore carried out at process exit, unless a later
// load has taken this copy back into use.
bool protobufShutdownDue = false;

struct ProtobufShutdownAtExit {
  ~ProtobufShutdownAtExit() {
    if (protobufShutdownDue) google::protobuf::ShutdownProtobufLibrary();
  }
} protobufShutdownAtExit;

void createHandles() {
  if (gCuBlasHandle == nullptr) vexlas::safeBlasCall(cublasCreate(&gCuBlasHandle), VEX_SRC_VEXDPLUS, 142);
  if (gCuSparseHandle == nullptr) vexlas::safeSparseCall(cusparseCreate(&gCuSparseHandle), VEX_SRC_VEXDPLUS, 146);
}

void destroyHandles() {
  if (gCuBlasHandle != nullptr) {
    cublasDestroy(gCuBlasHandle);
    gCuBlasHandle = nullptr;
  }
  if (gCuSparseHandle != nullptr) {
    cusparseDestroy(gCuSparseHandle);
    gCuSparseHandle = nullptr;
  }
}

void printDeviceName(int device, int line) {
  cudaDeviceProp prop;
  __vexSafeCall(cudaGetDeviceProperties(&prop, device), VEX_SRC_VEXDPLUS, line);
  vex::printf("%s GPU\n", prop.name);
}

}  // namespace

extern "C" {

// The calls that cannot fail clear what an abandoned call left as the others
// do (vex::entry).
VEX_EXPORT void getModuleInfo(int* code) {
  vex::removeAbandonedOutputs();
  if (code != nullptr) *code = MODULE_INFO;
}

VEX_EXPORT void getDevice(int* device) {
  vex::entry([&] {
    if (device == nullptr) vex::fault("Invalid device parameter");
    __vexSafeCall(cudaGetDevice(device), VEX_SRC_VEXDPLUS, 68);
    printDeviceName(*device, 71);
  });
}

VEX_EXPORT void setDevice(int* device) {
  vex::entry([&] {
    if (device == nullptr) vex::fault("Invalid device parameter");
    int current = 0;
    __vexSafeCall(cudaGetDevice(&current), VEX_SRC_VEXDPLUS, 88);
    // Handles missing after a failed re-creation are created again even
    // when the device does not change.
    if (*device == current && gCuBlasHandle != nullptr && gCuSparseHandle != nullptr) return;
    if (*device != current) {
      __vexSafeCall(cudaSetDevice(*device), VEX_SRC_VEXDPLUS, 91);
      destroyHandles();
      vex::resetDeviceCaches();
    }
    createHandles();
  });
}

VEX_EXPORT void countDevices(int* count) {
  vex::entry([&] {
    if (count == nullptr) vex::fault("Invalid count parameter");
    __vexSafeCall(cudaGetDeviceCount(count), VEX_SRC_VEXDPLUS, 112);
    for (int i = 0; i < *count; ++i) printDeviceName(i, 116);
  });
}

VEX_EXPORT void onLoad(char**) {
  vex::entry([&] { vex::fault("The function is not implemented."); });
}

VEX_EXPORT void onLoadEx(char**) {
  vex::entry([&] {
    // A failed handle re-creation in setDevice leaves handles missing
    // while loaded: a repeated load creates them again (no banner).
    if (initialized) {
      createHandles();
      return;
    }
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    protobufShutdownDue = false;
    vex::printf("%s\n", gProductName);
    createHandles();
    initialized = true;
  });
}

VEX_EXPORT void onUnload() {
  vex::removeAbandonedOutputs();
  protobufShutdownDue = true;
  destroyHandles();
  vex::resetDeviceCaches();
  initialized = false;
}

VEX_EXPORT void beginSession(int* args) {
  vex::entry([&] {
    if (args == nullptr) vex::fault("Invalid session parameter");
    if (args[0] == SESSION_VERBOSE)
      gVerbose = args[1] != 0;
    else if (args[0] == SESSION_DOUBLE)
      vex::checkArithmeticSupport();
    else
      vex::fault("Invalid session type 0x%x\n", static_cast<unsigned>(args[0]));
  });
}

VEX_EXPORT void endSession(int* args) {
  vex::removeAbandonedOutputs();
  if (args != nullptr && args[0] == SESSION_VERBOSE) gVerbose = false;
}

}  // extern "C"
