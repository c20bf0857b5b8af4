// Plain records exchanged between the SMO solver on the host and its device
// kernels, and the result of one solve.
#pragma once

#include <cuda_runtime.h>

namespace vexsvm {

// An index that names no variable: no candidate was found.
constexpr unsigned int NO_INDEX = 0xffffffffu;

// Selection result of one block (or of the whole grid after the last-block
// fold): the largest v over the I_up candidates and the smallest v over the
// I_low candidates. The index of m lives in a parallel array.
template <typename T>
struct SmoUpperBeta {
  T m;
  T M;
};

// Second-index result: the best objective decrease and its variable.
template <typename T>
struct SmoLowerBeta {
  T value;
  unsigned int index;
};

// Changes of the two multipliers of the working pair, i first, and what the
// step lowered the objective by.
template <typename T>
struct SmoDelta {
  T di;
  T dj;
  T decrease;
};

// Compressed rows as the product kernels read them: row j stores the
// entries rowPointers[at(j)] .. rowPointers[at(j) + 1] - 1 of values and
// columns, where at(j) is rows[j] (the rows of a subset, read where its
// parent holds them) or, without rows, j.
template <typename T>
struct SmoCsrRows {
  const T* values;
  const int* columns;
  const int* rowPointers;
  const unsigned long* rows;
  unsigned long count;
};

// What the SMO kernels read of one solve, passed by value to every launch:
// each solve owns its buffers and counters, so that independent solves can
// run side by side.
template <typename T>
struct SmoView {
  const char2* status;    // x the shrink flag, y the sign, per variable
  T* alpha;               // multipliers (the second-index kernel updates the pair)
  const T* gradient;      // G per variable
  const T* diagonal;      // kernel diagonal per data row (radial: squared norms)
  unsigned long rows;     // data rows N; variable t >= N stands for row t - N
  T Cp;                   // bound of variables of sign +1
  T Cn;                   // bound of variables of sign -1
  unsigned int* tickets;  // last-block counters: [0] selection, [1] second index
};

// The kernel rows of the row cache as a run of steps on the device reads
// them: the row of data row r lies at storage + slot[r] * pitch when slot[r]
// is not negative (else it is not cached); a row the run uses gets the next
// value of the cache's use counter in stamps (one per slot).
template <typename T>
struct SmoRows {
  const T* storage;
  unsigned long pitch;
  const int* slot;
  unsigned long* stamps;
};

// The active variables of a run of steps on the device, packed in the
// order of the active list as arrays of their own (so that the scans read
// them in order, without going through the list) and padded with inert
// entries to a multiple of SMO_PACK_WIDTH positions. The kernel rows of
// the pairs are kept packed too, at the positions of the active set: slot s
// holds the row of position owner[s] at storage + s * stride. The rows and
// what does not change with the steps (sign, diagonal, data row) stay
// valid from one run to the next until the active list changes. When the
// positions are the data rows themselves (every variable of a problem of
// one variable per row is active), the cache's rows serve instead (storage
// null): their elements past the last row, up to the padding, are 0.
template <typename T>
struct SmoPacked {
  T* v;         // -y G
  T* alpha;     // multipliers
  T* sign;      // y, +1 or -1
  T* diagonal;  // K(x, x) of the variable's data row
  // 0 for a candidate of I_up (I_low), -inf (+inf) otherwise: added to v
  // they leave out whoever is no candidate. The first pair is for the
  // variables of the first class (all but the nu solver's negative ones),
  // the second for the nu solver's negative class.
  T* up;
  T* low;
  T* upNeg;
  T* lowNeg;
  unsigned int* row;     // the variable's data row
  int* slotOf;           // per position: the slot of its packed row, -1 for none
  unsigned int* owner;   // per slot: the position whose row it holds
  unsigned long* stamps; // per slot: its last use
  unsigned int* used;    // [0] the slots in use
  T* storage;
  unsigned long stride;  // positions with the padding
  unsigned int slots;
};

constexpr unsigned int SMO_PACK_WIDTH = 4;
// Rows of a panel of the products of dense samples with other rows: the
// rows of one pass of the product, adjacent for each feature (three
// vectors, whose sums with four samples' fill the registers).
constexpr unsigned int SMO_CROSS_PANEL = 12;

// A packed set over its buffers: eight arrays of stride reals each from
// reals; from indexes the data rows (stride), the owners of the slots
// (slots) and the count of slots in use (one); storage null when the
// positions are the data rows.
template <typename T>
SmoPacked<T> smoPackedOver(T* reals, unsigned int* indexes, int* slotOf, unsigned long* stamps, T* storage,
                           unsigned long stride, unsigned int slots) {
  SmoPacked<T> pk;
  pk.v = reals;
  pk.alpha = reals + stride;
  pk.sign = reals + 2 * stride;
  pk.diagonal = reals + 3 * stride;
  pk.up = reals + 4 * stride;
  pk.low = reals + 5 * stride;
  pk.upNeg = reals + 6 * stride;
  pk.lowNeg = reals + 7 * stride;
  pk.row = indexes;
  pk.owner = indexes + stride;
  pk.used = indexes + stride + slots;
  pk.slotOf = slotOf;
  pk.stamps = stamps;
  pk.storage = storage;
  pk.stride = stride;
  pk.slots = slots;
  return pk;
}

// What a run of steps takes of the variables when it starts.
enum SmoPackUse : unsigned int {
  SMO_PACK_KEPT = 0,    // nothing: the packed set is as the last run left it, and so are the variables
  SMO_PACK_VALUES = 1,  // their gradients and multipliers, changed since the last run
  SMO_PACK_ALL = 2      // the active list is new: everything, and the packed rows are dropped
};

// Why a run of steps on the device stopped.
enum SmoRunOutcome : unsigned int {
  SMO_RUN_BUDGET = 0,   // it took the steps it was given
  SMO_RUN_MET = 1,      // its last selection met eps over the active set (that selection is not counted)
  SMO_RUN_MISS = 2,     // its next step needs kernel rows that are not cached (that step is not taken)
  SMO_RUN_UNMOVED = 3,  // its last step moved neither multiplier (that step is counted)
  SMO_RUN_FAILED = 4    // a gap or every second-index objective was not finite
};

// What a run of steps on the device reports.
template <typename T>
struct SmoRun {
  unsigned int steps;       // steps taken
  unsigned int outcome;     // SmoRunOutcome
  unsigned int missing[3];  // of SMO_RUN_MISS: the variables whose rows it needs; 0xffffffff past the last
  T gap;                    // the gap of its last selection
  T decrease;               // what its steps lowered the objective by
  unsigned long clock;      // the cache's use counter after the rows it used
};

// Kernel function parameters as the kernels use them: gamma negated for the
// radial kernel, the degree as given (the kernels truncate it).
template <typename T>
struct SmoKernelParams {
  T gamma;
  T coef0;
  T degree;
  const T* norms;  // squared norms (radial) or diagonal per data row
};

// One slot of the kernel-row cache.
struct MRUEntry {
  unsigned long stamp;
  unsigned long row;
};

// One selection result as the host sees it.
template <typename T>
struct SmoInterWx {
  unsigned int index;
  T m;
  T M;
};

// The working pair and the device pointers of its kernel rows.
template <typename T>
struct SmoWorkingSet {
  unsigned int i;
  unsigned int j;
  T* Qi;
  T* Qj;
};

// Result of one SMO solve.
template <typename T>
struct SvmSummary {
  T rho;
  T obj;
  T alphaSum;
  T r;
  unsigned long nSV;
  unsigned long nBSV;
};

}  // namespace vexsvm
