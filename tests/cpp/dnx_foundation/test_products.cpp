// Column softmax and column sums, and batched matrix products over frames,
// against torch.
#include "dnxtest.h"
#include "pyoracle.h"

#include "dnxnet/common/dnxgemm.h"
#include "dnxnet/common/dnxstructs.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace dnxnet;
using dnxtest::closeness;
using dnxtest::get;
using dnxtest::imageOf;
using dnxtest::nonzeroPadding;
using dnxtest::normals;
using dnxtest::packedOf;
using dnxtest::put;

namespace {

// Python: the (frames, rows, cols) tensor of packed column-major frames.
const char* FRAMES =
    "def frames(x, r, c, f):\n"
    "    return torch.from_numpy(x.reshape(f, c, r).transpose(0, 2, 1).copy())\n"
    "def packed(t):\n    return t.transpose(1, 2).reshape(-1)\n";

}  // namespace

// Sizes chosen so most cases leave padding: units are 1000, 1665, 66 and 1500, and none of them is
// a multiple of 128.
TEST(ColumnsOracle, SoftmaxAndColumnSumsMatchTorch) {
  struct Case {
    uint32_t features, batch, frames;
  };
  const std::vector<Case> cases{{10, 100, 1}, {37, 45, 3}, {2, 33, 2}, {300, 5, 1}};
  std::mt19937 gen(3);
  pyoracle::Script py;
  py.add(FRAMES);
  std::vector<std::vector<float>> inputs;
  for (const Case& k : cases) {
    inputs.push_back(normals((size_t)k.features * k.batch * k.frames, gen, 4));
    // frames(x, r, c, f) builds a (frames, rows, cols) tensor. In it, dim=1 runs over the features
    // of one column, so the sum and the softmax are both taken per column and per frame.
    py.add("x = frames(" + py.vec(inputs.back().data(), inputs.back().size()) + ", " + std::to_string(k.features) +
           ", " + std::to_string(k.batch) + ", " + std::to_string(k.frames) + ")");
    py.print("x.sum(dim=1)");
    py.print("packed(torch.softmax(x, dim=1))");
  }
  // For each case, want holds batch * frames sums followed by units * frames softmax values; at
  // walks through them in that order.
  const std::vector<double> want = py.run();
  size_t at = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    DSequence<float> s;
    s.alloc(k.features, k.batch, k.frames);
    put(s, imageOf(s, inputs[i], 0));
    // One sum per column per frame; for example 45 * 3 = 135 sums for the second case.
    vex::DeviceVector<float> sums(k.batch * k.frames);
    s.findColumnSum(sums, SC_VALUE);
    // Makes sure want is long enough before the sums and the softmax are sliced out of it.
    ASSERT_GE(want.size(), at + sums.length() + s.units * k.frames);
    const std::vector<double> wantSums(want.begin() + at, want.begin() + at + sums.length());
    at += sums.length();
    EXPECT_LE(closeness(get(sums), wantSums, 1e-4, 1e-5), 1) << i;
    // Runs in place on the values, after the sums, so the sums above are of the raw inputs.
    s.findSoftmax();
    const std::vector<float> h = get(s);
    // The softmax must leave every padding element at 0.
    EXPECT_EQ(nonzeroPadding(s, h), 0u);
    const std::vector<double> wantSoft(want.begin() + at, want.begin() + at + s.units * k.frames);
    at += s.units * k.frames;
    EXPECT_LE(closeness(packedOf(s, h), wantSoft, 1e-7, 1e-5), 1) << i;
  }
}

TEST(GemmOracle, BatchedProductsMatchTorchBmm) {
  std::unique_ptr<vexlas::BlasContext> blas(vexlas::createBlasContext());
  BatchGemmContext<float> btg(blas.get());
  struct Case {
    bool opa, opb;
    uint32_t m, n, k, frames;
    float alpha, beta;
    bool seqLeft;
  };
  // Field order: opa, opb, m, n, k, frames, alpha, beta, seqLeft. The sequence is the left operand
  // in the last three cases and the right operand in the first three.
  const std::vector<Case> cases{{0, 0, 6, 5, 4, 1, 1, 0, false},   {1, 0, 6, 5, 4, 3, 0.5f, 2, false},
                                {0, 1, 7, 9, 3, 2, 1, 1, false},   {0, 0, 6, 5, 4, 3, 1, 0, true},
                                {1, 1, 6, 5, 4, 1, 2, 0.5f, true}, {0, 1, 3, 11, 8, 4, -1, 1, true}};
  std::mt19937 gen(5);
  pyoracle::Script py;
  py.add(FRAMES);
  for (const Case& c : cases) {
    // Stored operand shapes before the op. Example for case 2 (opa = 1, m = 6, n = 5, k = 4): A is
    // stored 4 x 6 and B 4 x 5. With seqLeft false the sequence is B (4 x 5, over 3 frames) and M
    // is A (4 x 6).
    const uint32_t ar = c.opa ? c.k : c.m, ac = c.opa ? c.m : c.k;
    const uint32_t br = c.opb ? c.n : c.k, bc = c.opb ? c.k : c.n;
    const uint32_t sr = c.seqLeft ? ar : br, scol = c.seqLeft ? ac : bc;
    const uint32_t mr = c.seqLeft ? br : ar, mc = c.seqLeft ? bc : ac;
    DSequence<float> seq, out;
    // The sequence and the output have one block per frame, while M is a single matrix applied to
    // every frame.
    seq.alloc(sr, scol, c.frames);
    out.alloc(c.m, c.n, c.frames);
    const std::vector<float> sv = normals((size_t)sr * scol * c.frames, gen);
    const std::vector<float> mv = normals((size_t)mr * mc, gen);
    const std::vector<float> cv = normals((size_t)c.m * c.n * c.frames, gen);
    put(seq, imageOf(seq, sv, 0));
    put(out, imageOf(out, cv, 42.0f));  // padding must survive the products
    vex::DeviceVector<float> md(mv.size());
    put(md, mv);
    // Column-major with leading dimension mr, which matches mv being filled densely.
    vexlas::DenseMatrix<float> M(blas.get(), md.data, mr, mc, mr);
    const auto opA = c.opa ? CUBLAS_OP_T : CUBLAS_OP_N, opB = c.opb ? CUBLAS_OP_T : CUBLAS_OP_N;
    if (c.seqLeft)
      btg.gemm(opA, opB, c.alpha, seq, M, c.beta, out, SC_VALUE);
    else
      btg.gemm(opA, opB, c.alpha, M, seq, c.beta, out, SC_VALUE);
    const std::vector<float> h = get(out);
    // An element whose offset within its frame block is at least units is padding, and must still
    // hold the 42 written before the product.
    for (size_t j = 0; j < h.size(); ++j)
      if (j % out.stride >= out.units) {
        ASSERT_EQ(h[j], 42.0f);
      }
    const std::vector<float> mine = packedOf(out, h);
    const std::string f = std::to_string(c.frames);
    const std::string S = "frames(" + py.vec(sv.data(), sv.size()) + ", " + std::to_string(sr) + ", " +
                          std::to_string(scol) + ", " + f + ")";
    // Reshaping to (mc, mr) and transposing turns the column-major values into an mr x mc tensor;
    // expand then repeats that one matrix for every frame.
    const std::string Mx = "torch.from_numpy(" + py.vec(mv.data(), mv.size()) + ".reshape(" + std::to_string(mc) +
                           ", " + std::to_string(mr) + ").T.copy()).expand(" + f + ", -1, -1)";
    std::string A = c.seqLeft ? S : Mx, B = c.seqLeft ? Mx : S;
    // Transposing the last two axes of a frame batch is the torch counterpart of CUBLAS_OP_T.
    if (c.opa) A += ".transpose(1, 2)";
    if (c.opb) B += ".transpose(1, 2)";
    py.add("C = frames(" + py.vec(cv.data(), cv.size()) + ", " + std::to_string(c.m) + ", " + std::to_string(c.n) +
           ", " + f + ")");
    // std::to_string prints six decimals, which is exact for the alphas and betas used here (-1,
    // 0, 0.5, 1, 2).
    py.print("packed(" + std::to_string(c.alpha) + " * torch.bmm(" + A + ", " + B + ") + " + std::to_string(c.beta) +
             " * C)");
    // Our result goes through the script too, so both the oracle's values and ours come back
    // through the same printing.
    py.add("mine = " + py.vec(mine.data(), mine.size()));
    py.print("mine");
  }
  const std::vector<double> r = py.run();
  // Each case printed the oracle's product, then ours.
  size_t at = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each product has m * n * frames elements, and the case used 2n results in r.
    const size_t n = (size_t)cases[i].m * cases[i].n * cases[i].frames;
    ASSERT_GE(r.size(), at + 2 * n);
    const std::vector<double> want(r.begin() + at, r.begin() + at + n);
    const std::vector<double> mine(r.begin() + at + n, r.begin() + at + 2 * n);
    EXPECT_LE(closeness(mine, want, 1e-5, 1e-5), 1) << i;
    at += 2 * n;
  }
}
