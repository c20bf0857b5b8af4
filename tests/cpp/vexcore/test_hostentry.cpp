// The library's host entry points, called as R calls them (with the test
// binding: the host's error call throws vextest::HostError).
#include "testbind.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexhandles.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
void getModuleInfo(int* code);
void getDevice(int* device);
void setDevice(int* device);
void countDevices(int* count);
void onLoad(char** arg);
void onLoadEx(char** arg);
void onUnload();
void beginSession(int* args);
void endSession(int* args);
}

namespace {

// Runs f and returns the message of the HostError it throws, or the marker "<no error>" when f
// returns normally; exceptions of other types pass on to the test.
template <typename F>
std::string hostErrorOf(F f) {
  try {
    f();
  } catch (const vextest::HostError& e) {
    return e.what();
  }
  return "<no error>";
}

// Builds the line the library is expected to print for one device: the name the runtime reports,
// then " GPU" and a newline. The status of cudaGetDeviceProperties is ignored, so device must be a
// valid index.
std::string deviceLine(int device) {
  cudaDeviceProp prop;
  cudaGetDeviceProperties(&prop, device);
  return std::string(prop.name) + " GPU\n";
}

// Sets the multiprocessor count and all four kernel grid caches to one value, so a later check can
// tell whether a call cleared them or kept them.
void fillCaches(unsigned value) {
  vex::gMPCount = value;
  vex::gMAX_GRID_vecScalarKernel = vex::gMAX_GRID_vecBinaryKernel = value;
  vex::gMAX_GRID_vecAxpbyKernel = vex::gMAX_GRID_vecNumerizeKernel = value;
}

// True only when the count and every grid cache equal value; 0 is the state expected after
// unloading.
bool cachesAre(unsigned value) {
  return vex::gMPCount == value && vex::gMAX_GRID_vecScalarKernel == value && vex::gMAX_GRID_vecBinaryKernel == value &&
         vex::gMAX_GRID_vecAxpbyKernel == value && vex::gMAX_GRID_vecNumerizeKernel == value;
}

// Every test starts from a loaded library.
class HostEntry : public ::testing::Test {
protected:
  // Loading is called even when the library is already loaded. The printed text is then cleared,
  // so each test sees only its own output.
  void SetUp() override {
    onLoadEx(nullptr);
    vextest::clearPrinted();
  }
};

}  // namespace

// Unloads first so that the next load is a real one. The second load in a row must add no output,
// so the captured text holds exactly one banner line.
TEST_F(HostEntry, LoadPrintsTheBannerOnceAndCreatesTheHandles) {
  onUnload();
  EXPECT_EQ(gCuBlasHandle, nullptr);
  EXPECT_EQ(gCuSparseHandle, nullptr);
  onLoadEx(nullptr);
  onLoadEx(nullptr);
  EXPECT_EQ(vextest::printed(), "Vexdplus 0.7.2\n");
  EXPECT_NE(gCuBlasHandle, nullptr);
  EXPECT_NE(gCuSparseHandle, nullptr);
}

// Two rounds check that unloading and reloading can repeat. Each unload must null the BLAS handle
// and zero every cache, and each reload must print the banner again.
TEST_F(HostEntry, UnloadClearsHandlesAndCachesAndAllowsANewLoad) {
  fillCaches(5);
  for (int round = 0; round < 2; ++round) {
    onUnload();
    EXPECT_EQ(gCuBlasHandle, nullptr);
    EXPECT_TRUE(cachesAre(0));
    vextest::clearPrinted();
    onLoadEx(nullptr);
    EXPECT_EQ(vextest::printed(), "Vexdplus 0.7.2\n");
    EXPECT_NE(gCuBlasHandle, nullptr);
    EXPECT_NE(gCuSparseHandle, nullptr);
  }
}

// countDevices must agree with the runtime's own count and print one line per device, in index
// order. getDevice must report device 0 and print only that device's line.
TEST_F(HostEntry, ModuleInfoAndDeviceQueries) {
  int code = -1;
  getModuleInfo(&code);
  EXPECT_EQ(code, 114);

  int count = -1;
  countDevices(&count);
  int expected = 0;
  cudaGetDeviceCount(&expected);
  EXPECT_EQ(count, expected);
  std::string lines;
  for (int i = 0; i < count; ++i) lines += deviceLine(i);
  EXPECT_EQ(vextest::printed(), lines);

  vextest::clearPrinted();
  int device = -1;
  getDevice(&device);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(vextest::printed(), deviceLine(0));
}

// Selecting device 0 again must keep the same handle pointers and leave the caches at 7.
// resetDeviceCaches then clears the caches for the tests that follow.
TEST_F(HostEntry, SelectingTheCurrentDeviceChangesNothing) {
  cublasHandle_t blas = gCuBlasHandle;
  cusparseHandle_t sparse = gCuSparseHandle;
  fillCaches(7);
  int device = 0;
  setDevice(&device);
  EXPECT_EQ(gCuBlasHandle, blas);
  EXPECT_EQ(gCuSparseHandle, sparse);
  EXPECT_TRUE(cachesAre(7));
  vex::resetDeviceCaches();
}

// The test expects device 1 to be rejected as invalid. The host error must carry the runtime's
// message, and the handles and caches must stay untouched. cudaGetLastError clears the pending
// runtime error afterwards.
TEST_F(HostEntry, FailedSelectionKeepsHandlesAndCaches) {
  cublasHandle_t blas = gCuBlasHandle;
  fillCaches(3);
  int device = 1;
  std::string expected = std::string("CUDA runtime error - ") + cudaGetErrorString(cudaErrorInvalidDevice) + ".";
  EXPECT_EQ(hostErrorOf([&] { setDevice(&device); }), expected);
  EXPECT_EQ(gCuBlasHandle, blas);
  EXPECT_TRUE(cachesAre(3));
  vex::resetDeviceCaches();
  cudaGetLastError();
}

TEST_F(HostEntry, MissingHandlesAreCreatedAgain) {
  // As after a failed re-creation on a device change: the handles are gone
  // while the library stays loaded.
  for (int viaLoad = 0; viaLoad < 2; ++viaLoad) {
    // Both handles are destroyed and nulled. Round 0 must then recover them through setDevice, and
    // round 1 through onLoadEx.
    cublasDestroy(gCuBlasHandle);
    gCuBlasHandle = nullptr;
    cusparseDestroy(gCuSparseHandle);
    gCuSparseHandle = nullptr;
    int device = 0;
    if (viaLoad)
      onLoadEx(nullptr);
    else
      setDevice(&device);
    EXPECT_NE(gCuBlasHandle, nullptr) << viaLoad;
    EXPECT_NE(gCuSparseHandle, nullptr) << viaLoad;
  }
  // Neither way of recovering prints anything; onLoadEx on a library that is already loaded adds
  // no banner.
  EXPECT_EQ(vextest::printed(), "");
}

// Each step is a begin or end call with a session code and a word, and the verbose flag expected
// after it. Traced through the table: beginning 0x12 with word 5 or -1 turns the flag on, and with
// word 0 turns it off. Ending 0x13 or 0x30 leaves it on. Ending 0x12 turns it off, and beginning
// 0x30 leaves it off.
TEST_F(HostEntry, Sessions) {
  struct Step {
    bool begin;
    int code, word;
    bool verbose;
  } steps[] = {
      {true, 0x12, 5, true},  {true, 0x12, 0, false},  {true, 0x12, -1, true}, {false, 0x13, 0, true},
      {false, 0x30, 0, true}, {false, 0x12, 9, false}, {true, 0x30, 0, false},
  };
  for (const Step& s : steps) {
    int args[2] = {s.code, s.word};
    if (s.begin)
      beginSession(args);
    else
      endSession(args);
    EXPECT_EQ(gVerbose, s.verbose) << s.begin << " " << s.code << " " << s.word;
  }
  // An unknown code is rejected with its value shown in hex. The plain onLoad entry reports that
  // it is not implemented.
  int bad[2] = {0x31, 0};
  EXPECT_EQ(hostErrorOf([&] { beginSession(bad); }), "Invalid session type 0x31");
  EXPECT_EQ(hostErrorOf([] { onLoad(nullptr); }), "The function is not implemented.");
}

// Each entry that needs its pointer must raise a host error on null. getModuleInfo and endSession
// with null are only required to return.
TEST_F(HostEntry, NullArgumentsFailInsteadOfCrashing) {
  EXPECT_NE(hostErrorOf([] { getDevice(nullptr); }), "<no error>");
  EXPECT_NE(hostErrorOf([] { setDevice(nullptr); }), "<no error>");
  EXPECT_NE(hostErrorOf([] { countDevices(nullptr); }), "<no error>");
  EXPECT_NE(hostErrorOf([] { beginSession(nullptr); }), "<no error>");
  getModuleInfo(nullptr);
  endSession(nullptr);
}
