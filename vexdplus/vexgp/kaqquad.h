// Expectations of the auxiliary variables of the variational-Bayes
// multinomial probit classifier by quadrature over one standard normal
// variable: for every point the normaliser Z_n, the expectations of the
// classes other than the observed one, the observed class's entry restoring
// the row sum of the means, and the sum of log Z_n. Points are processed in
// chunks that fit the device. Products of normal distribution values are
// formed in logarithms and summed with a common scale, so that Z_n is found
// for every finite mean, and each expectation is a mean of phi / Phi
// weighted by the terms of Z_n, finite however far the means are apart.
#pragma once

#include <cstdint>
#include <memory>

#include "inc/vexhostmatrix.h"
#include "inc/vextexture_v2.h"
#include "inc/vexvectors.h"
#include "vexgp/quadrule.h"

namespace vexgp {

template <typename T>
class KaqMQuad {
public:
  // Normalisers outside [MIN_NORMALISER, MAX_NORMALISER] (or NaN) are clamped
  // before their logarithm enters the sum.
  static constexpr double MIN_NORMALISER = 1e-200;
  static constexpr double MAX_NORMALISER = 1e200;

  KaqMQuad(vex::HVector<T>& nodes, vex::HVector<T>& weights);
  virtual ~KaqMQuad();

  // result (N x K) = the expectations of means (N x K) given the classes;
  // returns the sum of the clamped log Z_n.
  T find(vex::HostMatrix<T>& result, vex::HostMatrix<T>& means, vex::HVector<int>& classes);
  // Sets the observed-class entry of every row of result so that the row
  // sums equal those of means (to the rounding of the other entries).
  void restoreRowSums(vex::HostMatrix<T>& result, vex::HostMatrix<T>& means, vex::HVector<int>& classes);

  QuadratureRule<T> rule;
  // A chunk's log products (h x L), then its expectations (h x K).
  vex::DeviceVector<T> work;
  vex::DeviceVector<T> normalisers;
  vex::DeviceVector<int> classes;
  std::unique_ptr<vex::LinearTexture<int>> classTexture;
  std::unique_ptr<vex::Array2D<T>> meanArray;
  std::unique_ptr<vex::ArrayTexture<T>> meanTexture;
  vex::HVector<T> hostNormalisers;
};

}  // namespace vexgp
