// Entry points of the MCMC samplers.
#include <cstdint>

#include "inc/vexentry.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexrand.h"
#include "rbayes/rmultireg.h"

namespace {

using Matrix = vex::HostMatrix<double>;

// The context of one request: seed 0 lets the context pick its own.
unsigned long long seedOf(const int* seed) { return (unsigned long long)(int64_t)*seed; }

}  // namespace

extern "C" VEX_EXPORT void vexMultiRegression2(double* Y, double* X, double* Bbar, double* A, double* V, double* nu,
                                               int* n, int* m, int* k, double* outB, double* outSigma, int* R,
                                               int* seed) {
  vex::entry([&] {
    // m = 0 would size the batches by zero bytes per draw.
    const uint64_t rows = vex::nonNegativeArg(n, "n");
    const uint64_t responses = vex::positiveArg(m, "m");
    const uint64_t regressors = vex::nonNegativeArg(k, "k");
    const uint64_t draws = vex::nonNegativeArg(R, "R");
    const Matrix y(Y, rows, responses), x(X, rows, regressors), bbar(Bbar, regressors, responses);
    const Matrix a(A, regressors, regressors), v(V, responses, responses);
    const Matrix drawsB(outB, draws, regressors * responses), drawsSigma(outSigma, draws, responses * responses);
    vexrand::RngContext<double> rng(seedOf(seed), 0);
    rbayes::RMultiReg<double> sampler(rng);
    sampler.run(y, x, bbar, a, v, *nu, drawsB, drawsSigma);
  });
}

extern "C" VEX_EXPORT void vexMultiRegression() {
  vex::entry([&] { vex::fault("The function is not implemented."); });
}
