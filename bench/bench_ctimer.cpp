// Times a call of one of the library's .C entry points from R without .C's
// conversions: R's vectors are handed over as they lie (a raw vector for
// each float array, holding the floats' bytes), so the time measured is what
// the library spends inside the call. For the benchmarks only:
//
//   dyn.load("build/lib/vexbenchtimer.so")
//   f <- getNativeSymbolInfo("vexDistance")$address
//   seconds <- .Call("vexbenchTimeCall", f, list("euclidean", x_raw, n, m, p_raw, d_raw))
//
// Raw, integer and double vectors pass their data; a character vector passes
// its first string as a one-element array. Output vectors are written in
// place (no copy is made).
#include <R.h>
#include <Rinternals.h>

#include <chrono>

namespace {

constexpr int MOST = 8;
using Call = void (*)(void*, void*, void*, void*, void*, void*, void*, void*);

}  // namespace

extern "C" __attribute__((visibility("default"))) SEXP vexbenchTimeCall(SEXP address, SEXP args) {
  const int count = Rf_length(args);
  if (TYPEOF(address) != EXTPTRSXP || TYPEOF(args) != VECSXP || count > MOST)
    Rf_error("vexbenchTimeCall: a native symbol's address and a list of at most %d vectors", MOST);
  void* pointers[MOST] = {};
  const char* strings[MOST];
  for (int i = 0; i < count; ++i) {
    SEXP value = VECTOR_ELT(args, i);
    switch (TYPEOF(value)) {
      case RAWSXP:
        pointers[i] = RAW(value);
        break;
      case INTSXP:
        pointers[i] = INTEGER(value);
        break;
      case REALSXP:
        pointers[i] = REAL(value);
        break;
      case STRSXP:
        strings[i] = CHAR(STRING_ELT(value, 0));
        pointers[i] = &strings[i];
        break;
      default:
        Rf_error("vexbenchTimeCall: argument %d is neither raw, integer, double nor character", i + 1);
    }
  }
  // Every entry point takes pointers only: the unused ones are ignored.
  const auto function = reinterpret_cast<Call>(R_ExternalPtrAddr(address));
  const auto start = std::chrono::steady_clock::now();
  function(pointers[0], pointers[1], pointers[2], pointers[3], pointers[4], pointers[5], pointers[6], pointers[7]);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return Rf_ScalarReal(elapsed.count());
}
