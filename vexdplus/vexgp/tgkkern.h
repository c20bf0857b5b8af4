// Gaussian-process kernel (covariance) matrices in double precision: the
// kernel configuration shared with relevance determination, and the kernel
// matrix of one set of points with itself or between two sets.
#pragma once

#include <cstddef>
#include <memory>

#include "inc/vexhostmatrix.h"
#include "inc/vexlas.h"
#include "inc/vextexture_v2.h"
#include "inc/vexvectors.h"
#include "vexgp/gpdevice.h"

namespace vexgp {

// Code of a kernel name (exact, case-sensitive); 0 when none matches.
TGKKERN_TYPE kernelCode(const char* name);

// Centring. The Cauchy, Gaussian and Laplacian kernels depend on the
// squared distance of two rows alone, which the kernels form as
// |x|^2 + |y|^2 - 2 x.y, and from the rows' differences for the pairs whose
// values the rounding of that sum could move visibly: rows far from the
// origin, compared with the distances between them, would send every close
// pair that way. Rows less a common centre have the same distances and
// smaller norms. The other kernels change with a shift and are never
// centred.
bool dependsOnDistance(TGKKERN_TYPE type);
// Rows are centred when their largest squared norm (after scaling) is above
// CENTRING_GAIN, and up to a quarter of the largest double, so that a row
// less the centre keeps a finite norm. Rows nearer the origin are used as
// they stand: the norms' rounding cannot move their values visibly, and
// centring them would only move their results by rounding.
constexpr double CENTRING_GAIN = 1;
template <typename T>
bool centringPays(T largest);
// The column means of a rows x d column-major matrix of finite values,
// also where a column's sum would overflow.
template <typename T>
void columnMeans(const T* x, size_t rows, size_t d, vex::HVector<T>& means);
// How a difference of two rows is scaled under the scale s > 0 (finite).
template <typename T>
device::DifferenceScale<T> differenceScale(T s);

// Kernel type and parameters: params[0] is the degree of the polynomial and
// the exponent of the Cauchy kernel, params[1] the offset of the polynomial
// and sigmoid kernels. Construction copies both to the device.
template <typename T>
class GPKConfig {
public:
  // Throws "Undefined kernel type" for an unknown name and "The degree of a
  // kernel should be a positive integer" unless params[0] is a positive
  // 32-bit whole number (for every type), and refuses a params[1] that is
  // not finite. params holds at least two values.
  GPKConfig(vex::HVector<T>& params, const char* name);
  virtual ~GPKConfig() {}

  TGKKERN_TYPE type;
  vex::HVector<T>& params;
};

template <typename T>
class GPKernel {
public:
  GPKernel(vexlas::BlasContext* context, vex::HVector<T>& params, const char* name);
  virtual ~GPKernel();

  // Fills scale with sqrt(s[c mod p]) and differenceScales with the scaling
  // of differences under s[c mod p] for the d covariates; false when no
  // covariate needs dividing (no parameters, or all equal to 1).
  bool initScale(vex::HVector<T>& s, size_t d);
  // Fills centre with X's column means when the kernel depends on distances
  // and the rows' largest squared norm after scaling calls for centring;
  // false when the rows stand as they are.
  bool initCentre(vex::HostMatrix<T>& X, T largest);
  // K (first n n elements, leading dimension n) = k(X, X), n = rows of X.
  void find(vex::HostMatrix<T>& K, vex::HostMatrix<T>& X, vex::HVector<T>& s);
  // K (n x m, leading dimension n) = k(X, Y).
  void find(vex::HostMatrix<T>& K, vex::HostMatrix<T>& X, vex::HostMatrix<T>& Y, vex::HVector<T>& s);
  // Gram matrix to kernel values in place: the upper triangle of the n x n
  // matrix, or all n x m elements, of the rows in dx (and dy); the distances
  // taken from differences come from the rows as given (see dxRows).
  void computeKernelMatrix(vex::DeviceVector<T>& K, size_t n);
  void computeKernelMatrix(vex::DeviceVector<T>& K, size_t n, size_t m);

  vexlas::BlasContext* context;
  GPKConfig<T> config;
  // Covariates of the rows in dx and dy.
  size_t covariates = 0;
  vex::HVector<T> scale;
  vex::HVector<device::DifferenceScale<T>> differenceScales;
  vex::HVector<T> centre;
  vex::HVector<T> hx;
  vex::HVector<T> hy;
  vex::DeviceVector<T> dx;
  vex::DeviceVector<T> dy;
  // The distance kernels' rows as given, where dx and dy hold them centred
  // or scaled (empty otherwise), and the scaling of their differences when
  // scaling applies (empty otherwise): a distance taken from differences
  // rounds each difference once, where the centred or scaled copies have
  // rounded every value already.
  vex::DeviceVector<T> dxRows;
  vex::DeviceVector<T> dyRows;
  vex::DeviceVector<device::DifferenceScale<T>> dScales;
  vex::DeviceVector<T> dk;
  vex::HVector<T> hxNorm;
  vex::HVector<T> hyNorm;
  vex::DeviceVector<T> dxNorm;
  vex::DeviceVector<T> dyNorm;
  std::unique_ptr<vex::LinearTexture<T>> txNorm;
  std::unique_ptr<vex::LinearTexture<T>> tyNorm;

private:
  // Faults on the first kernel value of K that is not finite, naming the
  // overflow that made it, from the (scaled) n x d rows x and m x d rows y.
  void checkValues(const vex::HostMatrix<T>& K, const T* x, const T* y, size_t d) const;
  // The copy of src (rows x d) less the centre and divided by the scale in
  // dst when either applies, else src's data.
  const T* prepared(vex::HostMatrix<T>& src, vex::HVector<T>& dst, bool scaling, bool centring);
  // src to dst on the device for a distance kernel whose rows are centred
  // or scaled; dst empty otherwise. The same for the differences' scaling.
  void uploadRows(vex::HostMatrix<T>& src, vex::DeviceVector<T>& dst, bool scaling, bool centring);
  void uploadScales(bool scaling, size_t d);
  // The rows of the differences on the device: rows, or moved (dx, dy) when
  // rows is empty; the differences' scaling, null when there is none.
  const T* rowsOf(const vex::DeviceVector<T>& moved, const vex::DeviceVector<T>& rows) const;
  const device::DifferenceScale<T>* scalesOf() const;
  // norms[i] = the squared norm of row i of the rows x d matrix x, each
  // covariate c divided by divisors[c] when divisors is given; returns the
  // largest.
  T rowNorms(const T* x, size_t rows, size_t d, const T* divisors, vex::HVector<T>& norms);
  // Copies rows x d host values to dst on the device (leading dimension rows).
  void upload(vex::DeviceVector<T>& dst, const T* src, size_t rows, size_t d);
  // Grows norms to n and renews texture (and its device constant) when the
  // storage moved.
  void growNorms(vex::DeviceVector<T>& norms, std::unique_ptr<vex::LinearTexture<T>>& texture, size_t n, bool x);
};

}  // namespace vexgp
