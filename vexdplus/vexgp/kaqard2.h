// One relevance-determination update of the variational-Bayes multinomial
// probit classifier (importance sampling over candidate scale vectors): every
// candidate theta_s gets the weight exp(-1/2 sum_k t_k^T C_s^-1 t_k), C_s the
// kernel matrix of the training points under theta_s plus the identity, and
// the update is the weighted mean of the candidates. Candidates are processed
// in batches: kernel matrices packed on the device with the class columns
// beside them, one batched Cholesky whose last K columns come out as the
// forward substitutions L_s^-1 t_k, a reduction, weights accumulated on the
// host.
#pragma once

#include <cstdint>
#include <memory>

#include "inc/vexhostmatrix.h"
#include "inc/vextexture_v2.h"
#include "inc/vexvectors.h"
#include "inc/vxqchol.h"
#include "vexgp/tgkkern.h"

namespace vexgp {

template <typename T>
class KaqARD2 {
public:
  KaqARD2(vex::HVector<T>& params, const char* kernelName) : config(params, kernelName) {}
  virtual ~KaqARD2();

  // Element operations of the candidates of one batch, at most (unless the
  // batch that gives every multiprocessor a matrix to factorise takes more):
  // a batch, between two interrupt polls, lasts a fraction of a second.
  static constexpr uint64_t WORK_PER_BATCH = uint64_t(1) << 29;

  // Sets up the device state for the training points x (N x Kd), the class
  // columns t (N x K) and the candidates (Kd x S); returns the batch size,
  // limited by the free device memory and by WORK_PER_BATCH. N + K is at
  // most the batched Cholesky's MAX_ORDER.
  uint64_t initialize(vex::HostMatrix<T>& x, vex::HostMatrix<T>& t, vex::HostMatrix<T>& samples);
  // The packed matrices C_s of the first count candidates of the batch,
  // each followed by the class columns (order N + K); the candidates and,
  // for the distance kernels, their scales are on the device.
  void findKernelValues(unsigned long count);
  // Copies candidates start .. start+count-1 to the device, and for the
  // distance kernels the scaling of their differences.
  void loadCandidates(const vex::HostMatrix<T>& samples, uint64_t start, uint64_t count);
  // result = the weighted mean of the candidates (Kd values), from the
  // arguments given to initialize. Faults, naming the cause, when a kernel
  // matrix or a quadratic form leaves the double range or when no candidate
  // keeps a weight.
  void update(vex::HostMatrix<T>& x, vex::HostMatrix<T>& t, vex::HostMatrix<T>& samples, vex::HVector<T>& result);

  // Whether the covariates are centred on their column means before the
  // candidates scale them: for a kernel that depends on distances, when the
  // largest squared norm of a row divided by a candidate's scales calls for
  // it (see centringPays). Each candidate divides each covariate by its own
  // scale, so the centred rows give every candidate the same distances.
  bool centres(const vex::HostMatrix<T>& x, const vex::HostMatrix<T>& samples) const;

  // Faults naming the first candidate of the batch (start .. start+count-1)
  // and row of x whose scaled squared norm is beyond the double range.
  void checkOverflow(const vex::HostMatrix<T>& x, const vex::HostMatrix<T>& samples, uint64_t start,
                     uint64_t count) const;

  GPKConfig<T> config;
  std::unique_ptr<vxq_multichol::MultiCholesky<T>> cholesky;
  std::unique_ptr<vex::Array2D<T>> covariates;
  std::unique_ptr<vex::ArrayTexture<T>> covariateTexture;
  vex::HVector<T> hostForms;
  vex::HVector<T> scaledCandidate;
  vex::DeviceVector<T> norms;   // squared norms of the scaled covariates, N per candidate
  vex::DeviceVector<T> scaled;  // scaled covariates, N x Kd per candidate
  vex::DeviceVector<T> candidates;
  // The distance kernels' rows as given (N x Kd), and every candidate's
  // scaling of their differences (Kd per candidate, also on the host).
  vex::DeviceVector<T> rows;
  vex::HVector<device::DifferenceScale<T>> hostScales;
  vex::DeviceVector<device::DifferenceScale<T>> scales;
  vex::DeviceVector<T> kernels;  // candidate s's matrix of order N + K at s * stride
  vex::DeviceVector<T> classes;  // t, N x K
  vex::DeviceVector<T> forms;
  std::unique_ptr<vex::LinearTexture<T>> candidateTexture;
  uint64_t N = 0, N2 = 0, Kd = 0, K = 0;
  uint64_t stride = 0;  // (N + K)(N + K + 1)/2
  uint64_t B = 0;
};

}  // namespace vexgp
