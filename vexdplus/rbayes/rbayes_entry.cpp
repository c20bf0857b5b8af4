// Entry points of the MCMC samplers.
#include <cstdint>

#include "inc/vexargs.h"
#include "inc/vexentry.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexrand.h"
#include "rbayes/rhierlmc.h"
#include "rbayes/rmultireg.h"

namespace {

using Matrix = vex::HostMatrix<double>;

// The context of one request: seed 0 lets the context pick its own.
unsigned long long seedOf(const int* seed) { return (unsigned long long)(int64_t)*seed; }

}  // namespace

// Every argument arrives by pointer. Y is n x m, X is n x k, Bbar is k x m, A is k x k and V is m
// x m; outB gets R rows of k·m values and outSigma R rows of m·m values, one row per draw.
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
    // Every input matrix and nu is checked before the generator is built or any draw is made.
    vex::checkFinite(y, "Y");
    vex::checkFinite(x, "X");
    vex::checkFinite(bbar, "Bbar");
    vex::checkFinite(a, "A");
    vex::checkFinite(v, "V");
    vex::checkScalar(*nu, "nu", vex::Domain::NON_NEGATIVE);
    // The seed is sign-extended through int64_t, so -1 becomes 2^64 - 1 rather than a 32-bit
    // value.
    vexrand::RngContext<double> rng(seedOf(seed), 0);
    rbayes::RMultiReg<double> sampler(rng);
    sampler.run(y, x, bbar, a, v, *nu, drawsB, drawsSigma);
  });
}

// This name takes no arguments and only raises the not-implemented fault.
extern "C" VEX_EXPORT void vexMultiRegression() {
  vex::entry([&] { vex::fault("The function is not implemented."); });
}

// data has N rows of nvar + 2 columns, Z is nreg x nz, Deltabar is nz x nvar, A is nz x nz, V is
// nvar x nvar and ssq holds one value per unit; each draw fills nvar² Vbeta values, nz·nvar Delta
// values and nreg tau values.
extern "C" VEX_EXPORT void vexHierLinearModel2(double* data, double* Z, double* Deltabar, double* A, double* V,
                                               double* ssq, double* nuE, double* nu, int* nreg, int* nz, int* nvar,
                                               int* N, double* outVbeta, double* outDelta, double* outTau,
                                               double* outBetas, int* drawMajor, int* R, int* keep, int* seed) {
  vex::entry([&] {
    vexrand::RngContext<double> rng(seedOf(seed), 0);
    rbayes::RHierLMC<double> sampler(rng);
    // Negative counts are refused like zero ones.
    if (*nreg <= 0 || *nz <= 0 || *nvar <= 0 || *N <= 0) throw vex::AppException("Invalid MCMC data");
    if (*R <= 0 || *keep <= 0) throw vex::AppException("Invalid MCMC parameters");
    // The casts follow the sign checks, so every count here is positive.
    const uint64_t units = (uint64_t)*nreg, covariates = (uint64_t)*nz, regressors = (uint64_t)*nvar;
    const uint64_t rows = (uint64_t)*N, draws = (uint64_t)*R;
    const Matrix stacked(data, rows, regressors + 2), z(Z, units, covariates);
    const Matrix deltabar(Deltabar, covariates, regressors), a(A, covariates, covariates);
    const Matrix v(V, regressors, regressors), scales(ssq, units, 1);
    const Matrix vbetas(outVbeta, draws, regressors * regressors), deltas(outDelta, draws, covariates * regressors);
    const Matrix taus(outTau, draws, units);
    // Any nonzero drawMajor is taken as true; outBetas is passed on as a raw pointer with that
    // layout flag.
    const rbayes::HierLMCDraws<double> out{vbetas, deltas, taus, outBetas, *drawMajor != 0};
    // Unit ids and ssq entries that are not positive have their own rules,
    // but nothing may be NaN or infinite.
    vex::checkFinite(stacked, "data");
    vex::checkFinite(z, "Z");
    vex::checkFinite(deltabar, "Deltabar");
    vex::checkFinite(a, "A");
    vex::checkFinite(v, "V");
    vex::checkFinite(scales, "ssq");
    vex::checkScalar(*nuE, "nuE", vex::Domain::NON_NEGATIVE);
    vex::checkScalar(*nu, "nu", vex::Domain::NON_NEGATIVE);
    sampler.run(stacked, z, deltabar, a, v, scales, *nuE, *nu, (uint64_t)*keep, out);
  });
}

// This name takes no arguments and only raises the not-implemented fault.
extern "C" VEX_EXPORT void vexHierLinearModel() {
  vex::entry([&] { vex::fault("The function is not implemented."); });
}
