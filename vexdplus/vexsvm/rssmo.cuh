// Device kernels of SMO with second-order working-set selection: initial
// gradient, first-index selection with the optimality gap, second index with
// the analytic pair update, gradient update and shrink marking. Included by
// rsdevice.cu only, after the device symbols and helpers they read.
//
// The selection and second-index kernels run one warp per block and fold all
// blocks inside the same launch: each block writes its partial record,
// fences, and draws a ticket; the block with the last ticket reduces the
// partial records (a grid of one block skips the ticket: its record is the
// result). Ties keep the record already held (the earlier candidate
// of a thread, the lower thread of a pair); the extreme values, and the index
// of a unique extreme, do not depend on the grid size.
//
// Everything a kernel reads of its solve comes in its SmoView argument;
// nothing is process-wide, so independent solves may run at once.
#pragma once

namespace vexsvm {

constexpr double SMO_TAU = 1e-12;

#if !defined(__CUDACC__)
static_assert(SMO_PACK_WIDTH == 4, "the packed set is padded to whole quads");
#endif

__device__ __forceinline__ double smoInf() { return __longlong_as_double(0x7ff0000000000000LL); }

template <typename T>
__device__ __forceinline__ unsigned int smoRow(const SmoView<T>& view, unsigned int t) {
  return (unsigned long)t < view.rows ? t : (unsigned int)(t - view.rows);
}

template <typename T>
__device__ __forceinline__ T smoDiagonal(const SmoView<T>& view, unsigned int t) {
  return __ldg(view.diagonal + smoRow(view, t));
}

// What the selection and shrink kernels need to know of one variable.
template <typename T>
struct SmoVariable {
  bool positive;
  T v;       // -y G
  bool up;   // in I_up
  bool low;  // in I_low
};

template <typename T>
__device__ __forceinline__ SmoVariable<T> smoVariable(const SmoView<T>& view, unsigned int t) {
  const char2 s = view.status[t];
  const T a = view.alpha[t];
  const T g = view.gradient[t];
  SmoVariable<T> var;
  var.positive = s.y > 0;
  const T C = var.positive ? view.Cp : view.Cn;
  var.v = var.positive ? -g : g;
  var.up = var.positive ? a < C : a > 0;
  var.low = var.positive ? a > 0 : a < C;
  return var;
}

// G_j += y_j sum_r c_r K(x_r, x_rho(j)) over count kernel rows, c_r the
// signed multipliers of their data rows. The sum takes y_j's sign after:
// negating every term negates the rounded sum exactly.
template <typename T>
__global__ void initSmoGradientKernel(SmoView<T> view, T* G, const T* rows, unsigned int pitch, const T* coefficients,
                                      unsigned int count, unsigned int l) {
  vex::gridStrideLanes<SMO_THREADS_K>(l, [&](unsigned int j) {
    const unsigned int rj = smoRow(view, j);
    T sum = 0;
    for (unsigned int r = 0; r < count; ++r) {
      sum += __ldg(rows + (unsigned long)r * pitch + rj) * __ldg(coefficients + r);
    }
    G[j] += __ldg(view.status + j).y > 0 ? sum : -sum;
  });
}

// G_k += Δα_i q_i + q_j Δα_j for variable k, q the pair's kernel rows with
// the signs of the pair and of k; the sum is a fused multiply-add of Δα_i q_i
// onto q_j Δα_j.
template <typename T>
__device__ __forceinline__ void smoUpdateAt(const SmoView<T>& view, T* G, signed char yi, signed char yj, T di, T dj,
                                            const T* Qi, const T* Qj, unsigned int k) {
  const signed char yk = __ldg(view.status + k).y;
  const unsigned int r = smoRow(view, k);
  T qi = __ldg(Qi + r);
  if (yi != yk) qi = -qi;
  T qj = __ldg(Qj + r);
  if (yj != yk) qj = -qj;
  G[k] += fma(di, qi, qj * dj);
}

// The update of the variables at positions [first, stop) of the active
// list, or of the variables first .. stop - 1 themselves without a list.
template <typename T>
__device__ __forceinline__ void smoUpdateRange(const SmoView<T>& view, T* G, signed char yi, signed char yj, T di, T dj,
                                               const T* Qi, const T* Qj, const unsigned int* active, unsigned int first,
                                               unsigned int stop) {
  if (active == nullptr) {
    for (unsigned int k = first; k < stop; ++k) smoUpdateAt(view, G, yi, yj, di, dj, Qi, Qj, k);
  } else {
    for (unsigned int p = first; p < stop; ++p) smoUpdateAt(view, G, yi, yj, di, dj, Qi, Qj, __ldg(active + p));
  }
}

#if !defined(__CUDACC__)
// On the host the fused multiply-add is a library call unless the compiler
// may use the instruction: a clone for processors that have it is chosen
// once, when the program loads.
__attribute__((target_clones("fma", "default"))) void smoUpdateRun(const SmoView<double>& view, double* G,
                                                                   signed char yi, signed char yj, double di, double dj,
                                                                   const double* Qi, const double* Qj,
                                                                   const unsigned int* active, unsigned int first,
                                                                   unsigned int stop) {
  smoUpdateRange(view, G, yi, yj, di, dj, Qi, Qj, active, first, stop);
}
#endif

// After a step on the pair i, j: the gradient of the count variables of the
// active list (of the variables 0 .. count - 1 when active is null).
template <typename T>
__global__ void updateSmoGradientKernel(SmoView<T> view, T* G, SmoDelta<T>* delta, unsigned int i, T* Qi,
                                        unsigned int j, T* Qj, const unsigned int* active, unsigned int count) {
  const signed char yi = __ldg(view.status + i).y;
  const signed char yj = __ldg(view.status + j).y;
  const T di = delta->di;
  const T dj = delta->dj;
#if defined(__CUDACC__)
  vex::gridStride(count, [&](unsigned int p) { smoUpdateRange(view, G, yi, yj, di, dj, Qi, Qj, active, p, p + 1); });
#else
  // The block's one thread walks runs of consecutive positions.
  vex::forEachRun<SMO_THREADS_K>(count, [&](unsigned int first, unsigned int stop) {
    smoUpdateRun(view, G, yi, yj, di, dj, Qi, Qj, active, first, stop);
  });
#endif
}

#if !defined(__CUDACC__)
// S[r] of sumSmoRowsKernel for r in [first, stop): sixteen rows at a time
// in four quads of sums held in registers over every source, then four,
// then one. Each sum adds its terms in the order of the sources, products
// and sums apart, as the scalar loop does: the AVX2 clone has no fused
// multiply-add to contract them into.
__attribute__((target_clones("avx2", "default"))) void smoSumRowsRun(double* S, const double* storage,
                                                                     unsigned long pitch, const unsigned int* slots,
                                                                     const double* changes, unsigned int count,
                                                                     unsigned int first, unsigned int stop) {
  constexpr unsigned int W = SMO_PACK_WIDTH;
  unsigned int r = first;
  for (; r + 4 * W <= stop; r += 4 * W) {
    SmoQuad a = SmoQuad{}, b = SmoQuad{}, c = SmoQuad{}, d = SmoQuad{};
    for (unsigned int k = 0; k < count; ++k) {
      const double* row = storage + (unsigned long)slots[k] * pitch + r;
      const double change = changes[k];
      a += smoQuad(row) * change;
      b += smoQuad(row + W) * change;
      c += smoQuad(row + 2 * W) * change;
      d += smoQuad(row + 3 * W) * change;
    }
    *reinterpret_cast<SmoQuad*>(S + r) = a;
    *reinterpret_cast<SmoQuad*>(S + r + W) = b;
    *reinterpret_cast<SmoQuad*>(S + r + 2 * W) = c;
    *reinterpret_cast<SmoQuad*>(S + r + 3 * W) = d;
  }
  for (; r + W <= stop; r += W) {
    SmoQuad a = SmoQuad{};
    for (unsigned int k = 0; k < count; ++k) a += smoQuad(storage + (unsigned long)slots[k] * pitch + r) * changes[k];
    *reinterpret_cast<SmoQuad*>(S + r) = a;
  }
  for (; r < stop; ++r) {
    double sum = 0;
    for (unsigned int k = 0; k < count; ++k) sum += storage[(unsigned long)slots[k] * pitch + r] * changes[k];
    S[r] = sum;
  }
}
#endif

// S[r] = the sum over k < count, in order, of the kernel row at storage +
// slots[k] x pitch, at r, times changes[k], for the data rows r < n: what
// changes of multipliers (each with its variable's sign) add to the
// gradient of a positive variable of row r (a negative one's terms are
// these negated, so it gains -S[r]). The catch-up of the variables left
// out of the steps (shrunk) with the changes the steps made.
template <typename T>
__global__ void sumSmoRowsKernel(T* S, unsigned int n, const T* storage, unsigned long pitch, const unsigned int* slots,
                                 const T* changes, unsigned int count) {
#if defined(__CUDACC__)
  vex::gridStride(n, [&](unsigned int r) {
    T sum = 0;
    for (unsigned int k = 0; k < count; ++k) {
      sum += __ldg(storage + (unsigned long)__ldg(slots + k) * pitch + r) * __ldg(changes + k);
    }
    S[r] = sum;
  });
#else
  vex::forEachRun<SMO_THREADS_K>(n, [&](unsigned int first, unsigned int stop) {
    smoSumRowsRun(S, storage, pitch, slots, changes, count, first, stop);
  });
#endif
}

// G_t += S[row of t], negated for a negative t, for the count variables t
// of targets (see sumSmoRowsKernel).
template <typename T>
__global__ void catchUpSmoGradientKernel(SmoView<T> view, T* G, const unsigned int* targets, unsigned int count,
                                         const T* S) {
  vex::gridStrideLanes<SMO_THREADS_K>(count, [&](unsigned int q) {
    const unsigned int t = __ldg(targets + q);
    const T s = __ldg(S + smoRow(view, t));
    G[t] += __ldg(view.status + t).y > 0 ? s : -s;
  });
}

// Folds record b into the held one: a strictly larger m replaces m and its
// index, M keeps the smaller value.
template <typename T>
__device__ __forceinline__ void smoFoldUpper(SmoUpperBeta<T>& held, unsigned int& heldIndex, T m, T M,
                                             unsigned int index) {
  if (m > held.m) {
    held.m = m;
    heldIndex = index;
  }
  if (M < held.M) held.M = M;
}

// Block reduction of the 32 upper records (and their indexes) in shared
// memory, by one thread after the block barrier. It folds the same pairs in
// the same order as a halving tree would, so the held record on ties is the
// tree's; doing it in one thread spares the barriers of every level, which
// the host backend pays for thread by thread.
template <typename T>
__device__ __forceinline__ void smoReduceUpper(SmoUpperBeta<T>* records, unsigned int* indexes) {
  for (unsigned int stride = WSS_THREADS_K / 2; stride > 0; stride >>= 1) {
    for (unsigned int t = 0; t < stride; ++t) {
      SmoUpperBeta<T> held = records[t];
      unsigned int heldIndex = indexes[t];
      const SmoUpperBeta<T> other = records[t + stride];
      smoFoldUpper(held, heldIndex, other.m, other.M, indexes[t + stride]);
      records[t] = held;
      indexes[t] = heldIndex;
    }
  }
}

// One lane's scan of the selection: the active positions first, first +
// stride, ... below J, each class's largest v over I_up with its variable
// (the earlier on ties) and smallest v over I_low (one class unless NU).
template <typename T, bool NU>
__device__ __forceinline__ void smoScanUpper(const SmoView<T>& view, const unsigned int* active, unsigned int J,
                                             unsigned int first, unsigned int stride, SmoUpperBeta<T>& pos,
                                             unsigned int& posIndex, SmoUpperBeta<T>& neg, unsigned int& negIndex) {
  const T inf = smoInf();
  pos = {-inf, inf};
  neg = {-inf, inf};
  posIndex = 0xffffffffu;
  negIndex = 0xffffffffu;
  for (unsigned int p = first; p < J; p += stride) {
    const unsigned int t = __ldg(active + p);
    const SmoVariable<T> var = smoVariable<T>(view, t);
    const bool firstClass = !NU || var.positive;
    SmoUpperBeta<T>& held = firstClass ? pos : neg;
    unsigned int& heldIndex = firstClass ? posIndex : negIndex;
    if (var.up && var.v > held.m) {
      held.m = var.v;
      heldIndex = t;
    }
    if (var.low && var.v < held.M) held.M = var.v;
  }
}

#if !defined(__CUDACC__)
// On the host a one-block grid's lanes run one after another on one thread;
// one pass over the positions in order gives what the lanes and the block's
// halving fold give. Lane l scans the positions l, l + 32, l + 64, ... and
// keeps its earliest extreme; the fold keeps, among equal extremes, the
// record of the lane whose number read with its bits reversed is smallest
// (the lower slot of every fold, level after level). This is the order of
// positions among equal extremes.
inline unsigned long smoLaneOrder(unsigned int p) {
  unsigned int lane = p % WSS_THREADS_K, reversed = 0;
  for (unsigned int bit = 1; bit < WSS_THREADS_K; bit <<= 1) {
    reversed = (reversed << 1) | (lane & 1u);
    lane >>= 1;
  }
  return ((unsigned long)reversed << 32) | (p / WSS_THREADS_K);
}

// The selection of a one-block grid in one pass (see smoLaneOrder), a
// variable at a time: visit the positions in order, then finish.
template <typename T, bool NU>
struct SmoSelectionInTurn {
  SmoUpperBeta<T> held[2];
  unsigned int heldIndex[2];
  unsigned int heldAt[2];

  SmoSelectionInTurn() {
    const T inf = smoInf();
    for (int c = 0; c < 2; ++c) {
      held[c] = {-inf, inf};
      heldIndex[c] = 0xffffffffu;
      heldAt[c] = 0;
    }
  }

  // Variable t at position p, as tests that rarely branch: -inf and +inf
  // stand for not being a candidate of I_up and of I_low.
  __forceinline__ void visit(const SmoVariable<T>& var, unsigned int p, unsigned int t) {
    const T inf = smoInf();
    const int c = !NU || var.positive ? 0 : 1;
    const T up = var.up ? var.v : -inf;
    const T low = var.low ? var.v : inf;
    if (up >= held[c].m) {
      // A held record always has a candidate: m above -inf.
      const bool tie = up == held[c].m && var.up && heldIndex[c] != 0xffffffffu;
      if (up > held[c].m || (tie && smoLaneOrder(p) < smoLaneOrder(heldAt[c]))) {
        held[c].m = up;
        heldIndex[c] = t;
        heldAt[c] = p;
      }
    }
    held[c].M = low < held[c].M ? low : held[c].M;
  }

  void finish(SmoUpperBeta<T>* beta, unsigned int* index, SmoUpperBeta<T>* betaNeg, unsigned int* indexNeg) const {
    beta[0] = held[0];
    index[0] = heldIndex[0];
    if (NU) {
      betaNeg[0] = held[1];
      indexNeg[0] = heldIndex[1];
    }
  }
};

template <typename T, bool NU>
void smoSelectInTurn(const SmoView<T>& view, SmoUpperBeta<T>* beta, unsigned int* index, SmoUpperBeta<T>* betaNeg,
                     unsigned int* indexNeg, const unsigned int* active, unsigned int J) {
  SmoSelectionInTurn<T, NU> selection;
  for (unsigned int p = 0; p < J; ++p) {
    const unsigned int t = active[p];
    selection.visit(smoVariable<T>(view, t), p, t);
  }
  selection.finish(beta, index, betaNeg, indexNeg);
}

#endif

// Runs as lanes (vex::forEachLane), as does the second-index kernel: a
// lane's scan reaches the one-thread reduction through its shared record.
template <typename T, bool NU>
__global__ void selectSmoWorkingSetKernel(SmoView<T> view, SmoUpperBeta<T>* beta, unsigned int* index,
                                          SmoUpperBeta<T>* betaNeg, unsigned int* indexNeg, unsigned int* active,
                                          unsigned int J) {
#if !defined(__CUDACC__)
  if (gridDim.x == 1) {
    smoSelectInTurn<T, NU>(view, beta, index, betaNeg, indexNeg, active, J);
    return;
  }
#endif
  VEX_DYNAMIC_SHARED(SmoUpperBeta<T>, sharedUpperBeta);
  __shared__ unsigned int sidxp[WSS_THREADS_K];
  __shared__ unsigned int sidxn[WSS_THREADS_K];
  __shared__ bool flag;
  const T inf = smoInf();
  // A lane's records into shared memory; the lead lane's fold of them into
  // element slot of the output records.
  auto store = [&](unsigned int tid, const SmoUpperBeta<T>& pos, unsigned int posIndex, const SmoUpperBeta<T>& neg,
                   unsigned int negIndex) {
    sharedUpperBeta[tid] = pos;
    sidxp[tid] = posIndex;
    if (NU) {
      sharedUpperBeta[WSS_THREADS_K + tid] = neg;
      sidxn[tid] = negIndex;
    }
  };
  auto reduceInto = [&](unsigned int slot) {
    smoReduceUpper(sharedUpperBeta, sidxp);
    if (NU) smoReduceUpper(sharedUpperBeta + WSS_THREADS_K, sidxn);
    beta[slot] = sharedUpperBeta[0];
    index[slot] = sidxp[0];
    if (NU) {
      betaNeg[slot] = sharedUpperBeta[WSS_THREADS_K];
      indexNeg[slot] = sidxn[0];
    }
  };

  vex::forEachLane<WSS_THREADS_K>([&](unsigned int tid) {
    SmoUpperBeta<T> pos, neg;
    unsigned int posIndex, negIndex;
    smoScanUpper<T, NU>(view, active, J, blockIdx.x * WSS_THREADS_K + tid, gridDim.x * WSS_THREADS_K, pos, posIndex,
                        neg, negIndex);
    store(tid, pos, posIndex, neg, negIndex);
  });
  vex::laneBarrier();

  if (vex::leadLane()) {
    reduceInto(blockIdx.x);
    if (gridDim.x > 1) {
      __threadfence();
      const unsigned int ticket = atomicInc(view.tickets, gridDim.x);
      flag = (ticket == gridDim.x - 1);
    }
  }
  // A lone block's record is already the result.
  if (gridDim.x == 1) return;
  vex::laneBarrier();
  if (!flag) return;

  // Last block: fold the per-block records.
  vex::forEachLane<WSS_THREADS_K>([&](unsigned int tid) {
    SmoUpperBeta<T> pos = {-inf, inf};
    SmoUpperBeta<T> neg = pos;
    unsigned int posIndex = 0xffffffffu;
    unsigned int negIndex = 0xffffffffu;
    for (unsigned int b = tid; b < gridDim.x; b += WSS_THREADS_K) {
      const volatile T* rec = reinterpret_cast<const volatile T*>(beta + b);
      smoFoldUpper(pos, posIndex, rec[0], rec[1], ((const volatile unsigned int*)index)[b]);
      if (NU) {
        const volatile T* recNeg = reinterpret_cast<const volatile T*>(betaNeg + b);
        smoFoldUpper(neg, negIndex, recNeg[0], recNeg[1], ((const volatile unsigned int*)indexNeg)[b]);
      }
    }
    store(tid, pos, posIndex, neg, negIndex);
  });
  vex::laneBarrier();
  if (vex::leadLane()) {
    reduceInto(0);
    view.tickets[0] = 0;
  }
}

// Block reduction of the 32 lower records, by one thread after the block
// barrier, in the order of a halving tree (see smoReduceUpper).
template <typename T>
__device__ __forceinline__ void smoReduceLower(SmoLowerBeta<T>* records) {
  for (unsigned int stride = WSS_THREADS_K / 2; stride > 0; stride >>= 1) {
    for (unsigned int t = 0; t < stride; ++t) {
      if (records[t + stride].value < records[t].value) records[t] = records[t + stride];
    }
  }
}

// Clips the updated pair to the box; the branch conditions use the values
// before clipping, each test of the second group sees the first group's.
// The pair's difference (signs apart) or sum, which the step keeps, is
// taken from the multipliers before the step: formed from the moved ones,
// two values of the size of delta (about 1e11 where a curvature of 0 gives
// way to SMO_TAU), it would lose the digits of the equality constraint and
// the solve would drift off it.
template <typename T>
__device__ void smoUpdatePair(bool sameSign, T ai, T aj, T Gi, T Gj, T a, T Ci, T Cj, T& newI, T& newJ) {
  if (!sameSign) {
    const T delta = (-Gi - Gj) / a;
    const T diff = ai - aj;
    newI = ai + delta;
    newJ = aj + delta;
    if (diff > 0) {
      if (newJ < 0) {
        newJ = 0;
        newI = diff;
      }
    } else if (newI < 0) {
      newI = 0;
      newJ = -diff;
    }
    if (diff > Ci - Cj) {
      if (newI > Ci) {
        newI = Ci;
        newJ = Ci - diff;
      }
    } else if (newJ > Cj) {
      newJ = Cj;
      newI = Cj + diff;
    }
  } else {
    const T delta = (Gi - Gj) / a;
    const T sum = ai + aj;
    newI = ai - delta;
    newJ = aj + delta;
    if (sum > Cj) {
      if (newJ > Cj) {
        newJ = Cj;
        newI = sum - Cj;
      }
    } else if (newI < 0) {
      newI = 0;
      newJ = sum;
    }
    if (sum > Ci) {
      if (newI > Ci) {
        newI = Ci;
        newJ = sum - Ci;
      }
    } else if (newJ < 0) {
      newJ = 0;
      newI = sum;
    }
  }
}

#if !defined(__CUDACC__)
// The same on the host, the pair in the two lanes of a vector: each clip
// chooses lanes by masks instead of branching, as which bound a step meets
// follows no pattern a branch predictor could learn. The values are the
// branches' ones.
typedef double SmoPairLanes __attribute__((vector_size(2 * sizeof(double))));
typedef long SmoPairMask __attribute__((vector_size(2 * sizeof(long))));

// Lane `lane` of m in both lanes.
__forceinline__ SmoPairMask smoBothLanes(SmoPairMask m, long lane) {
  return __builtin_shuffle(m, SmoPairMask{lane, lane});
}

template <>
inline void smoUpdatePair<double>(bool sameSign, double ai, double aj, double Gi, double Gj, double a, double Ci,
                                  double Cj, double& newI, double& newJ) {
  const SmoPairLanes zero = SmoPairLanes{};
  const SmoPairLanes C = {Ci, Cj};
  SmoPairLanes v;
  if (!sameSign) {
    const double delta = (-Gi - Gj) / a;
    const double diff = ai - aj;
    v = SmoPairLanes{ai, aj} + delta;
    const SmoPairMask p = (zero + diff) > zero;
    const SmoPairMask under = v < zero;
    const SmoPairMask low = p ? smoBothLanes(under, 1) : smoBothLanes(under, 0);
    v = low ? (p ? SmoPairLanes{diff, 0} : SmoPairLanes{0, -diff}) : v;
    const SmoPairMask q = (zero + diff) > (zero + (Ci - Cj));
    const SmoPairMask over = v > C;
    const SmoPairMask high = q ? smoBothLanes(over, 0) : smoBothLanes(over, 1);
    v = high ? (q ? SmoPairLanes{Ci, Ci - diff} : SmoPairLanes{Cj + diff, Cj}) : v;
  } else {
    const double delta = (Gi - Gj) / a;
    const double sum = ai + aj;
    v = SmoPairLanes{ai - delta, aj + delta};
    const SmoPairMask p = (zero + sum) > (zero + Cj);
    const SmoPairMask low = p ? smoBothLanes(v > C, 1) : smoBothLanes(v < zero, 0);
    v = low ? (p ? SmoPairLanes{sum - Cj, Cj} : SmoPairLanes{0, sum}) : v;
    const SmoPairMask q = (zero + sum) > (zero + Ci);
    const SmoPairMask high = q ? smoBothLanes(v > C, 0) : smoBothLanes(v < zero, 1);
    v = high ? (q ? SmoPairLanes{Ci, sum - Ci} : SmoPairLanes{sum, 0}) : v;
  }
  newI = v[0];
  newJ = v[1];
}
#endif

// What the second-index scan needs of the selection: each class's m and
// first index with its kernel row and diagonal (one class unless NU).
template <typename T>
struct SmoPairing {
  T mPos;
  T mNeg;
  unsigned int iPos;
  unsigned int iNeg;
  T dPos;
  T dNeg;
  const T* Qi;
  const T* QiNeg;
};

template <typename T, bool NU, bool RADIAL>
__device__ __forceinline__ SmoPairing<T> smoPairing(const SmoView<T>& view, T mPos, unsigned int iPos, T mNeg,
                                                    unsigned int iNeg, const T* Qi, const T* QiNeg) {
  SmoPairing<T> pr;
  pr.mPos = mPos;
  pr.iPos = iPos;
  pr.mNeg = NU ? mNeg : mPos;
  pr.iNeg = NU ? iNeg : iPos;
  // A nu class without a first index (0xffffffff) offers no candidate: its
  // diagonal is never used and not read.
  pr.dPos = RADIAL || iPos == 0xffffffffu ? T(1) : smoDiagonal(view, iPos);
  pr.dNeg = RADIAL || pr.iNeg == 0xffffffffu ? T(1) : (NU ? smoDiagonal(view, pr.iNeg) : pr.dPos);
  pr.Qi = Qi;
  pr.QiNeg = NU ? QiNeg : Qi;
  return pr;
}

// The decrease of the objective for t as second index, negated (inf when t
// cannot pair with the first index of its class).
template <typename T, bool NU, bool RADIAL>
__device__ __forceinline__ T smoCandidate(const SmoView<T>& view, const SmoPairing<T>& pr, unsigned int t,
                                          const SmoVariable<T>& var) {
  const bool first = !NU || var.positive;
  const T b = (first ? pr.mPos : pr.mNeg) - var.v;
  if (!(b > 0)) return smoInf();
  const T k = __ldg((first ? pr.Qi : pr.QiNeg) + smoRow(view, t));
  T a = RADIAL ? 2 - 2 * k : (first ? pr.dPos : pr.dNeg) + smoDiagonal(view, t) - 2 * k;
  if (a <= 0) a = SMO_TAU;
  return -(b * b) / a;
}

// One lane's scan of the second index over the active positions first,
// first + stride, ... below J: the smallest objective (the earlier on ties).
template <typename T, bool NU, bool RADIAL>
__device__ __forceinline__ SmoLowerBeta<T> smoScanLower(const SmoView<T>& view, const SmoPairing<T>& pr,
                                                        const unsigned int* active, unsigned int J, unsigned int first,
                                                        unsigned int stride) {
  SmoLowerBeta<T> best = {smoInf(), 0xffffffffu};
  for (unsigned int p = first; p < J; p += stride) {
    const unsigned int t = __ldg(active + p);
    const SmoVariable<T> var = smoVariable<T>(view, t);
    if (!var.low) continue;
    const T objective = smoCandidate<T, NU, RADIAL>(view, pr, t, var);
    if (objective < best.value) {
      best.value = objective;
      best.index = t;
    }
  }
  return best;
}

#if !defined(__CUDACC__)
// The second index of a one-block grid in one pass, in the lanes' order of
// equal candidates (smoLaneOrder).
template <typename T, bool NU, bool RADIAL>
SmoLowerBeta<T> smoSecondInTurn(const SmoView<T>& view, const SmoPairing<T>& pr, const unsigned int* active,
                                unsigned int J) {
  SmoLowerBeta<T> best = {smoInf(), 0xffffffffu};
  unsigned int bestAt = 0;
  for (unsigned int p = 0; p < J; ++p) {
    const unsigned int t = active[p];
    const SmoVariable<T> var = smoVariable<T>(view, t);
    if (!var.low) continue;
    const T objective = smoCandidate<T, NU, RADIAL>(view, pr, t, var);
    if (objective <= best.value) {
      const bool tie = objective == best.value && best.index != 0xffffffffu;
      if (objective < best.value || (tie && smoLaneOrder(p) < smoLaneOrder(bestAt))) {
        best.value = objective;
        best.index = t;
        bestAt = p;
      }
    }
  }
  return best;
}
#endif

// The step on a pair of variables i, j: the curvature from their kernel
// value K_ij and diagonals (2 - 2 K_ij for the radial kernel), the new
// multipliers clipped to the box, their changes and what the step lowers
// the objective by.
template <typename T>
struct SmoPairStep {
  T newI;
  T newJ;
  SmoDelta<T> delta;
};

template <typename T, bool RADIAL>
__device__ __forceinline__ SmoPairStep<T> smoStepPair(bool same, T Kij, T Di, T Dj, T Ci, T Cj, T ai, T aj, T Gi,
                                                      T Gj) {
  T a = RADIAL ? 2 - 2 * Kij : Di + Dj - 2 * Kij;
  if (a <= 0) a = SMO_TAU;
  SmoPairStep<T> step;
  smoUpdatePair<T>(same, ai, aj, Gi, Gj, a, Ci, Cj, step.newI, step.newJ);
  const T di = step.newI - ai;
  const T dj = step.newJ - aj;
  // f(a + d) - f(a) = Gi di + Gj dj + (Kii di^2 + Kjj dj^2) / 2 + Qij di dj.
  const T Qij = same ? Kij : -Kij;
  step.delta.di = di;
  step.delta.dj = dj;
  step.delta.decrease = -(Gi * di + Gj * dj + T(0.5) * (Di * di * di + Dj * dj * dj) + Qij * di * dj);
  return step;
}

// The step on the pair of second index j (not 0xffffffff) and the first
// index of j's class: the new multipliers into view.alpha, their changes and
// the objective's decrease into *delta. Returns the pair's first index.
template <typename T, bool NU, bool RADIAL>
__device__ unsigned int smoApplyPair(const SmoView<T>& view, const SmoPairing<T>& pr, unsigned int j,
                                     SmoDelta<T>* delta) {
  const char2 sj = view.status[j];
  const bool firstClass = !NU || sj.y > 0;
  const unsigned int i = firstClass ? pr.iPos : pr.iNeg;
  const T* Q = firstClass ? pr.Qi : pr.QiNeg;
  const char2 si = view.status[i];
  const SmoPairStep<T> step = smoStepPair<T, RADIAL>(
      si.y == sj.y, Q[smoRow(view, j)], RADIAL ? T(1) : (firstClass ? pr.dPos : pr.dNeg),
      RADIAL ? T(1) : smoDiagonal(view, j), si.y > 0 ? view.Cp : view.Cn, sj.y > 0 ? view.Cp : view.Cn, view.alpha[i],
      view.alpha[j], view.gradient[i], view.gradient[j]);
  *delta = step.delta;
  view.alpha[i] = step.newI;
  view.alpha[j] = step.newJ;
  return i;
}

template <typename T, bool NU, bool RADIAL>
__global__ void findSmoDeltaKernel(SmoView<T> view, SmoDelta<T>* delta, SmoLowerBeta<T>* lower, SmoUpperBeta<T>* up,
                                   unsigned int* upIndex, SmoUpperBeta<T>* upNeg, unsigned int* upIndexNeg, T* Qi,
                                   T* QiNeg, unsigned int* active, unsigned int J) {
  VEX_DYNAMIC_SHARED(SmoLowerBeta<T>, sharedLowerBeta);
  __shared__ bool flag;
  const T inf = smoInf();
  const SmoPairing<T> pr = smoPairing<T, NU, RADIAL>(view, up[0].m, upIndex[0], NU ? upNeg[0].m : up[0].m,
                                                     NU ? upIndexNeg[0] : upIndex[0], Qi, QiNeg);

#if !defined(__CUDACC__)
  if (gridDim.x == 1) {
    sharedLowerBeta[0] = smoSecondInTurn<T, NU, RADIAL>(view, pr, active, J);
  } else
#endif
  {
    vex::forEachLane<WSS_THREADS_K>([&](unsigned int tid) {
      sharedLowerBeta[tid] =
          smoScanLower<T, NU, RADIAL>(view, pr, active, J, blockIdx.x * WSS_THREADS_K + tid, gridDim.x * WSS_THREADS_K);
    });
    vex::laneBarrier();

    if (vex::leadLane()) {
      smoReduceLower(sharedLowerBeta);
      lower[blockIdx.x] = sharedLowerBeta[0];
      if (gridDim.x > 1) {
        __threadfence();
        const unsigned int ticket = atomicInc(view.tickets + 1, gridDim.x);
        flag = (ticket == gridDim.x - 1);
      }
    }
    // A lone block goes straight to the pair update with its own record.
    if (gridDim.x > 1) {
      vex::laneBarrier();
      if (!flag) return;

      vex::forEachLane<WSS_THREADS_K>([&](unsigned int tid) {
        SmoLowerBeta<T> best = {inf, 0xffffffffu};
        for (unsigned int b = tid; b < gridDim.x; b += WSS_THREADS_K) {
          const volatile SmoLowerBeta<T>* rec = lower + b;
          const T value = rec->value;
          if (value < best.value) {
            best.value = value;
            best.index = rec->index;
          }
        }
        sharedLowerBeta[tid] = best;
      });
      vex::laneBarrier();
      if (!vex::leadLane()) return;
      smoReduceLower(sharedLowerBeta);
    } else if (!vex::leadLane()) {
      return;
    }
  }

  const SmoLowerBeta<T> result = sharedLowerBeta[0];
  lower[0] = result;
  // Kernel values that overflowed make every objective NaN: with no
  // candidate the pair stays as it is and the host ends the solve.
  if (result.index == 0xffffffffu) {
    delta[0] = SmoDelta<T>{0, 0, 0};
  } else {
    smoApplyPair<T, NU, RADIAL>(view, pr, result.index, delta);
  }
  view.tickets[1] = 0;
}

// The gap of a selection: the largest m - M over the classes with a pair to
// move (-inf when none has one). A class without an I_up or an I_low
// candidate is optimal as it stands. NaN when a class's m - M is not finite.
template <typename T, bool NU>
__device__ __forceinline__ T smoGap(T mPos, T MPos, unsigned int iPos, T mNeg, T MNeg, unsigned int iNeg) {
  const T inf = smoInf();
  T gap = -inf;
  for (int c = 0; c < (NU ? 2 : 1); ++c) {
    const T m = c == 0 ? mPos : mNeg;
    const T M = c == 0 ? MPos : MNeg;
    const unsigned int i = c == 0 ? iPos : iNeg;
    if (i == 0xffffffffu || m == -inf || M == inf) continue;
    const T g = m - M;
    if (!(g - g == 0)) return g - g;  // NaN: m - M is NaN or infinite
    if (g > gap) gap = g;
  }
  return gap;
}

// Whether a variable is left out of the steps after a shrinking pass, from
// whether it was before and its class's m and M: an active one when it
// cannot move up and v > m, or cannot move down and v < M; one left out
// stays out unless it could move up with v > m or down with v < M.
template <typename T>
__device__ __forceinline__ bool smoLeftOut(const SmoVariable<T>& var, bool wasOut, T m, T M) {
  return wasOut ? !((var.up && var.v > m) || (var.low && var.v < M)) : (!var.up && var.v > m) || (!var.low && var.v < M);
}

// The shrinking pass over all l variables, whose gradients are current:
// with each class's m and M over those that take part, each variable's
// shrink flag (1: left out) follows smoLeftOut; the active list receives
// those that take part, in order, and their count goes to *count. One
// block; the pass runs once per chunk of steps.
template <typename T, bool NU>
__global__ void shrinkSmoActiveKernel(SmoView<T> view, char2* status, unsigned int* active, unsigned int l,
                                      unsigned int* count) {
#if defined(__CUDACC__)
  VEX_DYNAMIC_SHARED(SmoUpperBeta<T>, sharedUpper);  // 32 records a class
  __shared__ unsigned int sidxp[WSS_THREADS_K];
  __shared__ unsigned int sidxn[WSS_THREADS_K];
  vex::forEachLane<WSS_THREADS_K>([&](unsigned int tid) {
    const T inf = smoInf();
    SmoUpperBeta<T> pos = {-inf, inf}, neg = {-inf, inf};
    for (unsigned int t = tid; t < l; t += WSS_THREADS_K) {
      if (status[t].x != 0) continue;
      const SmoVariable<T> var = smoVariable<T>(view, t);
      SmoUpperBeta<T>& held = !NU || var.positive ? pos : neg;
      if (var.up && var.v > held.m) held.m = var.v;
      if (var.low && var.v < held.M) held.M = var.v;
    }
    sharedUpper[tid] = pos;
    sharedUpper[WSS_THREADS_K + tid] = neg;
    sidxp[tid] = sidxn[tid] = 0;
  });
  vex::laneBarrier();
  if (vex::leadLane()) {
    smoReduceUpper(sharedUpper, sidxp);
    if (NU) smoReduceUpper(sharedUpper + WSS_THREADS_K, sidxn);
  }
  vex::laneBarrier();
  const SmoUpperBeta<T> pos = sharedUpper[0];
  const SmoUpperBeta<T> neg = NU ? sharedUpper[WSS_THREADS_K] : pos;
  vex::forEachLane<WSS_THREADS_K>([&](unsigned int tid) {
    for (unsigned int t = tid; t < l; t += WSS_THREADS_K) {
      const SmoVariable<T> var = smoVariable<T>(view, t);
      const bool first = !NU || var.positive;
      const bool out = smoLeftOut(var, status[t].x != 0, first ? pos.m : neg.m, first ? pos.M : neg.M);
      reinterpret_cast<signed char*>(status + t)[0] = out ? 1 : 0;
    }
  });
  vex::laneBarrier();
  if (vex::leadLane()) {
    unsigned int kept = 0;
    for (unsigned int t = 0; t < l; ++t) {
      if (status[t].x == 0) active[kept++] = t;
    }
    *count = kept;
  }
#else
  // The block's one thread: the extremes in one pass over the variables in
  // order (a maximum and a minimum do not depend on the order), then the
  // flags and the list in another.
  const T inf = smoInf();
  SmoUpperBeta<T> held[2] = {{-inf, inf}, {-inf, inf}};
  for (unsigned int t = 0; t < l; ++t) {
    if (status[t].x != 0) continue;
    const SmoVariable<T> var = smoVariable<T>(view, t);
    SmoUpperBeta<T>& h = held[!NU || var.positive ? 0 : 1];
    if (var.up && var.v > h.m) h.m = var.v;
    if (var.low && var.v < h.M) h.M = var.v;
  }
  unsigned int kept = 0;
  for (unsigned int t = 0; t < l; ++t) {
    const SmoVariable<T> var = smoVariable<T>(view, t);
    const SmoUpperBeta<T>& h = held[!NU || var.positive ? 0 : 1];
    const bool out = smoLeftOut(var, status[t].x != 0, h.m, h.M);
    reinterpret_cast<signed char*>(status + t)[0] = out ? 1 : 0;
    if (!out) active[kept++] = t;
  }
  *count = kept;
#endif
}

}  // namespace vexsvm
