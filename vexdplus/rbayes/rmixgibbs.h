// Gibbs steps of a normal mixture with a conjugate prior: component means and
// covariances given the assignment of units to components (a regression on
// an intercept for an occupied component, the prior for an empty one), then
// the assignments given the components and the probabilities given the counts.
#pragma once

#include <cstdint>

#include "inc/vexhostmatrix.h"
#include "inc/vexrand.h"
#include "inc/vexstream.h"
#include "rbayes/rhiermnlindex.h"
#include "rbayes/rmultireg.h"

namespace rbayes {

// Prior: pi ~ Dirichlet(a); Sigma_k ~ inverse Wishart(nu, V); mu_k | Sigma_k ~
// N(meanPrior, Sigma_k / Amu). Z, V and a are kept by address and must
// outlive the object.
template <typename T>
class RMixGibbs {
public:
  RMixGibbs(const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& meanPrior, const vex::HostMatrix<T>& V,
            const vex::HostMatrix<T>& a, const T& Amu, const T& nu, RHierMnlIndex<T>& index,
            vexrand::RngContext<T>& rng);
  virtual ~RMixGibbs() {}
  RMixGibbs(const RMixGibbs&) = delete;
  RMixGibbs& operator=(const RMixGibbs&) = delete;

  // Draws every component given the units in compData and the index: column
  // k of compMeans gets mu_k, of compRooti R_k (upper triangular, Sigma_k^-1
  // = R_k R_k^T), of compPrec Sigma_k^-1. Reads nvar (nvar + 1) / 2 normals
  // per component.
  void drawComp(const vex::HostMatrix<T>& compMeans, const vex::HostMatrix<T>& compRooti,
                const vex::HostMatrix<T>& compPrec, vex::DataStream<T>& normals);
  // One component (k from 1); mean is a 1 x nvar view, rooti and prec nvar x nvar views.
  void drawCompPart(uint64_t k, const vex::HostMatrix<T>& mean, const vex::HostMatrix<T>& rooti,
                    const vex::HostMatrix<T>& prec, vex::DataStream<T>& normals, vex::DataStream<T>& chiSq);
  // Redraws each unit's component from compData (one uniform per unit), the
  // counts, and compProbs. Only the column count of units is read.
  void drawMNP(const vex::HostMatrix<T>& units, const vex::HostMatrix<T>& compProbs,
               const vex::HostMatrix<T>& compMeans, const vex::HostMatrix<T>& compRooti, vex::DataStream<T>& uniforms);

  vexrand::RngContext<T>& rng;
  RHierMnlIndex<T>& index;
  RMultiReg<T> reg;
  const vex::HostMatrix<T>* covariates;
  const vex::HostMatrix<T>* priorScale;
  const vex::HostMatrix<T>* dirichletPrior;
  vex::HostMatrix<T> meanPrior;  // 1 x nvar view of the prior mean
  T sqrtAmu;
  T nu;
  bool drawDelta;  // Z has an element that is not 0
  vex::HostMatrix<T> ones;
  vex::HostMatrix<T> compData;  // column u: the vector of unit u, filled by the caller
  vex::HostMatrix<T> meanPrec;  // 1 x 1: Amu
  vex::HostMatrix<T> rootVinv;
  vex::HostMatrix<T> bartlett;
  vex::HostMatrix<T> wishartFactor;
  vex::HostMatrix<T> wishartFactorInv;
  vex::HostMatrix<T> sigma;
  vex::HostMatrix<T> rootV;
  vex::IdentityMatrix<T> vInv;
  vex::MathVector<T> sorted;
  vex::MathVector<T> alpha;
  vex::MathVector<T> logDens;
  vex::MathVector<T> logDet;  // per component: sum of the logs of R_k's diagonal
  vex::MathVector<T> centered;
  vex::MathVector<T> chiDf;
  vex::MathVector<T> chiSq;
  vex::CholFactor<T> chol;
};

}  // namespace rbayes
