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

template <typename T>
__global__ void initSmoGradientKernel(SmoView<T> view, T* G, T* rows, unsigned int pitch, unsigned int first,
                                      unsigned int count, unsigned int l) {
  vex::gridStrideLanes<SMO_THREADS_K>(l, [&](unsigned int j) {
    const signed char yj = __ldg(view.status + j).y;
    const unsigned int rj = smoRow(view, j);
    T sum = 0;
    for (unsigned int r = 0; r < count; ++r) {
      const unsigned int t = first + r;
      const signed char yt = __ldg(view.status + t).y;
      const T a = __ldg(view.alpha + t);
      sum += __ldg(rows + (unsigned long)r * pitch + rj) * (yt == yj ? a : -a);
    }
    G[j] += sum;
  });
}

// G_k += Δα_i q_i + q_j Δα_j for the variables k in [first, stop), q the
// pair's kernel rows with the signs of the pair and of k; the sum is a fused
// multiply-add of Δα_i q_i onto q_j Δα_j.
template <typename T>
__device__ __forceinline__ void smoUpdateRange(const SmoView<T>& view, T* G, signed char yi, signed char yj, T di, T dj,
                                               const T* Qi, const T* Qj, unsigned int first, unsigned int stop) {
  for (unsigned int k = first; k < stop; ++k) {
    const signed char yk = __ldg(view.status + k).y;
    const unsigned int r = smoRow(view, k);
    T qi = __ldg(Qi + r);
    if (yi != yk) qi = -qi;
    T qj = __ldg(Qj + r);
    if (yj != yk) qj = -qj;
    G[k] += fma(di, qi, qj * dj);
  }
}

#if !defined(__CUDACC__)
// On the host the fused multiply-add is a library call unless the compiler
// may use the instruction: a clone for processors that have it is chosen
// once, when the program loads.
__attribute__((target_clones("fma", "default"))) void smoUpdateRun(const SmoView<double>& view, double* G,
                                                                   signed char yi, signed char yj, double di, double dj,
                                                                   const double* Qi, const double* Qj,
                                                                   unsigned int first, unsigned int stop) {
  smoUpdateRange(view, G, yi, yj, di, dj, Qi, Qj, first, stop);
}
#endif

template <typename T>
__global__ void updateSmoGradientKernel(SmoView<T> view, T* G, SmoDelta<T>* delta, unsigned int i, T* Qi,
                                        unsigned int j, T* Qj, unsigned int l) {
  const signed char yi = __ldg(view.status + i).y;
  const signed char yj = __ldg(view.status + j).y;
  const T di = delta->di;
  const T dj = delta->dj;
#if defined(__CUDACC__)
  vex::gridStride(l, [&](unsigned int k) { smoUpdateRange(view, G, yi, yj, di, dj, Qi, Qj, k, k + 1); });
#else
  // The block's one thread walks runs of consecutive variables.
  vex::forEachRun<SMO_THREADS_K>(
      l, [&](unsigned int first, unsigned int stop) { smoUpdateRun(view, G, yi, yj, di, dj, Qi, Qj, first, stop); });
#endif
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

// The selection of a one-block grid in one pass (see smoLaneOrder).
template <typename T, bool NU>
void smoSelectInTurn(const SmoView<T>& view, SmoUpperBeta<T>* beta, unsigned int* index, SmoUpperBeta<T>* betaNeg,
                     unsigned int* indexNeg, const unsigned int* active, unsigned int J) {
  const T inf = smoInf();
  SmoUpperBeta<T> held[2] = {{-inf, inf}, {-inf, inf}};
  unsigned int heldIndex[2] = {0xffffffffu, 0xffffffffu};
  unsigned int heldAt[2] = {0, 0};
  for (unsigned int p = 0; p < J; ++p) {
    const unsigned int t = active[p];
    const SmoVariable<T> var = smoVariable<T>(view, t);
    const int c = !NU || var.positive ? 0 : 1;
    if (var.up) {
      // A held record always has a candidate: m above -inf.
      const bool tie = var.v == held[c].m && heldIndex[c] != 0xffffffffu;
      if (var.v > held[c].m || (tie && smoLaneOrder(p) < smoLaneOrder(heldAt[c]))) {
        held[c].m = var.v;
        heldIndex[c] = t;
        heldAt[c] = p;
      }
    }
    if (var.low && var.v < held[c].M) held[c].M = var.v;
  }
  beta[0] = held[0];
  index[0] = heldIndex[0];
  if (NU) {
    betaNeg[0] = held[1];
    indexNeg[0] = heldIndex[1];
  }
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
    SmoUpperBeta<T> pos = {-inf, inf};
    SmoUpperBeta<T> neg = {-inf, inf};
    unsigned int posIndex = 0xffffffffu;
    unsigned int negIndex = 0xffffffffu;
    for (unsigned int p = blockIdx.x * WSS_THREADS_K + tid; p < J; p += gridDim.x * WSS_THREADS_K) {
      const unsigned int t = __ldg(active + p);
      const SmoVariable<T> var = smoVariable<T>(view, t);
      const bool first = !NU || var.positive;
      SmoUpperBeta<T>& held = first ? pos : neg;
      unsigned int& heldIndex = first ? posIndex : negIndex;
      if (var.up && var.v > held.m) {
        held.m = var.v;
        heldIndex = t;
      }
      if (var.low && var.v < held.M) held.M = var.v;
    }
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
template <typename T>
__device__ void smoUpdatePair(bool sameSign, T ai, T aj, T Gi, T Gj, T a, T Ci, T Cj, T& newI, T& newJ) {
  if (!sameSign) {
    const T delta = (-Gi - Gj) / a;
    newI = ai + delta;
    newJ = aj + delta;
    const T diff = newI - newJ;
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
    newI = ai - delta;
    newJ = aj + delta;
    const T sum = newI + newJ;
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

template <typename T, bool NU, bool RADIAL>
__global__ void findSmoDeltaKernel(SmoView<T> view, SmoDelta<T>* delta, SmoLowerBeta<T>* lower, SmoUpperBeta<T>* up,
                                   unsigned int* upIndex, SmoUpperBeta<T>* upNeg, unsigned int* upIndexNeg, T* Qi,
                                   T* QiNeg, unsigned int* active, unsigned int J) {
  VEX_DYNAMIC_SHARED(SmoLowerBeta<T>, sharedLowerBeta);
  __shared__ bool flag;
  const T inf = smoInf();

  const T mPos = up[0].m;
  const unsigned int iPos = upIndex[0];
  const T mNeg = NU ? upNeg[0].m : mPos;
  const unsigned int iNeg = NU ? upIndexNeg[0] : iPos;
  // A nu class without a first index (0xffffffff) offers no candidate: its
  // diagonal is never used and not read.
  const T dPos = RADIAL || iPos == 0xffffffffu ? T(1) : smoDiagonal(view, iPos);
  const T dNeg = RADIAL || iNeg == 0xffffffffu ? T(1) : (NU ? smoDiagonal(view, iNeg) : dPos);

  // The decrease of the objective for t as second index (inf when t cannot
  // pair with the first index of its class).
  auto candidate = [&](unsigned int t, const SmoVariable<T>& var) -> T {
    const bool first = !NU || var.positive;
    const T b = (first ? mPos : mNeg) - var.v;
    if (!(b > 0)) return inf;
    const T k = __ldg((first ? Qi : QiNeg) + smoRow(view, t));
    T a = RADIAL ? 2 - 2 * k : (first ? dPos : dNeg) + smoDiagonal(view, t) - 2 * k;
    if (a <= 0) a = SMO_TAU;
    return -(b * b) / a;
  };

#if !defined(__CUDACC__)
  if (gridDim.x == 1) {
    // One pass in the lanes' order of equal candidates (smoLaneOrder).
    SmoLowerBeta<T> best = {inf, 0xffffffffu};
    unsigned int bestAt = 0;
    for (unsigned int p = 0; p < J; ++p) {
      const unsigned int t = active[p];
      const SmoVariable<T> var = smoVariable<T>(view, t);
      if (!var.low) continue;
      const T objective = candidate(t, var);
      const bool tie = objective == best.value && best.index != 0xffffffffu;
      if (objective < best.value || (tie && smoLaneOrder(p) < smoLaneOrder(bestAt))) {
        best.value = objective;
        best.index = t;
        bestAt = p;
      }
    }
    sharedLowerBeta[0] = best;
  } else
#endif
  {
    vex::forEachLane<WSS_THREADS_K>([&](unsigned int tid) {
      SmoLowerBeta<T> best = {inf, 0xffffffffu};
      for (unsigned int p = blockIdx.x * WSS_THREADS_K + tid; p < J; p += gridDim.x * WSS_THREADS_K) {
        const unsigned int t = __ldg(active + p);
        const SmoVariable<T> var = smoVariable<T>(view, t);
        if (!var.low) continue;
        const T objective = candidate(t, var);
        if (objective < best.value) {
          best.value = objective;
          best.index = t;
        }
      }
      sharedLowerBeta[tid] = best;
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
  const unsigned int j = result.index;
  // Kernel values that overflowed make every objective NaN: with no
  // candidate the pair stays as it is and the host ends the solve.
  if (j == 0xffffffffu) {
    delta[0].di = 0;
    delta[0].dj = 0;
    view.tickets[1] = 0;
    return;
  }
  const char2 sj = view.status[j];
  const bool firstClass = !NU || sj.y > 0;
  const unsigned int i = firstClass ? iPos : iNeg;
  const T* Q = firstClass ? Qi : QiNeg;
  const char2 si = view.status[i];

  const T Kij = Q[smoRow(view, j)];
  T a = RADIAL ? 2 - 2 * Kij : (firstClass ? dPos : dNeg) + smoDiagonal(view, j) - 2 * Kij;
  if (a <= 0) a = SMO_TAU;
  const T Ci = si.y > 0 ? view.Cp : view.Cn;
  const T Cj = sj.y > 0 ? view.Cp : view.Cn;
  const T ai = view.alpha[i];
  const T aj = view.alpha[j];
  const T Gi = view.gradient[i];
  const T Gj = view.gradient[j];
  T newI, newJ;
  smoUpdatePair<T>(si.y == sj.y, ai, aj, Gi, Gj, a, Ci, Cj, newI, newJ);
  delta[0].di = newI - ai;
  delta[0].dj = newJ - aj;
  view.alpha[i] = newI;
  view.alpha[j] = newJ;
  view.tickets[1] = 0;
}

template <typename T, bool NU>
__global__ void reduceSmoWorkingSetKernel(SmoView<T> view, char2* status, T m, T mNeg, T M, T MNeg,
                                          unsigned int* active, unsigned int J) {
  vex::gridStrideLanes<SMO_THREADS_K>(J, [&](unsigned int p) {
    const unsigned int t = __ldg(active + p);
    const SmoVariable<T> var = smoVariable<T>(view, t);
    const bool first = !NU || var.positive;
    const T mm = first ? m : mNeg;
    const T MM = first ? M : MNeg;
    if ((!var.up && var.v > mm) || (!var.low && var.v < MM)) {
      reinterpret_cast<signed char*>(status + t)[0] = 1;
    }
  });
}

}  // namespace vexsvm
