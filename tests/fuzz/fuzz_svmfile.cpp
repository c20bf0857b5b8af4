// libFuzzer target of the SVM data-file and model-file readers. The first
// byte picks the reader (dense or sparse), the index base and whether the
// file changes between the passes; the rest is the file, or, when it
// changes, a byte that splits the rest into the file scanned and the file
// that the second pass reads into buffers of the scan's size. Every input
// must end in a result or an exception, never in a crash, a leak or an
// out-of-bounds access.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

bool writeScratch(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(scratch().c_str(), "wb");
  if (f == nullptr) return false;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  return true;
}

// Scans before, rewrites the file in place with after, and runs the
// second pass into buffers of exactly the scan's size.
template <typename Reader>
void readChanged(const uint8_t* before, size_t beforeSize, const uint8_t* after, size_t afterSize,
                 unsigned long base) {
  if (!writeScratch(before, beforeSize)) return;
  Reader reader(scratch(), base);
  reader.initScan();
  reader.checkScan();
  if (reader.nnz() > DENSE_LIMIT || reader.rows > DENSE_LIMIT || reader.nrClass > 64) return;
  std::vector<double> values(reader.nnz()), coefficients((reader.nrClass - 1) * reader.rows);
  std::vector<int> columns(reader.nnz()), offsets(reader.rows + 1);
  if (!writeScratch(after, afterSize)) return;
  reader.read(values.data(), columns.data(), offsets.data(), coefficients.data());
  // What a sample matrix takes: rows in order, each of ascending columns
  // within the features counted.
  if (!std::is_same<Reader, vexsvm::SparseFileReader<double>>::value) return;
  if (offsets[reader.rows] != (int)reader.nnz()) __builtin_trap();
  for (unsigned long r = 0; r < reader.rows; ++r) {
    for (int e = offsets[r]; e < offsets[r + 1]; ++e) {
      if (columns[e] < 0 || (unsigned long)columns[e] >= reader.features) __builtin_trap();
      if (e > offsets[r] && columns[e] <= columns[e - 1]) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sparse = data[0] & 1;
  const unsigned long base = (data[0] >> 1) & 1;
  const bool changed = (data[0] >> 2) & 1;
  if (changed) {
    if (size < 2) return 0;
    const size_t split = data[1] % (size - 1);
    const uint8_t* rest = data + 2;
    const size_t restSize = size - 2;
    const size_t first = std::min(split, restSize);
    try {
      if (sparse) {
        readChanged<vexsvm::SparseFileReader<double>>(rest, first, rest + first, restSize - first, base);
      } else {
        readChanged<vexsvm::DenseFileReader<double>>(rest, first, rest + first, restSize - first, base);
      }
    } catch (const std::exception&) {
    }
    return 0;
  }
  if (!writeScratch(data + 1, size - 1)) return 0;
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
