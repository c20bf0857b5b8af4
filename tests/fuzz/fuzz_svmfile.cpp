// libFuzzer target of the SVM data-file and model-file readers. The first
// byte picks the reader (dense or sparse) and the index base; the rest is
// the file. Every input must end in a result or an exception, never in a
// crash, a leak or an out-of-bounds access.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "vexsvm/rsfilereader.h"
#include "inc/vexentry.h"

namespace vex {
void writeConsole(std::string_view) {}
void checkUserInterrupt() {}
void raiseHostError(const char* text) { throw AppException(text); }
}  // namespace vex

namespace {

const std::string& scratch() {
  static const std::string path = "/tmp/vexfuzz_svmfile." + std::to_string(getpid());
  return path;
}

// A dense buffer of features x rows is what a caller asked for; keep the
// fuzzer's memory bounded by reading only modest dense shapes.
constexpr unsigned long DENSE_LIMIT = 1ul << 20;

template <typename Reader>
void readWhole(const std::string& path, unsigned long base) {
  Reader reader(path, base);
  reader.read();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sparse = data[0] & 1;
  const unsigned long base = (data[0] >> 1) & 1;
  {
    FILE* f = std::fopen(scratch().c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  }
  try {
    if (sparse) {
      readWhole<vexsvm::SparseFileReader<double>>(scratch(), base);
    } else {
      vexsvm::DenseFileReader<double> scan(scratch(), base);
      scan.initScan();
      if (scan.nnz() <= DENSE_LIMIT && scan.rows <= DENSE_LIMIT) {
        readWhole<vexsvm::DenseFileReader<double>>(scratch(), base);
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
