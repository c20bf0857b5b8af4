/*
 * Runs the hierarchical multinomial logit sampler. run checks its inputs and starts every unit's
 * coefficients and log-likelihood from the RHierMnlk fits. It then builds the mixture Gibbs step
 * and the Delta sampler over one shared index. Uniforms and normals are generated a batch of
 * iterations at a time into pinned buffers and read in order through streams. Each iteration
 * removes Delta Z^T from the coefficients when the mixture step asks for it, then draws the
 * components, the assignments and probabilities, Delta when Z is not all zero, and the Metropolis
 * step; storeDraw writes every keep-th state through place.
 */
#include "rbayes/rhiermnl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inc/vexargs.h"
#include "inc/vexexcept.h"
#include "inc/vexsimd.h"
#include "rbayes/rbbatches.h"
#include "rbayes/rhiermnldelta.h"
#include "rbayes/rmixgibbs.h"

namespace rbayes {

namespace {

// Draw d of an output whose draws have src's length: one column of an
// L x ndraws matrix (blocked) or one row of an ndraws x L matrix.
template <typename T>
void place(const vex::HostMatrix<T>& out, uint64_t ndraws, uint64_t d, const vex::HostMatrix<T>& src, bool blocked) {
  // E.g. L 3 and ndraws 4: draw 1 fills entries 3 to 5 when blocked and entries 1, 5 and 9
  // otherwise; an empty source writes nothing.
  const uint64_t L = src.data.length();
  if (blocked) {
    if (L != 0) std::memcpy(out.data.data + L * d, src.data.data, L * sizeof(T));
    return;
  }
  for (uint64_t j = 0; j < L; ++j) out.data.data[d + ndraws * j] = src.data.data[j];
}

}  // namespace

template <typename T>
RHierMNL<T>::RHierMNL(vexrand::RngContext<T>& rng)
    : rng(rng), drawDelta(false), logNormConst(0), uniformBatch(vex::MEM_PINNED), normalBatch(vex::MEM_PINNED) {}

template <typename T>
void RHierMNL<T>::initialize(uint64_t nvar, uint64_t ncomp, uint64_t nlgt, uint64_t nz) {
  // log(2 pi) with pi rounded to single precision.
  logNormConst = (T(nvar) * 0.5) * 1.8378770942368803;
  betas.resize(nvar, nlgt);
  delta.resize(nvar, nz);
  compProbs.resize(ncomp, 1);
  compMeans.resize(nvar, ncomp);
  compRooti.resize(nvar * nvar, ncomp);
  compPrec.resize(nvar * nvar, ncomp);
  deltaZ.resize(nvar, nlgt);
  for (const vex::HostMatrix<T>* M : {&betas, &delta, &compMeans, &compRooti, &compPrec, &deltaZ}) M->zero();
  // Equal starting probabilities, e.g. ncomp 4 gives 0.25 each.
  for (uint64_t k = 0; k < ncomp; ++k) compProbs.data.data[k] = T(1) / T(ncomp);
  unitLogLik.alloc(nlgt);
  compLogDet.alloc(ncomp);
  identity.resize(nvar, nvar);
  identity.reset();
  // betaTrans is the nlgt x nvar transpose of betas that storeDraw writes out.
  betaTrans.resize(nlgt, nvar);
  propPrec.resize(nvar, nvar);
  for (vex::HostMatrix<T>* v : {&proposal, &priorMean, &centered, &scaled}) v->resize(nvar, 1);
}

template <typename T>
void RHierMNL<T>::run(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& deltaBar,
                      const vex::HostMatrix<T>& meanPrior, const vex::HostMatrix<T>& deltaPrec,
                      const vex::HostMatrix<T>& compScale, const vex::HostMatrix<T>& dirichlet, const T& Amu,
                      const T& nu, uint64_t p, vex::HostMatrix<T>& outLogLik, vex::HostMatrix<T>& outBetas,
                      vex::HostMatrix<T>& outDelta, vex::HostMatrix<T>& outProbs, vex::HostMatrix<T>& outMeans,
                      vex::HostMatrix<T>& outRooti, bool blocked, T s, T w, uint64_t keep) {
  const uint64_t nvar = meanPrior.rows, nlgt = Z.rows, nz = Z.cols, ncomp = dirichlet.rows, ndraws = outLogLik.rows;
  // Zero counts are refused before any state is built.
  if (p == 0 || nvar == 0 || nlgt == 0 || nz == 0 || ncomp == 0) throw vex::AppException("Invalid MCMC data");
  // One alternative leaves a log-likelihood of 0 and a zero Hessian.
  if (p < 2) vex::fault("Invalid p %llu: a choice situation needs at least 2 alternatives", (unsigned long long)p);
  vex::checkFinite(data, "data");
  vex::checkFinite(Z, "Z");
  vex::checkFinite(deltaBar, "deltabar");
  vex::checkFinite(meanPrior, "mubar");
  vex::checkFinite(deltaPrec, "Ad");
  vex::checkFinite(compScale, "V");
  // A zero parameter is a component that only its units keep alive.
  vex::checkElements(dirichlet, "a", vex::Domain::NON_NEGATIVE);
  vex::checkScalar(Amu, "Amu", vex::Domain::POSITIVE);
  vex::checkScalar(nu, "nu", vex::Domain::NON_NEGATIVE);
  vex::checkScalar(s, "s", vex::Domain::ANY);
  // An s of 0 or below takes a default that shrinks with 1/sqrt(nvar): nvar 4 gives 1.465.
  if (s <= 0) s = T(2.93) / std::sqrt(T(nvar));
  drawDelta = false;
  // Delta is sampled only if some entry of Z is nonzero; the scan stops at the first such entry.
  for (uint64_t i = 0; i < Z.data.length() && !drawDelta; ++i) drawDelta = Z.data.data[i] != 0;
  initialize(nvar, ncomp, nlgt, nz);

  RHierMnlIndex<T> index(nlgt, ncomp);
  RHierMnlk<T> mnl(data, nlgt, p, w);
  mnl.run();
  // The chain starts from mnl's per-unit fits and their log-likelihoods.
  betas.copy(mnl.unitBetas, 0, 0);
  std::memcpy(unitLogLik.data, mnl.unitLogLik.data, nlgt * sizeof(T));
  RMixGibbs<T> mix(Z, meanPrior, compScale, dirichlet, Amu, nu, index, rng);
  RHierMnlDeltaVar<T> deltaVar(index, Z, deltaBar, deltaPrec);
  // This check runs only after the starting fits.
  if (ndraws == 0 || keep == 0) throw vex::AppException("Invalid MCMC parameters");

  const uint64_t iterations = keep * (ndraws - 1) + 1;
  const uint64_t nuniform = 2 * nlgt;
  // Per iteration: 2 uniforms per unit, and normals of nvar + nvar (nvar - 1)/2 per component,
  // plus nvar per unit and nvar nz for Delta; bytes counts 8 per value.
  const uint64_t nnorm = (nvar + nvar * (nvar - 1) / 2) * ncomp + nvar * (nlgt + nz);
  const uint64_t bytes = 8 * (nuniform + nnorm);
  // Never fewer than 16 iterations a batch.
  const uint64_t batch = ((bytes + BATCH_BYTES - 1) / bytes + 15) & ~uint64_t(15);
  // The buffers never hold more columns than the chain has iterations.
  const uint64_t columns = std::min(batch, iterations);
  uniformBatch.resize(nuniform, columns);
  normalBatch.resize(nnorm, columns);

  const vex::HostMatrix<T>& compData = mix.compData;
  uint64_t it = 0;
  for (uint64_t done = 0; done < iterations;) {
    const uint64_t count = std::min(batch, iterations - done);
    // Each batch refills count iterations' worth of values; the streams then hand them out in
    // order across that batch's iterations.
    rng.generateUniform(vex::HVector<T>(uniformBatch.data.data, count * nuniform, vex::MEM_HOST), T(0), T(1));
    rng.generateNormal(vex::HVector<T>(normalBatch.data.data, count * nnorm, vex::MEM_HOST), T(0), T(1));
    vex::DataStream<T> uniforms(uniformBatch.data.data, count * nuniform);
    vex::DataStream<T> normals(normalBatch.data.data, count * nnorm);
    for (uint64_t i = 0; i < count; ++i, ++it) {
      // mix.drawDelta, not this object's drawDelta, decides whether the mixture sees betas minus
      // Delta Z^T.
      if (mix.drawDelta) {
        // compData = betas - Delta Z^T
        compData.zero();
        // compData (nvar x nlgt) receives delta (nvar x nz) times Z^T; each entry then becomes the
        // coefficient minus that product.
        vexsimd::gmtm<T, true>(nvar, nlgt, nz, delta.data.data, nvar, Z.data.data, nlgt, compData.data.data, nvar);
        for (uint64_t j = 0; j < nvar * nlgt; ++j) compData.data.data[j] = betas.data.data[j] - compData.data.data[j];
      } else {
        compData.copy(betas, 0, 0);
      }
      mix.drawComp(compMeans, compRooti, compPrec, normals);
      mix.drawMNP(betas, compProbs, compMeans, compRooti, uniforms);
      if (drawDelta) deltaVar.sample(betas, delta, compMeans, compRooti, compPrec, normals);
      drawMH(Z, index, mnl, s, uniforms, normals);
      // it counts from 0, so with keep 10 and 3 draws the 21 iterations store at 0, 10 and 20 as
      // draws 0, 1 and 2.
      if (keep == 1 || it % keep == 0)
        storeDraw(it / keep, outLogLik, outBetas, outDelta, outProbs, outMeans, outRooti, blocked);
      if (it % 100 == 0) {
        vex::printf(".");
        vex::checkUserInterrupt();
      }
    }
    done += count;
  }
  vex::printf("\n");
}

template <typename T>
void RHierMNL<T>::storeDraw(uint64_t d, const vex::HostMatrix<T>& outLogLik, const vex::HostMatrix<T>& outBetas,
                            const vex::HostMatrix<T>& outDelta, const vex::HostMatrix<T>& outProbs,
                            const vex::HostMatrix<T>& outMeans, const vex::HostMatrix<T>& outRooti, bool blocked) {
  const uint64_t ndraws = outLogLik.rows;
  T sum = 0;
  // The stored log-likelihood is the sum of unitLogLik over the units.
  for (uint64_t u = 0; u < unitLogLik.length(); ++u) sum += unitLogLik.data[u];
  outLogLik.data.data[d] = sum;
  // betas is nvar x nlgt; its transpose stores each coefficient's values over the units
  // contiguously.
  betaTrans.tcopy(betas.data.data, betas.rows, betas.cols);
  place(outBetas, ndraws, d, betaTrans, blocked);
  place(outMeans, ndraws, d, compMeans, blocked);
  place(outRooti, ndraws, d, compRooti, blocked);
  // Delta and the probabilities are laid out one draw per row whatever blocked says.
  place(outDelta, ndraws, d, delta, false);
  place(outProbs, ndraws, d, compProbs, false);
}

// Instantiated for double only.
template class RHierMNL<double>;

}  // namespace rbayes
