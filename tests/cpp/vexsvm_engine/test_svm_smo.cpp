// SMO device kernels on a prepared device state: the selection and the
// second-index kernels against plain host scans, for every grid size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "vexsvm/rscontext.h"
#include "vexsvm/rsdevice.h"
#include "vexsvm/rsvector.h"

using namespace vexsvm;

namespace {

const double INF = std::numeric_limits<double>::infinity();

template <typename T>
std::unique_ptr<vex::DeviceVector<T>> upload(const std::vector<T>& host) {
  vex::HVector<T> view(const_cast<T*>(host.data()), host.size(), vex::MEM_HOST);
  return std::make_unique<vex::DeviceVector<T>>(view);
}

template <typename T>
T download(const T* device) {
  T value;
  EXPECT_EQ(cudaMemcpy(&value, device, sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return value;
}

// l = N variables with mixed signs; a third at 0, a third at their bound,
// the rest free; every v = -y G distinct.
struct State {
  static constexpr unsigned l = 300;
  const double Cp = 1, Cn = 2;
  std::vector<double> alpha, G, diag, Qi, QiNeg;
  std::vector<char2> status;
  std::vector<unsigned> active;
  std::unique_ptr<vex::DeviceVector<double>> dAlpha, dG, dDiag, dQi, dQiNeg;
  std::unique_ptr<vex::DeviceVector<char2>> dStatus;
  std::unique_ptr<vex::DeviceVector<unsigned>> dActive, dTickets;

  State() {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (unsigned t = 0; t < l; ++t) {
      const bool positive = u(gen) < 0.5;
      const double C = positive ? Cp : Cn;
      const double r = u(gen);
      alpha.push_back(r < 0.33 ? 0 : r < 0.66 ? C : C * u(gen));
      G.push_back(4 * u(gen) - 2);
      status.push_back(positive ? YS_POSITIVE : YS_NEGATIVE);
      diag.push_back(1 + u(gen));
      Qi.push_back(u(gen));
      QiNeg.push_back(u(gen));
    }
    // Scan the variables in a shuffled order, leaving some out.
    for (unsigned t = 0; t < l; ++t) {
      if (t % 7 != 3) active.push_back(t);
    }
    std::shuffle(active.begin(), active.end(), gen);
    dAlpha = upload(alpha);
    dG = upload(G);
    dDiag = upload(diag);
    dQi = upload(Qi);
    dQiNeg = upload(QiNeg);
    dStatus = upload(status);
    dActive = upload(active);
    dTickets = upload(std::vector<unsigned>{0, 0});
  }

  SmoView<double> view() const {
    return SmoView<double>{dStatus->data, dAlpha->data, dG->data, dDiag->data, l, Cp, Cn, dTickets->data};
  }

  bool positive(unsigned t) const { return status[t].y > 0; }
  double v(unsigned t) const { return positive(t) ? -G[t] : G[t]; }
  bool up(unsigned t) const { return positive(t) ? alpha[t] < Cp : alpha[t] > 0; }
  bool low(unsigned t) const { return positive(t) ? alpha[t] > 0 : alpha[t] < Cn; }

  // Host scan of one class (or of all variables when cls is 0).
  SmoInterWx<double> select(int cls) const {
    SmoInterWx<double> wx{0xffffffffu, -INF, INF};
    for (unsigned t : active) {
      if (cls != 0 && (cls > 0) != positive(t)) continue;
      if (up(t) && v(t) > wx.m) {
        wx.m = v(t);
        wx.index = t;
      }
      if (low(t) && v(t) < wx.M) wx.M = v(t);
    }
    return wx;
  }
};

TEST(SvmSmoKernels, SelectionIsTheSameForEveryGrid) {
  State s;
  const unsigned J = s.active.size();
  const unsigned maxGrid = (J + 31) / 32;
  const SmoInterWx<double> all = s.select(0), pos = s.select(1), neg = s.select(-1);
  for (bool nu : {false, true}) {
    for (unsigned grid = 1; grid <= maxGrid; ++grid) {
      SCOPED_TRACE(testing::Message() << "nu " << nu << " grid " << grid);
      vex::DeviceVector<SmoUpperBeta<double>> beta(2 * grid);
      vex::DeviceVector<unsigned> index(2 * grid);
      device::launchSelect<double>(nu, grid, s.view(), beta.data, index.data, beta.data + grid, index.data + grid,
                                   s.dActive->data, J);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const SmoUpperBeta<double> first = download(beta.data);
      const SmoInterWx<double>& expected = nu ? pos : all;
      EXPECT_EQ(download(index.data), expected.index);
      EXPECT_EQ(first.m, expected.m);
      EXPECT_EQ(first.M, expected.M);
      if (nu) {
        const SmoUpperBeta<double> second = download(beta.data + grid);
        EXPECT_EQ(download(index.data + grid), neg.index);
        EXPECT_EQ(second.m, neg.m);
        EXPECT_EQ(second.M, neg.M);
      }
    }
  }
}

TEST(SvmSmoKernels, SecondIndexIsTheSameForEveryGrid) {
  const unsigned J = State().active.size();
  for (bool nu : {false, true}) {
    for (bool radial : {false, true}) {
      unsigned firstJ = 0;
      for (unsigned grid : {1u, 3u, 10u}) {
        SCOPED_TRACE(testing::Message() << "nu " << nu << " radial " << radial << " grid " << grid);
        State s;  // fresh alphas: the kernel updates the pair in place
        const SmoInterWx<double> all = s.select(0), pos = s.select(1), neg = s.select(-1);
        std::vector<SmoUpperBeta<double>> records{{nu ? pos.m : all.m, nu ? pos.M : all.M}, {neg.m, neg.M}};
        std::vector<unsigned> indexes{nu ? pos.index : all.index, neg.index};
        auto up = upload(records);
        auto upIndex = upload(indexes);
        vex::DeviceVector<SmoLowerBeta<double>> lower(grid);
        vex::DeviceVector<SmoDelta<double>> delta(1);
        device::launchDelta<double>(nu, radial, grid, s.view(), delta.data, lower.data, up->data, upIndex->data,
                                    up->data + 1, upIndex->data + 1, s.dQi->data, s.dQiNeg->data, s.dActive->data, J);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

        // Host scan of the second-order choice.
        double best = INF;
        unsigned j = 0xffffffffu;
        for (unsigned t : s.active) {
          if (!s.low(t)) continue;
          const bool first = !nu || s.positive(t);
          const unsigned i = first ? indexes[0] : indexes[1];
          const double b = (first ? records[0].m : records[1].m) - s.v(t);
          if (!(b > 0)) continue;
          const double k = (first ? s.Qi : s.QiNeg)[t];
          double a = radial ? 2 - 2 * k : s.diag[i] + s.diag[t] - 2 * k;
          if (a <= 0) a = 1e-12;
          if (-(b * b) / a < best) {
            best = -(b * b) / a;
            j = t;
          }
        }
        const SmoLowerBeta<double> result = download(lower.data);
        EXPECT_EQ(result.index, j);
        EXPECT_DOUBLE_EQ(result.value, best);
        if (grid == 1) firstJ = j;
        EXPECT_EQ(j, firstJ);

        // The pair moved within its box and kept its equality constraint.
        const unsigned i = (!nu || s.positive(j)) ? indexes[0] : indexes[1];
        const SmoDelta<double> d = download(delta.data);
        const double ai = download(s.dAlpha->data + i), aj = download(s.dAlpha->data + j);
        EXPECT_DOUBLE_EQ(ai - s.alpha[i], d.di);
        EXPECT_DOUBLE_EQ(aj - s.alpha[j], d.dj);
        EXPECT_GE(ai, 0);
        EXPECT_LE(ai, s.positive(i) ? s.Cp : s.Cn);
        EXPECT_GE(aj, 0);
        EXPECT_LE(aj, s.positive(j) ? s.Cp : s.Cn);
        const double yi = s.positive(i) ? 1 : -1, yj = s.positive(j) ? 1 : -1;
        EXPECT_NEAR(yi * d.di + yj * d.dj, 0, 1e-12);
        EXPECT_NE(d.di, 0);
      }
    }
  }
}

TEST(SvmSmoKernels, TiesKeepTheEarlierCandidateAndTheLowerLane) {
  State s;
  // Three equal maxima: lanes 1 and 0 of block 0 (positions 1 and 0), and
  // position 32, which lane 0 meets after position 0.
  std::vector<unsigned> active(64);
  for (unsigned p = 0; p < 64; ++p) active[p] = p;
  for (unsigned t = 0; t < 64; ++t) {
    s.G[t] = 0;
    s.alpha[t] = 0;
    s.status[t] = YS_POSITIVE;
  }
  for (unsigned t : {0u, 1u, 32u}) s.G[t] = -5;  // v = 5
  s.dG = upload(s.G);
  s.dAlpha = upload(s.alpha);
  s.dStatus = upload(s.status);
  s.dActive = upload(active);
  vex::DeviceVector<SmoUpperBeta<double>> beta(1);
  vex::DeviceVector<unsigned> index(1);
  device::launchSelect<double>(false, 1, s.view(), beta.data, index.data, beta.data, index.data, s.dActive->data, 64);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(download(index.data), 0u);
  EXPECT_EQ(download(beta.data).m, 5);
  // Every alpha at 0 and positive: no I_low candidate.
  EXPECT_EQ(download(beta.data).M, INF);
}

// A run of steps on the device chooses, among equal candidates, what the
// separate kernels' one-block launches choose: the lanes of a block keep,
// of equal values at positions 1 and 32, position 32 (lane 0 meets it
// before lane 1 folds in), and of equal gains at positions 5 and 40,
// position 40.
TEST(SvmSmoKernels, RunsOfStepsChooseAsOneBlockOnTies) {
  const unsigned n = 64;
  const double C = 10;
  std::vector<double> alpha(n, 1), G(n), diag(n, 1), K(n * n);
  std::vector<char2> status(n, YS_POSITIVE);
  std::vector<unsigned> active(n);
  for (unsigned t = 0; t < n; ++t) {
    active[t] = t;
    G[t] = -1 + 0.01 * t;  // v = -G below 1, every variable free
    for (unsigned u = 0; u < n; ++u) K[t * n + u] = t == u ? 1 : 0.25;
  }
  G[1] = G[32] = -5;  // the greatest v: the first index
  G[5] = G[40] = 4;   // the smallest v, the same kernel values: the second
  struct Device {
    std::unique_ptr<vex::DeviceVector<double>> alpha, G, diag, K;
    std::unique_ptr<vex::DeviceVector<char2>> status;
    std::unique_ptr<vex::DeviceVector<unsigned>> active, tickets;
    SmoView<double> view(double C) const {
      return SmoView<double>{status->data, alpha->data, G->data, diag->data, 64, C, C, tickets->data};
    }
  };
  auto make = [&] {
    return Device{upload(alpha),
                  upload(G),
                  upload(diag),
                  upload(K),
                  upload(status),
                  upload(active),
                  upload(std::vector<unsigned>{0, 0})};
  };
  // The separate kernels, one block each.
  Device a = make();
  vex::DeviceVector<SmoUpperBeta<double>> beta(1);
  vex::DeviceVector<unsigned> index(1);
  device::launchSelect<double>(false, 1, a.view(C), beta.data, index.data, beta.data, index.data, a.active->data, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const unsigned i = download(index.data);
  vex::DeviceVector<SmoLowerBeta<double>> lower(1);
  vex::DeviceVector<SmoDelta<double>> delta(1);
  double* Qi = a.K->data + (unsigned long)i * n;
  device::launchDelta<double>(false, false, 1, a.view(C), delta.data, lower.data, beta.data, index.data, beta.data,
                              index.data, Qi, Qi, a.active->data, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(i, 32u);
  EXPECT_EQ(download(lower.data).index, 40u);

  // One step of a run over the same variables, which are the data rows.
  Device b = make();
  auto slot = upload(std::vector<int>(active.begin(), active.end()));
  vex::DeviceVector<unsigned long> stamps(n);
  vex::DeviceVector<double> reals(8 * n);
  vex::DeviceVector<unsigned> rowOf(n + 1);
  vex::DeviceVector<int> slotOf(n);
  const SmoPacked<double> pk = smoPackedOver<double>(reals.data, rowOf.data, slotOf.data, nullptr, nullptr, n, 0);
  const SmoRows<double> rows{b.K->data, n, slot->data, stamps.data};
  vex::DeviceVector<SmoRun<double>> report(1);
  device::launchRunSteps<double>(false, false, b.view(C), b.G->data, rows, pk, report.data, b.active->data, n, 1, 1e-3,
                                 0, SMO_PACK_ALL);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(download(report.data).steps, 1u);
  for (unsigned t = 0; t < n; ++t) EXPECT_EQ(download(b.alpha->data + t), download(a.alpha->data + t)) << t;
}

// Small sets run on few blocks; a non-empty set on a launchable kernel gets
// at least one block and never more than the cap.
TEST(SvmSmoKernels, GridGrowsWithTheWorkUpToTheCap) {
  const unsigned long perBlock = 32 * device::MIN_ITEMS_PER_THREAD;
  struct Case {
    unsigned long cap, count;
    unsigned expected;
  };
  for (const Case& c :
       {Case{32, 0, 0}, Case{0, 1000, 0}, Case{32, 1, 1}, Case{32, perBlock, 1}, Case{32, perBlock + 1, 2},
        Case{32, 5 * perBlock, 5}, Case{4, 100 * perBlock, 4}, Case{32, 1ul << 40, 32}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << " count " << c.count);
    EXPECT_EQ(device::gridSize(c.cap, c.count, 32), c.expected);
  }
}

}  // namespace
