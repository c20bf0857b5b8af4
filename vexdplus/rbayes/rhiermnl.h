// Hierarchical multinomial logit with a normal mixture of heterogeneity:
// beta_u = Delta z_u + mu_k + e_u, e_u ~ N(0, Sigma_k) for the component k of
// unit u. Each iteration draws the mixture components, the assignments and
// probabilities, Delta (when Z is not all zero) and every unit's coefficients
// by a random-walk Metropolis step, starting from the pooled and fractional
// likelihood fits.
#pragma once

#include <cstdint>

#include "inc/vexhostmatrix.h"
#include "inc/vexrand.h"
#include "inc/vexstream.h"
#include "rbayes/rhiermnlindex.h"
#include "rbayes/rhiermnlk.h"

namespace rbayes {

template <typename T>
class RHierMNL {
public:
  explicit RHierMNL(vexrand::RngContext<T>& rng);
  virtual ~RHierMNL() {}
  RHierMNL(const RHierMNL&) = delete;
  RHierMNL& operator=(const RHierMNL&) = delete;

  // Shapes and starting values of the chain state for the given counts.
  void initialize(uint64_t nvar, uint64_t ncomp, uint64_t nlgt, uint64_t nz);

  // Runs the chain and stores outLogLik.rows draws, one every keep
  // iterations. nvar is taken from meanPrior, nlgt and nz from Z, ncomp
  // from the Dirichlet parameters. With blocked, the coefficient, mean and
  // root outputs hold one draw per column, otherwise one per row.
  void run(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& deltaBar,
           const vex::HostMatrix<T>& meanPrior, const vex::HostMatrix<T>& deltaPrec,
           const vex::HostMatrix<T>& compScale, const vex::HostMatrix<T>& dirichlet, const T& Amu, const T& nu,
           uint64_t p, vex::HostMatrix<T>& outLogLik, vex::HostMatrix<T>& outBetas, vex::HostMatrix<T>& outDelta,
           vex::HostMatrix<T>& outProbs, vex::HostMatrix<T>& outMeans, vex::HostMatrix<T>& outRooti, bool blocked, T s,
           T w, uint64_t keep);

  // One random-walk Metropolis step for every unit: proposal covariance
  // s^2 (H_u + Sigma_k^-1)^-1, target the unit's likelihood times its prior
  // N(mu_k + Delta z_u, Sigma_k). Reads nlgt uniforms (used only where the
  // acceptance probability is below 1) and nvar nlgt normals.
  void drawMH(const vex::HostMatrix<T>& Z, RHierMnlIndex<T>& index, RHierMnlk<T>& mnl, T s,
              vex::DataStream<T>& uniforms, vex::DataStream<T>& normals);

  // Log density of x under N(mean, Sigma_k), with compLogDet up to date.
  T ldmvn(const vex::HostMatrix<T>& x, const vex::HostMatrix<T>& mean, uint64_t k);

  vexrand::RngContext<T>& rng;
  bool drawDelta;
  T logNormConst;
  vex::HostMatrix<T> betas;      // column u: beta_u
  vex::HostMatrix<T> delta;      // nvar x nz
  vex::HostMatrix<T> compProbs;  // ncomp x 1
  vex::HostMatrix<T> compMeans;  // column k: mu_k
  vex::HostMatrix<T> compRooti;  // column k: R_k, Sigma_k^-1 = R_k R_k^T
  vex::HostMatrix<T> compPrec;   // column k: Sigma_k^-1
  vex::MathVector<T> unitLogLik;
  vex::MathVector<T> compLogDet;  // sum of the logs of R_k's diagonal
  vex::HostMatrix<T> uniformBatch;
  vex::HostMatrix<T> normalBatch;
  vex::IdentityMatrix<T> identity;
  vex::HostMatrix<T> betaTrans;
  vex::HostMatrix<T> propPrec;
  vex::HostMatrix<T> deltaZ;  // column u: Delta z_u
  vex::HostMatrix<T> proposal;
  vex::HostMatrix<T> priorMean;
  vex::HostMatrix<T> centered;
  vex::HostMatrix<T> scaled;
  vex::CholFactor<T> chol;

private:
  void storeDraw(uint64_t d, const vex::HostMatrix<T>& outLogLik, const vex::HostMatrix<T>& outBetas,
                 const vex::HostMatrix<T>& outDelta, const vex::HostMatrix<T>& outProbs,
                 const vex::HostMatrix<T>& outMeans, const vex::HostMatrix<T>& outRooti, bool blocked);
};

}  // namespace rbayes
