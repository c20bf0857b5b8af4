// Entry points of the Kendall correlation: the self form (every pair of
// columns of x) and the two-set form (every column of x with every column of
// y), each with and without test statistics.
#include <cstdint>

#include "inc/vexentry.h"
#include "vexext/vexcor.h"

namespace {

// R passes each string argument as an array of strings: only its first is read, and a null array
// gives null, which usageCode reads as "everything" and isGammaMethod as not gamma.
const char* firstString(char** strings) { return strings == nullptr ? nullptr : strings[0]; }

// x holds nobs x nx values column-major, y nobs x ny; r receives nx x ny results.
void kendall(float* x, float* y, uint64_t nx, uint64_t ny, uint64_t nobs, char** method, char** use, float* r,
             float* test, bool twoSets) {
  vex::HVector<float> xv(x, nx * nobs, vex::MEM_HOST);
  vex::HVector<float> yv(y, ny * nobs, vex::MEM_HOST);
  vex::HVector<float> rv(r, nx * ny, vex::MEM_HOST);
  // A null test gives a vector of no values, so the NaN fill in find writes none of it.
  vex::HVector<float> testv(test, test == nullptr ? 0 : nx * ny, vex::MEM_HOST);
  vexcor::VEXKendallCorrelation<float> correlation(xv, yv, nx, ny, nobs, firstString(method), firstString(use),
                                                   twoSets);
  correlation.find(rv, testv);
}

void selfKendall(float* x, int* nvar, int* nobs, char** method, char** use, float* r, float* test) {
  vex::entry([&] {
    // The counts arrive as int pointers; each is checked by nonNegativeArg before it is used as a
    // size.
    const uint64_t vars = vex::nonNegativeArg(nvar, "nvar");
    const uint64_t obs = vex::nonNegativeArg(nobs, "nobs");
    // The self form passes x as both sets with nx = ny, and twoSets false so applyUsage sets each
    // variable's own value to 1.
    kendall(x, x, vars, vars, obs, method, use, r, test, false);
  });
}

void twoSetKendall(float* x, float* y, int* nx, int* ny, int* nobs, char** method, char** use, float* r, float* test) {
  vex::entry([&] {
    const uint64_t xVars = vex::nonNegativeArg(nx, "nx");
    const uint64_t yVars = vex::nonNegativeArg(ny, "ny");
    const uint64_t obs = vex::nonNegativeArg(nobs, "nobs");
    kendall(x, y, xVars, yVars, obs, method, use, r, test, true);
  });
}

}  // namespace

extern "C" VEX_EXPORT void vexKendallCorTest(float* x, int* nvar, int* nobs, char** method, char** use, float* r,
                                             float* test) {
  selfKendall(x, nvar, nobs, method, use, r, test);
}

// Without a test buffer only r is written.
extern "C" VEX_EXPORT void vexKendallCorrelation(float* x, int* nvar, int* nobs, char** method, char** use, float* r) {
  selfKendall(x, nvar, nobs, method, use, r, nullptr);
}

extern "C" VEX_EXPORT void vexKendallCorTestEx(float* x, float* y, int* nx, int* ny, int* nobs, char** method,
                                               char** use, float* r, float* test) {
  twoSetKendall(x, y, nx, ny, nobs, method, use, r, test);
}

// Same as vexKendallCorTestEx, but only r is written.
extern "C" VEX_EXPORT void vexKendallCorrelationEx(float* x, float* y, int* nx, int* ny, int* nobs, char** method,
                                                   char** use, float* r) {
  twoSetKendall(x, y, nx, ny, nobs, method, use, r, nullptr);
}
