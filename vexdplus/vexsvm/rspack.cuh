// Runs of SMO steps over a small active set in one launch of one block, on
// the active variables packed as arrays of their own (SmoPacked): the scans
// read every array in order, without the active list, the status bytes or
// a test of the bounds per variable, and the kernel rows of the pair are
// read at the packed positions. On the host backend the scans run as
// vector loops. Included by rsdevice.cu only, after rssmo.cuh.
//
// The packed set keeps -y G in place of G: with y = +-1 and rounding
// symmetric about 0, G + y (di y_i K_i + dj y_j K_j) and -y times
// -y G - (di y_i K_i + dj y_j K_j) are the same number, so the update needs
// no sign per variable and gives the gradient the separate kernels give.
#pragma once

namespace vexsvm {

// x for a scalar, x in every lane for a host vector of lanes.
template <typename V>
__device__ __forceinline__ V smoSplat(double x) {
  return V{} + x;
}

// What second-index candidates promise, as smoCandidate computes it
// negated (its objective is -gain), from b = m - v (not positive: no
// candidate, gain -inf), the kernel value k with the first index, the first
// index's diagonal dI and the candidate's d.
template <typename V, bool RADIAL>
__device__ __forceinline__ V smoGainOf(V b, V k, V dI, V d) {
  V a = RADIAL ? smoSplat<V>(2) - (k + k) : (dI + d) - (k + k);
  a = a <= V{} ? smoSplat<V>(SMO_TAU) : a;
  const V gain = (b * b) / a;
  return b > V{} ? gain : smoSplat<V>(-smoInf());
}

// The same for packed positions: each of its class (NU: by its sign), with
// the class's m, first-index row kPos or kNeg and diagonal. Variables out
// of I_low have low (lowNeg) +inf, so b = -inf.
template <typename V, typename T, bool NU, bool RADIAL>
__device__ __forceinline__ V smoPackedGain(const SmoPairing<T>& pr, V v, V low, V lowNeg, V sign, V d, V kPos,
                                           V kNeg) {
  if (!NU) return smoGainOf<V, RADIAL>(pr.mPos - (v + low), kPos, smoSplat<V>(pr.dPos), d);
  const auto positive = sign > V{};
  return smoGainOf<V, RADIAL>(positive ? pr.mPos - (v + low) : pr.mNeg - (v + lowNeg), positive ? kPos : kNeg,
                              positive ? smoSplat<V>(pr.dPos) : smoSplat<V>(pr.dNeg), d);
}

// Candidate biases of position p from its multiplier a, its sign and its
// bound C.
template <typename T, bool NU>
__device__ __forceinline__ void smoPackFlagsOf(const SmoPacked<T>& pk, unsigned int p, bool positive, T a, T C) {
  const T inf = smoInf();
  const bool below = a < C, above = a > 0;
  const bool up = (positive & below) | (!positive & above);
  const bool low = (positive & above) | (!positive & below);
  const bool first = !NU || positive;
  pk.up[p] = up & first ? T(0) : -inf;
  pk.low[p] = low & first ? T(0) : inf;
  if (NU) {
    pk.upNeg[p] = up & !first ? T(0) : -inf;
    pk.lowNeg[p] = low & !first ? T(0) : inf;
  }
}

template <typename T, bool NU>
__device__ __forceinline__ void smoPackFlags(const SmoView<T>& view, const SmoPacked<T>& pk, unsigned int p) {
  const bool positive = pk.sign[p] > 0;
  smoPackFlagsOf<T, NU>(pk, p, positive, pk.alpha[p], positive ? view.Cp : view.Cn);
}

// Position p of the packed set from variable active[p] (p < J), or an
// inert padding entry: no candidate, and 0 kernel values leave its v at 0.
// all: the active list is new, so are the data rows, diagonals and rows.
template <typename T, bool NU, bool RADIAL>
__device__ __forceinline__ void smoPackAt(const SmoView<T>& view, const SmoPacked<T>& pk, const unsigned int* active,
                                          unsigned int J, bool all, unsigned int p) {
  if (p >= J) {
    const T inf = smoInf();
    pk.v[p] = 0;
    pk.alpha[p] = 0;
    pk.sign[p] = 1;
    pk.diagonal[p] = 1;
    pk.up[p] = pk.upNeg[p] = -inf;
    pk.low[p] = pk.lowNeg[p] = inf;
    return;
  }
  const unsigned int t = active[p];
  const bool positive = view.status[t].y > 0;
  const T g = view.gradient[t];
  pk.v[p] = positive ? -g : g;
  pk.alpha[p] = view.alpha[t];
  pk.sign[p] = positive ? T(1) : T(-1);
  if (all) {
    const unsigned int r = smoRow(view, t);
    pk.row[p] = r;
    pk.diagonal[p] = RADIAL ? T(1) : __ldg(view.diagonal + r);
    pk.slotOf[p] = -1;
  }
  smoPackFlags<T, NU>(view, pk, p);
}

// A packed row to fill from the cache's row of its variable.
template <typename T>
struct SmoPackFill {
  const T* source;
  unsigned int slot;
};

// What the lead lane of a run of steps decides and the other lanes read.
template <typename T>
struct SmoPackedState {
  SmoPairing<T> pr;  // first indexes as positions, their packed rows
  SmoDelta<T> delta;
  unsigned int i;  // the pair, as positions
  unsigned int j;
  const T* Qj;
  SmoPackFill<T> fills[3];
  unsigned int fillCount;
  bool go;
  SmoRun<T> report;
};

// The packed row of position q, by the lead lane: null when the cache does
// not hold the variable's row either (without packed rows, the cache's row). A row not packed yet takes a free
// slot or the least recently used one, and is filled before it is read
// (smoFillRows). A row used gets the next use of the cache's counter, in
// its packed slot and in the cache's slot when the cache holds it.
template <typename T>
__device__ __forceinline__ const T* smoPackedRow(const SmoRows<T>& rows, const SmoPacked<T>& pk, unsigned int q, unsigned long& clock,
                                 SmoPackedState<T>& st) {
  const int cached = rows.slot[pk.row[q]];
  if (pk.storage == nullptr) {
    // The positions are the data rows: the cache's rows serve as they are.
    if (cached < 0) return nullptr;
    rows.stamps[cached] = clock++;
    return rows.storage + (unsigned long)cached * rows.pitch;
  }
  int slot = pk.slotOf[q];
  if (slot < 0) {
    if (cached < 0) return nullptr;
    unsigned int s = pk.used[0];
    if (s < pk.slots) {
      pk.used[0] = s + 1;
    } else {
      s = 0;
      for (unsigned int k = 1; k < pk.slots; ++k) {
        if (pk.stamps[k] < pk.stamps[s]) s = k;
      }
      pk.slotOf[pk.owner[s]] = -1;
    }
    pk.owner[s] = q;
    pk.slotOf[q] = (int)s;
    st.fills[st.fillCount++] = SmoPackFill<T>{rows.storage + (unsigned long)cached * rows.pitch, s};
    slot = (int)s;
  }
  if (cached >= 0) rows.stamps[cached] = clock;
  pk.stamps[slot] = clock++;
  return pk.storage + (unsigned long)slot * pk.stride;
}

// The rows queued by smoPackedRow, at the packed positions (0 past J).
template <typename T>
__device__ __forceinline__ void smoFillRows(const SmoPacked<T>& pk, const SmoPackedState<T>& st, unsigned int J) {
  for (unsigned int f = 0; f < st.fillCount; ++f) {
    const T* source = st.fills[f].source;
    T* row = pk.storage + (unsigned long)st.fills[f].slot * pk.stride;
    vex::gridStrideLanes<WSS_THREADS_K>((unsigned int)pk.stride,
                                        [&](unsigned int p) { row[p] = p < J ? source[pk.row[p]] : T(0); });
  }
}

// The step on the pair of second index at position j and the first index
// of j's class: the new multipliers and their candidate biases into the
// packed set, the changes and the decrease into *delta. Returns the first
// index's position.
template <typename T, bool NU, bool RADIAL>
__device__ unsigned int smoApplyPacked(const SmoView<T>& view, const SmoPacked<T>& pk, const SmoPairing<T>& pr,
                                       unsigned int j, SmoDelta<T>* delta) {
  const bool positiveJ = pk.sign[j] > 0;
  const bool firstClass = !NU || positiveJ;
  const unsigned int i = firstClass ? pr.iPos : pr.iNeg;
  const T* Q = firstClass ? pr.Qi : pr.QiNeg;
  const T signI = pk.sign[i], signJ = pk.sign[j];
  const bool positiveI = signI > 0;
  const T Ci = positiveI ? view.Cp : view.Cn, Cj = positiveJ ? view.Cp : view.Cn;
  // G = -y v, exactly, with y = +-1.
  const SmoPairStep<T> step =
      smoStepPair<T, RADIAL>(positiveI == positiveJ, Q[j], firstClass ? pr.dPos : pr.dNeg, pk.diagonal[j], Ci, Cj,
                             pk.alpha[i], pk.alpha[j], -(signI * pk.v[i]), -(signJ * pk.v[j]));
  *delta = step.delta;
  pk.alpha[i] = step.newI;
  pk.alpha[j] = step.newJ;
  smoPackFlagsOf<T, NU>(pk, i, positiveI, step.newI, Ci);
  smoPackFlagsOf<T, NU>(pk, j, positiveJ, step.newJ, Cj);
  return i;
}

#if defined(__CUDACC__)
// One lane's scan of the selection over the packed positions first, first
// + stride, ...: as smoScanUpper, with positions for indexes.
template <typename T, bool NU>
__device__ __forceinline__ void smoPackedScanUpper(const SmoPacked<T>& pk, unsigned int J, unsigned int first,
                                                   SmoUpperBeta<T>& pos, unsigned int& posIndex, SmoUpperBeta<T>& neg,
                                                   unsigned int& negIndex) {
  const T inf = smoInf();
  pos = {-inf, inf};
  neg = {-inf, inf};
  posIndex = negIndex = 0xffffffffu;
  for (unsigned int p = first; p < J; p += WSS_THREADS_K) {
    const T v = pk.v[p];
    if (v + pk.up[p] > pos.m) {
      pos.m = v;
      posIndex = p;
    }
    const T low = v + pk.low[p];
    if (low < pos.M) pos.M = low;
    if (NU) {
      if (v + pk.upNeg[p] > neg.m) {
        neg.m = v;
        negIndex = p;
      }
      const T lowNeg = v + pk.lowNeg[p];
      if (lowNeg < neg.M) neg.M = lowNeg;
    }
  }
}

// One lane's scan of the second index over the packed positions first,
// first + stride, ...: the smallest objective (the earlier on ties).
template <typename T, bool NU, bool RADIAL>
__device__ __forceinline__ SmoLowerBeta<T> smoPackedScanLower(const SmoPacked<T>& pk, const SmoPairing<T>& pr,
                                                              unsigned int J, unsigned int first) {
  SmoLowerBeta<T> best = {smoInf(), 0xffffffffu};
  for (unsigned int p = first; p < J; p += WSS_THREADS_K) {
    const T o = -smoPackedGain<T, T, NU, RADIAL>(pr, pk.v[p], pk.low[p], NU ? pk.lowNeg[p] : T(0), pk.sign[p],
                                                 pk.diagonal[p], pr.Qi[p], pr.QiNeg[p]);
    if (o < best.value) {
      best.value = o;
      best.index = p;
    }
  }
  return best;
}
#else
// The least and the greatest of a quad's lanes, in every lane: two folds
// with the lanes swapped, halves then neighbours, which keep the values in
// vector registers (a step waits for them twice).
typedef long SmoLanes __attribute__((vector_size(4 * sizeof(long))));

__forceinline__ SmoQuad smoLeast(SmoQuad x) {
  x = x < __builtin_shuffle(x, SmoLanes{2, 3, 0, 1}) ? x : __builtin_shuffle(x, SmoLanes{2, 3, 0, 1});
  return x < __builtin_shuffle(x, SmoLanes{1, 0, 3, 2}) ? x : __builtin_shuffle(x, SmoLanes{1, 0, 3, 2});
}

__forceinline__ SmoQuad smoGreatest(SmoQuad x) {
  x = x > __builtin_shuffle(x, SmoLanes{2, 3, 0, 1}) ? x : __builtin_shuffle(x, SmoLanes{2, 3, 0, 1});
  return x > __builtin_shuffle(x, SmoLanes{1, 0, 3, 2}) ? x : __builtin_shuffle(x, SmoLanes{1, 0, 3, 2});
}

// Of the positions p below J whose value x[p] equals x, where x is the
// quad at q, the one that lanes of one block would keep (smoLaneOrder),
// if it precedes at.
__forceinline__ void smoLaneFirst(SmoQuad x, double value, unsigned int q, unsigned int J, unsigned int& at) {
  const auto equal = x == value;
  if ((equal[0] | equal[1] | equal[2] | equal[3]) == 0) return;
  for (unsigned int k = 0; k < SMO_PACK_WIDTH && q + k < J; ++k) {
    if (equal[k] && (at == 0xffffffffu || smoLaneOrder(q + k) < smoLaneOrder(at))) at = q + k;
  }
}

// The position whose v + bias equals m (the maximum over them) that lanes
// would keep; none when m is -inf, which no candidate holds.
inline unsigned int smoPackedFirst(const double* v, const double* bias, unsigned int J, double m) {
  unsigned int at = 0xffffffffu;
  if (m == -smoInf()) return at;
  for (unsigned int q = 0; q < J; q += SMO_PACK_WIDTH) smoLaneFirst(smoQuad(v + q) + smoQuad(bias + q), m, q, J, at);
  return at;
}

// The greatest of the quads met, lane by lane, with the positions where
// each lane first and last met it: the position of a greatest value that
// no other position holds is known without a second pass.
struct SmoQuadGreatest {
  SmoQuad best = smoSplat<SmoQuad>(-smoInf());
  SmoQuad first = SmoQuad{};
  SmoQuad last = SmoQuad{};

  // x: the values at the positions in `positions`.
  __forceinline__ void meet(SmoQuad x, SmoQuad positions) {
    const auto greater = x > best;
    const auto reached = x >= best;
    first = greater ? positions : first;
    last = reached ? positions : last;
    best = greater ? x : best;
  }
  // The greatest value met, and into at the position that alone holds it,
  // or 0xffffffff when several positions hold it: the lanes that hold it
  // met it at one position only when the first of their first positions is
  // the last of their last ones (lanes never share a position). The lanes
  // fold in pairs, halves then neighbours, each keeping the greater value
  // with its positions, or on a tie the first of the firsts and the last of
  // the lasts: the positions come with the value instead of after it.
  __forceinline__ double greatest(unsigned int& at) const {
    SmoQuad value = best, from = first, to = last;
    fold(value, from, to, SmoLanes{2, 3, 0, 1});
    fold(value, from, to, SmoLanes{1, 0, 3, 2});
    at = from[0] == to[0] ? (unsigned int)from[0] : 0xffffffffu;
    return value[0];
  }

private:
  // best holds no NaN (meet keeps a value only when it is greater).
  static __forceinline__ void fold(SmoQuad& value, SmoQuad& from, SmoQuad& to, SmoLanes partner) {
    const SmoQuad otherValue = __builtin_shuffle(value, partner);
    const SmoQuad otherFrom = __builtin_shuffle(from, partner);
    const SmoQuad otherTo = __builtin_shuffle(to, partner);
    const auto above = value > otherValue, below = value < otherValue;
    const SmoQuad tieFrom = from < otherFrom ? from : otherFrom;
    const SmoQuad tieTo = to > otherTo ? to : otherTo;
    from = above ? from : below ? otherFrom : tieFrom;
    to = above ? to : below ? otherTo : tieTo;
    value = above ? value : otherValue;
  }
};

// Positions 0 .. 3, a quad's positions from 0.
__forceinline__ SmoQuad smoFirstPositions() { return SmoQuad{0, 1, 2, 3}; }

// The selection over the packed set, after the update of v by the step's
// changes dI = y_i di and dJ = y_j dj along the rows Ki and Kj when UPDATE:
// each class's largest v over I_up and its position, and smallest v over
// I_low, into the records the lanes' fold would leave (position 0; the nu
// solver's negative class at WSS_THREADS_K). The extremes do not depend on
// the order they are met in; the position of the largest is the one the
// lanes would keep. A clone for processors with the fused multiply-add (see
// smoUpdateRun).
template <bool NU, bool UPDATE>
__attribute__((target_clones("fma", "default"))) void smoPackedSweep(const SmoPacked<double>& pk, unsigned int J,
                                                                     double dI, double dJ, const double* Ki,
                                                                     const double* Kj, SmoUpperBeta<double>* beta,
                                                                     unsigned int* index) {
  const double inf = smoInf();
  SmoQuadGreatest mPos, mNeg;
  SmoQuad MPos = smoSplat<SmoQuad>(inf), MNeg = MPos;
  SmoQuad positions = smoFirstPositions();
  const unsigned int stride = (unsigned int)pk.stride;
  for (unsigned int q = 0; q < stride; q += SMO_PACK_WIDTH, positions += SMO_PACK_WIDTH) {
    SmoQuad v = smoQuad(pk.v + q);
    if (UPDATE) {
      const SmoQuad k = smoQuad(Ki + q), kj = smoQuad(Kj + q) * dJ;
      const SmoQuad change = {__builtin_fma(dI, k[0], kj[0]), __builtin_fma(dI, k[1], kj[1]),
                              __builtin_fma(dI, k[2], kj[2]), __builtin_fma(dI, k[3], kj[3])};
      v -= change;
      *reinterpret_cast<SmoQuad*>(pk.v + q) = v;
    }
    const SmoQuad low = v + smoQuad(pk.low + q);
    mPos.meet(v + smoQuad(pk.up + q), positions);
    MPos = low < MPos ? low : MPos;
    if (NU) {
      const SmoQuad lowNeg = v + smoQuad(pk.lowNeg + q);
      mNeg.meet(v + smoQuad(pk.upNeg + q), positions);
      MNeg = lowNeg < MNeg ? lowNeg : MNeg;
    }
  }
  for (int c = 0; c < (NU ? 2 : 1); ++c) {
    unsigned int at;
    const double m = (c == 0 ? mPos : mNeg).greatest(at);
    if (at == 0xffffffffu) at = smoPackedFirst(pk.v, c == 0 ? pk.up : pk.upNeg, J, m);
    beta[c * WSS_THREADS_K] = {at == 0xffffffffu ? m : pk.v[at], smoLeast(c == 0 ? MPos : MNeg)[0]};
    index[c * WSS_THREADS_K] = at;
  }
}

// The second index over the packed set: the gain of every position, their
// greatest, and the position the lanes would keep among those that reach it
// (none when every gain is -inf: no candidate). Its objective is -gain.
template <bool NU, bool RADIAL>
__attribute__((target_clones("fma", "default"))) void smoPackedSecond(const SmoPacked<double>& pk,
                                                                      const SmoPairing<double>& pairing, unsigned int J,
                                                                      SmoLowerBeta<double>* result) {
  const SmoPairing<double> pr = pairing;  // kept apart from the stores below
  const double* v = pk.v;
  const double* low = pk.low;
  const double* lowNeg = pk.lowNeg;
  const double* sign = pk.sign;
  const double* diagonal = pk.diagonal;
  auto gainAt = [&](unsigned int q) {
    return smoPackedGain<SmoQuad, double, NU, RADIAL>(
        pr, smoQuad(v + q), smoQuad(low + q), NU ? smoQuad(lowNeg + q) : SmoQuad{}, smoQuad(sign + q),
        smoQuad(diagonal + q), smoQuad(pr.Qi + q), NU ? smoQuad(pr.QiNeg + q) : SmoQuad{});
  };
  SmoQuadGreatest greatest;
  SmoQuad positions = smoFirstPositions();
  const unsigned int stride = (unsigned int)pk.stride;
  for (unsigned int q = 0; q < stride; q += SMO_PACK_WIDTH, positions += SMO_PACK_WIDTH) {
    greatest.meet(gainAt(q), positions);
  }
  unsigned int at;
  const double value = greatest.greatest(at);
  if (!(value > -smoInf())) {
    at = 0xffffffffu;
  } else if (at == 0xffffffffu) {
    // Several positions reach it: their gains again, for the one the lanes
    // keep.
    for (unsigned int q = 0; q < J; q += SMO_PACK_WIDTH) smoLaneFirst(gainAt(q), value, q, J, at);
  }
  *result = {-value, at};
}
#endif

// What the lead lane decides after a selection, whose records (each class's
// m and M, 32 a class) and positions of m are in upper and upperIndex: the
// run stops at a gap that is not a number (SMO_RUN_FAILED) or meets eps, or
// at a first index whose row is neither packed nor cached (SMO_RUN_MISS, the
// variables whose rows it needs); else st.pr holds the pairing and st.go is
// set. The rows of the first indexes are asked for in the order the host
// asks for them.
template <typename T, bool NU>
__device__ __forceinline__ void smoRunChooseFirst(const SmoRows<T>& rows, const SmoPacked<T>& pk,
                                                  const SmoUpperBeta<T>* upper, const unsigned int* upperIndex,
                                                  const unsigned int* active, T eps, unsigned long& clock,
                                                  SmoPackedState<T>& st) {
  const SmoUpperBeta<T> pos = upper[0];
  const SmoUpperBeta<T> neg = NU ? upper[WSS_THREADS_K] : pos;
  const unsigned int iPos = upperIndex[0];
  const unsigned int iNeg = NU ? upperIndex[WSS_THREADS_K] : iPos;
  const T gap = smoGap<T, NU>(pos.m, pos.M, iPos, neg.m, neg.M, iNeg);
  st.report.gap = gap;
  st.go = false;
  st.fillCount = 0;
  if (gap != gap) {
    st.report.outcome = SMO_RUN_FAILED;
    return;
  }
  if (gap <= eps) {
    st.report.outcome = SMO_RUN_MET;
    return;
  }
  const T* Qp = iPos != 0xffffffffu ? smoPackedRow(rows, pk, iPos, clock, st) : nullptr;
  const T* Qn = NU && iNeg != 0xffffffffu ? smoPackedRow(rows, pk, iNeg, clock, st) : Qp;
  unsigned int missing = 0;
  if (iPos != 0xffffffffu && Qp == nullptr) st.report.missing[missing++] = active[iPos];
  if (NU && iNeg != 0xffffffffu && Qn == nullptr) st.report.missing[missing++] = active[iNeg];
  if (missing > 0) {
    st.report.outcome = SMO_RUN_MISS;
    return;
  }
  if (Qp == nullptr) Qp = Qn;
  // A nu class without a first index offers no candidate: its diagonal is
  // never used.
  st.pr.mPos = pos.m;
  st.pr.mNeg = NU ? neg.m : pos.m;
  st.pr.iPos = iPos;
  st.pr.iNeg = iNeg;
  st.pr.dPos = iPos != 0xffffffffu ? pk.diagonal[iPos] : T(1);
  st.pr.dNeg = NU ? (iNeg != 0xffffffffu ? pk.diagonal[iNeg] : T(1)) : st.pr.dPos;
  st.pr.Qi = Qp;
  st.pr.QiNeg = NU ? Qn : Qp;
  st.go = true;
}

// What the lead lane decides after the second index `lower`: the run stops
// when there is none (SMO_RUN_FAILED: every objective was not a number) or
// its row is neither packed nor cached (SMO_RUN_MISS); else st.j and st.Qj
// hold it and st.go is set.
template <typename T>
__device__ __forceinline__ void smoRunChooseSecond(const SmoRows<T>& rows, const SmoPacked<T>& pk,
                                                   const SmoLowerBeta<T>& lower, const unsigned int* active,
                                                   unsigned long& clock, SmoPackedState<T>& st) {
  const unsigned int j = lower.index;
  st.go = false;
  st.fillCount = 0;
  if (j == 0xffffffffu) {
    st.report.outcome = SMO_RUN_FAILED;
    return;
  }
  st.Qj = smoPackedRow(rows, pk, j, clock, st);
  if (st.Qj == nullptr) {
    st.report.missing[0] = active[j];
    st.report.outcome = SMO_RUN_MISS;
    return;
  }
  st.j = j;
  st.go = true;
}

// The pair's changes as v takes them (dI = y_i di, dJ = y_j dj) and the row
// of its first index.
template <typename T, bool NU>
__device__ __forceinline__ const T* smoRunChanges(const SmoPacked<T>& pk, const SmoPackedState<T>& st, T& dI, T& dJ) {
  dI = pk.sign[st.i] * st.delta.di;
  dJ = pk.sign[st.j] * st.delta.dj;
  return (!NU || pk.sign[st.j] > 0) ? st.pr.Qi : st.pr.QiNeg;
}

// The lead lane's count of a step taken: the run stops after a step that
// moved nothing (SMO_RUN_UNMOVED) or at its budget.
template <typename T>
__device__ __forceinline__ void smoRunCount(SmoPackedState<T>& st, unsigned int budget) {
  ++st.report.steps;
  st.report.decrease += st.delta.decrease;
  if (st.delta.di == 0 && st.delta.dj == 0) {
    st.report.outcome = SMO_RUN_UNMOVED;
    st.go = false;
  } else if (st.report.steps == budget) {
    st.go = false;
  }
}

#if defined(__CUDACC__)
// One step of a run on the block's lanes: the selection over the packed set
// into upper (32 records a class) and upperIndex, the second index with the
// pair's update, the update of v. Returns whether the run goes on.
template <typename T, bool NU, bool RADIAL>
__device__ bool smoPackedStep(const SmoView<T>& view, const SmoRows<T>& rows, const SmoPacked<T>& pk,
                              const unsigned int* active, unsigned int J, unsigned int budget, T eps,
                              unsigned long& clock, SmoUpperBeta<T>* upper, unsigned int* upperIndex,
                              SmoLowerBeta<T>* lower, SmoPackedState<T>& st) {
  vex::forEachLane<WSS_THREADS_K>([&](unsigned int tid) {
    smoPackedScanUpper<T, NU>(pk, J, tid, upper[tid], upperIndex[tid], upper[WSS_THREADS_K + tid],
                              upperIndex[WSS_THREADS_K + tid]);
  });
  vex::laneBarrier();
  if (vex::leadLane()) {
    smoReduceUpper(upper, upperIndex);
    if (NU) smoReduceUpper(upper + WSS_THREADS_K, upperIndex + WSS_THREADS_K);
    smoRunChooseFirst<T, NU>(rows, pk, upper, upperIndex, active, eps, clock, st);
  }
  vex::laneBarrier();
  smoFillRows(pk, st, J);
  vex::laneBarrier();
  if (!st.go) return false;

  vex::forEachLane<WSS_THREADS_K>(
      [&](unsigned int tid) { lower[tid] = smoPackedScanLower<T, NU, RADIAL>(pk, st.pr, J, tid); });
  vex::laneBarrier();
  if (vex::leadLane()) {
    smoReduceLower(lower);
    smoRunChooseSecond(rows, pk, lower[0], active, clock, st);
  }
  vex::laneBarrier();
  smoFillRows(pk, st, J);
  vex::laneBarrier();
  if (!st.go) return false;

  if (vex::leadLane()) st.i = smoApplyPacked<T, NU, RADIAL>(view, pk, st.pr, st.j, &st.delta);
  vex::laneBarrier();
  T dI, dJ;
  const T* Qi = smoRunChanges<T, NU>(pk, st, dI, dJ);
  for (unsigned int p = threadIdx.x; p < pk.stride; p += WSS_THREADS_K) pk.v[p] -= fma(dI, Qi[p], st.Qj[p] * dJ);
  vex::laneBarrier();
  if (vex::leadLane()) smoRunCount(st, budget);
  vex::laneBarrier();
  return st.go;
}
#else
// One step of a run on the host's one thread, from the selection the last
// sweep left in upper and upperIndex (at 0 and, for the nu solver's
// negative class, WSS_THREADS_K): the second index with the pair's update,
// then one sweep that updates v and makes the next selection. Returns
// whether the run goes on.
template <typename T, bool NU, bool RADIAL>
inline bool smoPackedStep(const SmoView<T>& view, const SmoRows<T>& rows, const SmoPacked<T>& pk,
                          const unsigned int* active, unsigned int J, unsigned int budget, T eps, unsigned long& clock,
                          SmoUpperBeta<T>* upper, unsigned int* upperIndex, SmoLowerBeta<T>* lower,
                          SmoPackedState<T>& st) {
  smoRunChooseFirst<T, NU>(rows, pk, upper, upperIndex, active, eps, clock, st);
  smoFillRows(pk, st, J);
  if (!st.go) return false;
  smoPackedSecond<NU, RADIAL>(pk, st.pr, J, lower);
  smoRunChooseSecond(rows, pk, lower[0], active, clock, st);
  smoFillRows(pk, st, J);
  if (!st.go) return false;
  st.i = smoApplyPacked<T, NU, RADIAL>(view, pk, st.pr, st.j, &st.delta);
  T dI, dJ;
  const T* Qi = smoRunChanges<T, NU>(pk, st, dI, dJ);
  smoPackedSweep<NU, true>(pk, J, dI, dJ, Qi, st.Qj, upper, upperIndex);
  smoRunCount(st, budget);
  return st.go;
}
#endif

// Up to budget SMO steps over the J variables of the active list in one
// launch of one block, for a small active set, on the packed set: it is
// packed from the variables at the start and written back at the end. Per
// step a selection, the second index with the pair's update and the update
// of v, with the choices (ties included) and values of the separate
// kernels' one-block launches. The run stops early, without taking the
// step, at a selection that meets eps, at a step whose kernel rows are
// neither packed nor cached (the host computes them and runs on), or at a
// gap or second index that is not finite; it stops after a step that moved
// nothing. It reports in run[0]. use (SmoPackUse): what it takes of the
// variables first; it always leaves them as the packed set ends.
template <typename T, bool NU, bool RADIAL>
__global__ void runSmoStepsKernel(SmoView<T> view, T* G, SmoRows<T> rows, SmoPacked<T> pk, SmoRun<T>* run,
                                  const unsigned int* active, unsigned int J, unsigned int budget, T eps,
                                  unsigned long clock, unsigned int use) {
#if defined(__CUDACC__)
  VEX_DYNAMIC_SHARED(SmoUpperBeta<T>, upper);             // 32 records a class
  __shared__ unsigned int upperIndex[2 * WSS_THREADS_K];  // their positions
  __shared__ SmoLowerBeta<T> lower[WSS_THREADS_K];
  __shared__ SmoPackedState<T> st;
#else
  // The block's one thread keeps its records and state at hand.
  SmoUpperBeta<T> upper[2 * WSS_THREADS_K];
  unsigned int upperIndex[2 * WSS_THREADS_K];
  SmoLowerBeta<T> lower[1];
  SmoPackedState<T> st;
#endif
  if (use != SMO_PACK_KEPT) {
    vex::gridStrideLanes<WSS_THREADS_K>((unsigned int)pk.stride, [&](unsigned int p) {
      smoPackAt<T, NU, RADIAL>(view, pk, active, J, use == SMO_PACK_ALL, p);
    });
  }
  if (vex::leadLane()) {
    st.report = SmoRun<T>{0, SMO_RUN_BUDGET, {0xffffffffu, 0xffffffffu, 0xffffffffu}, 0, 0, 0};
    st.go = budget > 0;
    if (use == SMO_PACK_ALL) pk.used[0] = 0;
  }
  vex::laneBarrier();
#if !defined(__CUDACC__)
  // The first selection; each step's sweep makes the next one.
  smoPackedSweep<NU, false>(pk, J, 0, 0, nullptr, nullptr, upper, upperIndex);
#endif
  while (st.go) {
    smoPackedStep<T, NU, RADIAL>(view, rows, pk, active, J, budget, eps, clock, upper, upperIndex, lower, st);
  }
  // The variables back from the packed set.
  vex::gridStrideLanes<WSS_THREADS_K>(J, [&](unsigned int p) {
    const unsigned int t = active[p];
    const T v = pk.v[p];
    G[t] = pk.sign[p] > 0 ? -v : v;
    view.alpha[t] = pk.alpha[p];
  });
  if (vex::leadLane()) {
    st.report.clock = clock;
    run[0] = st.report;
  }
}

}  // namespace vexsvm
