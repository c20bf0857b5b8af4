// Entry points of the hierarchical multinomial-logit sampler.
#include <cstdint>

#include "inc/vexentry.h"
#include "inc/vexhostmatrix.h"
#include "inc/vexrand.h"
#include "rbayes/rhiermnl.h"

// Exported with every argument passed by pointer. The body runs inside vex::entry, and the sampler
// writes its draws into the caller's output arrays in place.
extern "C" VEX_EXPORT void vexHierMnlRwMixture2(double* data, double* Z, double* deltaBar, double* meanPrior,
                                                double* deltaPrec, double* compScale, double* dirichlet, double* Amu,
                                                double* nu, int* p, int* nlgt, int* ncomp, int* nz, int* nvar, int* T,
                                                double* outLogLik, double* outBetas, double* outDelta, double* outProbs,
                                                double* outMeans, double* outRooti, double* s, double* w, int* blocked,
                                                int* ndraws, int* keep, int* seed) {
  using Matrix = vex::HostMatrix<double>;
  vex::entry([&] {
    // Negative counts would wrap to huge sizes: refused before anything is built.
    const uint64_t alternatives = vex::nonNegativeArg(p, "p");
    const uint64_t units = vex::nonNegativeArg(nlgt, "nlgt");
    const uint64_t components = vex::nonNegativeArg(ncomp, "ncomp");
    const uint64_t covariates = vex::nonNegativeArg(nz, "nz");
    const uint64_t coefficients = vex::nonNegativeArg(nvar, "nvar");
    const uint64_t situations = vex::nonNegativeArg(T, "T");
    const uint64_t draws = vex::nonNegativeArg(ndraws, "ndraws");
    const uint64_t thinning = vex::nonNegativeArg(keep, "keep");
    // The length of vec(Delta), nz nvar, which sizes both Ad and the Delta output.
    const uint64_t deltaLen = covariates * coefficients;
    // The seed is sign-extended through int64_t, so -1 becomes 2^64 - 1.
    vexrand::RngContext<double> rng((unsigned long long)(int64_t)*seed, 0);
    rbayes::RHierMNL<double> sampler(rng);
    // The choice data hold p T rows, p alternatives for each of the T situations, and nvar + 2
    // columns.
    Matrix choiceData(data, alternatives * situations, coefficients + 2), z(Z, units, covariates);
    Matrix dbar(deltaBar, coefficients, covariates), mubar(meanPrior, coefficients, 1);
    Matrix ad(deltaPrec, deltaLen, deltaLen), v(compScale, coefficients, coefficients), a(dirichlet, components, 1);
    // Each output has ndraws rows; with blocked, the sampler writes the betas, means and roots
    // into these same buffers one draw per column, and the total length is unchanged.
    Matrix ll(outLogLik, draws, 1), betas(outBetas, draws, units * coefficients), delta(outDelta, draws, deltaLen);
    Matrix probs(outProbs, draws, components), means(outMeans, draws, coefficients * components);
    Matrix rooti(outRooti, draws, coefficients * coefficients * components);
    // ncomp only shapes a here, since run takes the component count from a's rows; nlgt and nz
    // likewise only shape Z.
    sampler.run(choiceData, z, dbar, mubar, ad, v, a, *Amu, *nu, alternatives, ll, betas, delta, probs, means, rooti,
                *blocked != 0, *s, *w, thinning);
  });
}

extern "C" VEX_EXPORT void vexHierMnlRwMixture() {
  vex::entry([&] { vex::fault("The function is not implemented."); });
}
