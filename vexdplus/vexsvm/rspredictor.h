// Decision values of a trained model for every row of a sample matrix,
// computed in batches on the device and handed to prediction handlers.
#pragma once

#include <list>

#include "vexsvm/rscontext.h"
#include "vexsvm/rshandler.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsmodel.h"

namespace vexsvm {

template <typename T>
class GenericPredictor {
public:
  const SvmContext<T>* context;
  const GenericModel<T>* model;
  std::list<AbstractPredictionHandler<T>*> handlers;
  int kernel;
  unsigned long features;
  unsigned long svCount;
  unsigned long pitch;
  vex::DeviceVector<T> coefficients;
  vex::DeviceVector<T> svNorms;
  const HostVector<T>* rho;
  unsigned long batch = 0;
  vex::DeviceVector<T> partials;
  vex::DeviceVector<T> products;
  vex::DeviceVector<T> sampleNorms;
  vex::DeviceVector<T> values;
  // A batch re-laid to the model's feature count when the samples have
  // another one (a model read from a file counts up to its largest index).
  vex::DeviceVector<T> aligned;
  T gamma;  // as the kernel uses it (negated for the radial kernel)

  GenericPredictor(const SvmContext<T>& ctx, const GenericModel<T>& model);
  GenericPredictor(const GenericPredictor&) = delete;
  GenericPredictor& operator=(const GenericPredictor&) = delete;
  virtual ~GenericPredictor() {}

  // values: one element per row of x, written through.
  void predict(const HostVector<T>& values, vexmag::AbstractMatrix<T>& x);
  // One decision function (device coefficients) for every row of x.
  void findPredictionValues(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x,
                            T* coefficients, T rho);

private:
  unsigned long blocksX = 0;
  void sizeBatch(unsigned long n);
  void loadPairCoefficients(unsigned long a, unsigned long b);
};

namespace predict {
// Launchers of the prediction kernels; each waits for the device.
template <typename T>
void decisionValues(int kernel, unsigned int blocksX, unsigned int rows, T* partials,
                    const T* sampleNorms, const T* coefficients, const T* svNorms,
                    unsigned long svCount, const T* products, unsigned long pitch, T gamma,
                    T coef0, T degree);
template <typename T>
void reduceDecisions(unsigned int rows, T* values, const T* partials, T rho, unsigned int blocksX);
// dst (rows x to) = src (rows x from), cut or padded with zeros.
template <typename T>
void alignFeatures(T* dst, const T* src, unsigned long rows, unsigned long from, unsigned long to);
}  // namespace predict

}  // namespace vexsvm
