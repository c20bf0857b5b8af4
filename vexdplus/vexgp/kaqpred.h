// Prediction of the variational-Bayes multinomial probit classifier: latent
// predictive means k_j^T (U^T U)^-1 y_k scaled by 1 / sqrt(1 + sigma_j^2),
// and optionally the class probabilities by quadrature over one standard
// normal variable, normalised per point.
#pragma once

#include <memory>

#include "inc/vexhostmatrix.h"
#include "inc/vexlas.h"
#include "inc/vextexture_v2.h"
#include "inc/vexvectors.h"
#include "vexgp/quadrule.h"

namespace vexgp {

template <typename T>
class KaqPredict {
public:
  KaqPredict(vexlas::BlasContext& context, vex::HVector<T>& nodes, vex::HVector<T>& weights, bool posterior);
  virtual ~KaqPredict();

  // result (M x K) = the scaled means from the factor U (N x N, upper
  // triangle read), the targets (N x K), the cross kernel (N x M) and the new
  // points' own kernel values (M).
  void findResMatrix(vex::HostMatrix<T>& result, vex::HostMatrix<T>& factor, vex::HostMatrix<T>& targets,
                     vex::HostMatrix<T>& cross, vex::MathVector<T>& selfKernel);
  // Divides row j of result by sqrt(1 + v_j - |column j of solvedCross|^2).
  void normalizeRes(vex::HostMatrix<T>& result, vex::MathVector<T>& selfKernel, vexlas::DenseMatrix<T>& solvedCross);
  // With the posterior flag, replaces the scaled means by the normalised
  // class probabilities.
  void findPosterior(vex::HostMatrix<T>& result);

  vexlas::BlasContext* context;
  bool posterior;
  QuadratureRule<T> rule;
  std::unique_ptr<vex::Array2D<T>> meanArray;
  std::unique_ptr<vex::ArrayTexture<T>> meanTexture;
};

}  // namespace vexgp
