// Decision values of a trained model for every row of a sample matrix,
// computed in batches on the device and handed to prediction handlers.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "vexsvm/rscentre.h"
#include "vexsvm/rscontext.h"
#include "vexsvm/rshandler.h"
#include "vexsvm/rsmatrix.h"
#include "vexsvm/rsmodel.h"

namespace vexsvm {

// The decision functions as the model lays them out, read where they lie:
// function (a, b), a < b < classes, numbered in the pairs' order, sums
// class a's vectors with their coefficients in column b - 1 and then class
// b's with those in column a of the coefficient matrix (one row of lead
// values per vector), less its rho. A model of a single function is read
// as two classes, every vector in the first.
template <typename T>
struct DecisionLayout {
  unsigned long classes;
  unsigned long lead;
  const unsigned long* starts;  // first vector of each class
  const unsigned long* sizes;   // vectors of each class
  const T* coefficients;
  const T* rhos;
};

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
  unsigned long functions = 0;  // decision functions: one, or one per class pair
  DecisionLayout<T> layout{};   // pointers the kernels read
  // Kernels that reach host memory read the model's arrays and write the
  // decision values where they are; otherwise these hold device copies.
  bool hostReadable = false;
  vex::DeviceVector<unsigned long> classStarts;
  vex::DeviceVector<unsigned long> classSizes;
  vex::DeviceVector<T> coefficients;
  vex::DeviceVector<T> rhos;
  vex::DeviceVector<T> svNorms;
  unsigned long coefficientCount = 0;  // what the functions sum, over all of them
  unsigned long batch = 0;
  // What a computation of decision values works in: one for each thread
  // that runs chunks of samples at once.
  struct Scratch {
    vex::DeviceVector<T> products;  // a batch's kernel values, one row of pitch per sample
    vex::DeviceVector<T> sampleNorms;
    vex::DeviceVector<T> values;  // a batch's decision values, function-major (device copies only)
    // A batch re-laid to the model's feature count when the samples have
    // another one (a model read from a file counts up to its largest index).
    vex::DeviceVector<T> aligned;
    HostVector<T> decisions{vex::MEM_HOST};  // a chunk's decision values, for the handlers
  };
  std::vector<std::unique_ptr<Scratch>> scratch;
  // The sample and model matrices keep work buffers of their own: chunks
  // that run at once take turns in their products.
  std::mutex productLock;
  T gamma;                             // as the kernel uses it (negated for the radial kernel)
  unsigned long singleBounds[4] = {};  // starts and sizes of a single function
  // Products formed about a centre (rscentre.h): the support vectors less
  // it, and for the linear kernel the offsets about it. Where a function's
  // coefficients do not sum to zero (one-class), its sum weighs a sample's
  // own product with the centre: then the offsets and the sums are kept in
  // twice the working precision, and each value is rounded once from them.
  // Vectors left as they stand because their radial expansion is exact
  // are centred when samples come whose products with them are not.
  Centring<T> centring;
  vexmag::AbstractMatrix<T>* supportVectors;  // the model's, or centring.rows
  std::vector<T> centredRhos;                 // as the kernels subtract them
  std::vector<TwoFold<T>> offsets;            // empty where the sums are all zero
  std::vector<TwoFold<T>> coefficientSums;

  GenericPredictor(const SvmContext<T>& ctx, const GenericModel<T>& model);
  GenericPredictor(const GenericPredictor&) = delete;
  GenericPredictor& operator=(const GenericPredictor&) = delete;
  virtual ~GenericPredictor() {}

  // values: one element per row of x, written through.
  void predict(const HostVector<T>& values, vexmag::AbstractMatrix<T>& x);

private:
  // The support vectors as the products take them (supportVectors) and
  // their squared norms on the device.
  void takeSupportVectors();
  void loadDecisionFunctions();
  // Sizes the batches and as many scratches as chunks of span samples that
  // run at once.
  void sizeBatch(unsigned long span, unsigned long chunksAtOnce);
  // Whether the handlers may take the decision values a chunk of samples
  // at a time (every one that reads them comes before every evaluation,
  // and regression has one value per sample anyway).
  bool handlersTakeChunks() const;
  // Samples per chunk when the n rows of x run in chunks side by side, or 0
  // where that would not pay (one thread, one chunk, chunks long enough to
  // fill every thread by themselves, or products that outweigh the decision
  // values).
  unsigned long sideBySideChunk(const vexmag::AbstractMatrix<T>& x, unsigned long n, unsigned long width) const;
  void predictSideBySide(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x, unsigned long chunk);
  void predictInOrder(const HostVector<T>& out, vexmag::AbstractMatrix<T>& x);
  // Every decision function for rows first .. first + n - 1 of x: function
  // f of row first + i goes to out[f * n + i]. The kernel values of a batch
  // of rows against all support vectors are computed once and shared by all
  // the functions. The interpreter is asked for an interrupt between
  // batches when interruptible (only from its own thread).
  void findPredictionValues(Scratch& work, T* out, vexmag::AbstractMatrix<T>& x, unsigned long first, unsigned long n,
                            bool interruptible);
  // The products with the centre of the rows being predicted (x less the
  // centre), where offsets are kept; else empty.
  void sampleShifts(const vexmag::AbstractMatrix<T>& x);
  // Function f's value of row from its products about the centre.
  T aboutCentre(unsigned long f, unsigned long row, T products) const;
  std::vector<T> shifts, shiftErrors;
};

namespace predict {
// Launchers of the prediction kernels; each waits for the device.
// products (rows x pitch) become kernel values in place.
template <typename T>
void kernelValues(int kernel, unsigned int rows, T* products, unsigned long pitch, unsigned long svCount,
                  const T* sampleNorms, const T* svNorms, T gamma, T coef0, T degree);
// values[f * ld + y] = sum over function f's vectors of coefficient times
// kernel value of row y, minus its rho; the vectors summed in the layout's
// order.
template <typename T>
void decisionValues(unsigned int rows, T* values, unsigned long ld, const T* kernelValues, unsigned long pitch,
                    const DecisionLayout<T>& layout);
// dst (rows x to) = src (rows x from), cut or padded with zeros.
template <typename T>
void alignFeatures(T* dst, const T* src, unsigned long rows, unsigned long from, unsigned long to);
}  // namespace predict

}  // namespace vexsvm
