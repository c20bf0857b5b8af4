// Conjugate Bayesian multivariate regression Y = X B + E, rows of E ~ N(0,
// Sigma), with vec(B) | Sigma ~ N(vec(Bbar), Sigma (x) A^-1) and Sigma ~
// inverse Wishart(nu, V): exact joint posterior draws, Sigma from its
// inverse-Wishart marginal (Bartlett decomposition), then B given Sigma.
#pragma once

#include "inc/vexhostmatrix.h"
#include "inc/vexrand.h"
#include "inc/vexstream.h"

namespace rbayes {

// Sigma := an inverse-Wishart draw W^-1, W = C^T C with C = T^T U, where T is
// lower triangular with sqrt(chi-square i) on the diagonal and standard
// normals below it, and U (m x m upper triangular) is the root of the
// Wishart's scale U^T U. Takes m chi-squares (the i-th with f - i degrees of
// freedom for f degrees of freedom) and then m(m - 1)/2 normals. T, C and CI
// are m x m work matrices; CI is left holding C^-1, so Sigma = CI CI^T.
template <typename T>
void rwishart(const vex::HostMatrix<T>& U, const vex::HostMatrix<T>& Tw, const vex::HostMatrix<T>& C,
              const vex::HostMatrix<T>& CI, const vex::HostMatrix<T>& Sigma, vex::DataStream<T>& normals,
              vex::DataStream<T>& chis);

// What the caller calls the regression's inputs and its covariance, for
// messages.
struct RegNames {
  const char* X = "X";
  const char* Y = "Y";
  const char* Bbar = "Bbar";
  const char* A = "A";
  const char* V = "V";
  const char* Sigma = "Sigma";
};

template <typename T>
class RMultiReg {
public:
  explicit RMultiReg(vexrand::RngContext<T>& rng, RegNames names = RegNames()) : rng(rng), names(names) {}
  virtual ~RMultiReg() {}
  RMultiReg(const RMultiReg&) = delete;
  RMultiReg& operator=(const RMultiReg&) = delete;

  // What depends on the regressors and the prior of B only: once per data
  // set of n = X.rows, k = Bbar.rows, m = Bbar.cols.
  void prepare(const vex::HostMatrix<T>& X, const vex::HostMatrix<T>& Bbar, const vex::HostMatrix<T>& A);
  // Posterior mean of B and the Wishart root for responses Y and prior scale V.
  void setup(const vex::HostMatrix<T>& Y, const vex::HostMatrix<T>& V);
  // One joint draw into B (k x m) and Sigma (m x m): m chi-squares, then
  // m(m - 1)/2 + k m normals.
  void draw(const vex::HostMatrix<T>& B, const vex::HostMatrix<T>& Sigma, vex::DataStream<T>& normals,
            vex::DataStream<T>& chis);
  // outB.rows draws: row d of outB holds vec(B), row d of outSigma vec(Sigma).
  void run(const vex::HostMatrix<T>& Y, const vex::HostMatrix<T>& X, const vex::HostMatrix<T>& Bbar,
           const vex::HostMatrix<T>& A, const vex::HostMatrix<T>& V, T nu, const vex::HostMatrix<T>& outB,
           const vex::HostMatrix<T>& outSigma);

  vexrand::RngContext<T>& rng;
  RegNames names;
  const vex::HostMatrix<T>* priorMean = nullptr;  // Bbar and A of the last prepare
  const vex::HostMatrix<T>* priorPrec = nullptr;
  vex::IdentityMatrix<T> wishartRoot;  // U_W, U_W^T U_W = (S + V)^-1
  vex::HostMatrix<T> postMean;         // (X^T X + A)^-1 (X^T Y + A Bbar)
  vex::HostMatrix<T> rootA;            // U_A, U_A^T U_A = A
  vex::HostMatrix<T> stackedX;         // X over U_A
  vex::HostMatrix<T> rootABbar;        // U_A Bbar
  vex::HostMatrix<T> stackedY;         // Y over U_A Bbar, then its residuals
  vex::HostMatrix<T> rootXX;           // U_R, U_R^T U_R = X^T X + A
  vex::HostMatrix<T> fitted;
  vex::HostMatrix<T> scaleWork;  // S + V, then its root
  vex::IdentityMatrix<T> bartlett;
  vex::IdentityMatrix<T> wishartFactor;
  vex::IdentityMatrix<T> wishartFactorInv;
  vex::HostMatrix<T> normalsB;
  vex::CholFactor<T> chol;
};

}  // namespace rbayes
