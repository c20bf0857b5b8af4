// Exceptions, CUDA status checks and the entry points' failure protocol.
#include "testbind.h"
#include "inc/vexentry.h"
#include "inc/vexexcept.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace vex;
using vextest::messageOf;

namespace {}  // namespace

TEST(Errors, FaultFormatsIntoAnAppException) {
  try {
    // fault formats printf-style and throws instead of returning.
    fault("Invalid session type 0x%x\n", 0x31);
    FAIL() << "fault returned";
  } catch (const AppException& e) {
    EXPECT_STREQ(e.what(), "Invalid session type 0x31\n");
  }
}

TEST(Errors, RuntimeExceptionFormsAndItsOwnText) {
  EXPECT_STREQ(RuntimeException("plain").what(), "plain");
  // Given a file and line, the text becomes "file(line): message" with a newline added.
  EXPECT_STREQ(RuntimeException("boom", "f.cpp", 12).what(), "f.cpp(12): boom\n");
  // The status-check form joins the check's name, the kind of error and the detail after the
  // source place.
  EXPECT_STREQ(RuntimeException("vexSafeCall", "CUDA runtime error", "bad", "g.cu", 7).what(),
               "g.cu(7): vexSafeCall: CUDA runtime error - bad.\n");
  // what() is the message, not the base class's empty text.
  const std::runtime_error& base = RuntimeException("seen");
  EXPECT_STREQ(base.what(), "seen");
}

// Each path that formats a message stops at 8191 characters, fault included, and so does
// vex::printf while no capture is open.
TEST(Errors, LongMessagesAreCutTo8191Characters) {
  std::string longText(10000, 'm');
  std::string cut(8191, 'm');
  EXPECT_EQ(std::string(AppException(longText.c_str()).what()), cut);
  EXPECT_EQ(std::string(RuntimeException(longText.c_str()).what()), cut);
  // Here the "f(1): " prefix counts within the 8191.
  EXPECT_EQ(std::string(RuntimeException(longText.c_str(), "f", 1).what()).size(), 8191u);
  EXPECT_EQ(messageOf([&] { fault("%s", longText.c_str()); }), cut);

  vextest::clearPrinted();
  vex::printf("%s", longText.c_str());
  EXPECT_EQ(vextest::printed(), cut);
}

TEST(Errors, RuntimeStatusCheck) {
  EXPECT_NO_THROW(__vexSafeCall(cudaSuccess, "f", 1));
  std::string expected = std::string("some/file.cu(207): vexSafeCall: CUDA runtime error - ") +
                         cudaGetErrorString(cudaErrorMemoryAllocation) + ".\n";
  EXPECT_EQ(messageOf([] { __vexSafeCall(cudaErrorMemoryAllocation, "some/file.cu", 207); }), expected);
  EXPECT_THROW(__vexSafeCall(cudaErrorInvalidValue, "f", 1), RuntimeException);
}

TEST(Errors, DriverStatusCheckNamesBothPlaces) {
  EXPECT_NO_THROW(__vexCudaCall(CUDA_SUCCESS, "f", 1));
  // The text names two places, the utility source's line where the check raises (161) and the
  // caller's, and ends with two newlines.
  EXPECT_EQ(messageOf([] { __vexCudaCall(CUresult(2), "caller.cpp", 199); }),
            std::string(VEX_SRC_VEXUTIL) + "(161): caller.cpp(199): CUDA driver error - out of memory\n\n");
  struct {
    int code;
    const char* text;
  } table[] = {
      {1, "invalid value"},
      {101, "invalid device"},
      {214, "ECC uncorrectable"},
      {304, "operating system"},
      {719, "launch failed"},
      {999, "unknown"},
      {5, "obscure"},
      {720, "obscure"},
      {-1, "obscure"},
  };
  // Codes outside the known set, including ones between known codes and negatives, map to
  // "obscure".
  for (const auto& row : table) EXPECT_STREQ(driverErrorText(row.code), row.text) << row.code;
}

// What the program and the SVM entry points show: the source places of the
// status checks and the final line ends go; other texts stay whole.
TEST(Errors, UserTextLeavesOutSourcePlaces) {
  const std::string driver = messageOf([] { __vexCudaCall(CUresult(2), "caller.cpp", 199); });
  // The runtime check's source place, a path with folders, goes as well.
  const std::string runtime = messageOf([] { __vexSafeCall(cudaErrorInvalidDevice, "vexsvm/VexSvmApp.cpp", 179); });
  const std::string table[][2] = {
      {runtime, std::string("CUDA runtime error - ") + cudaGetErrorString(cudaErrorInvalidDevice) + "."},
      {driver, "CUDA driver error - out of memory"},
      {RuntimeException("CUBLAS runtime error - not initialized\n", "/abs/vexlas.cpp", 12).what(),
       "CUBLAS runtime error - not initialized"},
      {"Invalid C or eps parameters", "Invalid C or eps parameters"},
      {"failed to open f(1): x.", "failed to open f(1): x."},
      {"rows(3): no file name", "rows(3): no file name"},
      {"a.txt(x): not a line number", "a.txt(x): not a line number"},
      {"", ""},
  };
  // Texts that merely look like "name(n): " but come from no status check stay whole, as the
  // table's last rows require.
  for (const auto& row : table) {
    char text[MESSAGE_SIZE];
    // toUserText rewrites the buffer in place, so each case is first copied into a writable one.
    std::snprintf(text, sizeof text, "%s", row[0].c_str());
    toUserText(text);
    EXPECT_EQ(std::string(text), row[1]) << row[0];
  }
}

// printf's own "%g" is the oracle, over chosen values and random bit
// patterns (NaNs of either sign, subnormals, infinities among them).
TEST(Console, GTextIsPrintfsG) {
  using limits = std::numeric_limits<double>;
  // The edge values include signed zeros, the smallest subnormal, and values around %g's switch to
  // exponent form: 1e-5 against 1.23456e-4, and 123456 against 1234567.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.5, 1e-5, 1.23456e-4, 123456.0, 1234567.0, 0.1 + 0.2, 5e-324};
  for (double v : {limits::max(), limits::infinity(), -limits::infinity(), std::nan(""), -std::nan("")})
    values.push_back(v);
  std::mt19937_64 bits(11);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t b = bits();
    double v;
    std::memcpy(&v, &b, sizeof v);
    values.push_back(v);
    // The second value is a 53-bit integer scaled down by 2^0 to 2^-79, which gives finite values
    // of full precision at small magnitudes.
    values.push_back(std::ldexp(double(b >> 11), -(int)(b % 80)));
  }
  for (double v : values) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%g", v);
    // ASSERT stops at the first mismatch among the 15 chosen and 40000 random values.
    ASSERT_EQ(gText(v), expected);
  }
}

// Text printed while a capture is open lands there in order and whole, also
// beyond the length at which messages are cut.
TEST(Console, PrintAndPrintfFillTheCaptureUncut) {
  std::string captured;
  const std::string longText(MESSAGE_SIZE + 100, 'x');
  {
    // While the capture lives, output goes into captured instead of the console binding.
    OutputCapture capture(captured);
    print("a ");
    vex::printf("%d %s", 7, "b");
    print(longText);
  }
  // The capture holds the long text whole, beyond MESSAGE_SIZE.
  EXPECT_EQ(captured, "a 7 b" + longText);
  vextest::clearPrinted();
  // Once the capture is gone, print reaches the test binding's record again.
  print("c\n");
  EXPECT_EQ(vextest::printed(), "c\n");
}

TEST(Errors, InterruptRaisesAppException) {
  // While the flag is unset, polling does not throw.
  EXPECT_NO_THROW(checkUserInterrupt());
  vextest::setInterrupted(true);
  EXPECT_EQ(messageOf([] { checkUserInterrupt(); }), "Caught user interruption!");
  // The flag is cleared so that later tests see no interrupt.
  vextest::setInterrupted(false);
}

namespace {
// Counts live instances, so a nonzero count after a failed body shows that its locals were not
// destroyed.
struct Tracked {
  static int alive;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};
int Tracked::alive = 0;
}  // namespace

TEST(Errors, EntryHandlerReportsTextsAfterDestroyingTheBody) {
  struct Case {
    const char* name;
    void (*body)();
    const char* text;
  } cases[] = {
      {"app",
       [] {
         Tracked t;
         // The argument's "%20" and "%s" come out literally: the argument is formatted once and
         // not used again as a format.
         fault("failed to open %s.", "a%20b%s");
       },
       "failed to open a%20b%s."},
      {"runtime",
       [] {
         Tracked t;
         throw RuntimeException("Unable to allocate memory");
       },
       "Unable to allocate memory"},
      {"std",
       [] {
         Tracked t;
         // Likewise, a standard exception's "%d" stays as written.
         throw std::out_of_range("range %d");
       },
       "range %d"},
      {"status check",
       [] {
         Tracked t;
         // A status check's text loses its source place.
         throw RuntimeException("vexSafeCall", "CUDA runtime error", "bad", "dir/g.cu", 7);
       },
       "CUDA runtime error - bad."},
      {"standard allocation",
       [] {
         Tracked t;
         // A host allocation failure gets its own fixed message.
         throw std::bad_alloc();
       },
       "Unable to allocate memory: the host memory is exhausted"},
      {"foreign int",
       [] {
         Tracked t;
         // Anything not derived from std::exception yields "Unknown error".
         throw 42;
       },
       "Unknown error"},
      {"foreign object",
       [] {
         Tracked t;
         throw std::string("not an exception");
       },
       "Unknown error"},
  };
  for (const Case& c : cases) {
    char text[MESSAGE_SIZE];
    // runGuarded returns false on failure and leaves the user text in the buffer.
    EXPECT_FALSE(runGuarded(c.body, text, sizeof text)) << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
    EXPECT_EQ(Tracked::alive, 0) << c.name;

    // Through the whole handler the text reaches the host's error call.
    try {
      // entry passes the text to vex::raiseHostError, which the test binding makes throw
      // HostError; in these cases entry must not return.
      entry(c.body);
      ADD_FAILURE() << c.name << ": entry returned";
    } catch (const vextest::HostError& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
    }
  }
  char text[MESSAGE_SIZE];
  // A body that finishes gives true, and entry returns normally.
  EXPECT_TRUE(runGuarded([] {}, text, sizeof text));
  EXPECT_NO_THROW(entry([] {}));
}

// An allocation refused in an earlier call leaves CUDA's last error set; it
// is that call's, and a later call starts without it.
TEST(Errors, EntryStartsWithoutAnEarlierCallsCudaError) {
  void* p = nullptr;
  // Half the address space cannot be allocated, so CUDA's last error is left as a failed
  // allocation.
  ASSERT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&p, ~size_t(0) / 2));
  cudaError_t seen = cudaErrorUnknown;
  EXPECT_NO_THROW(entry([&] { seen = cudaGetLastError(); }));
  // cudaGetLastError inside the body sees success, so the earlier error is gone by the time the
  // body runs.
  EXPECT_EQ(cudaSuccess, seen);
}
