// Prediction with a model whose feature count differs from the samples'
// (a model read from a file counts features up to its largest index):
// the missing features are zeros on either side.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vexsvm/rspredictor.h"
#include "test_svm_support.h"

using namespace vexsvm;

namespace {

// Decision values of a two-class model over samples of `features` columns.
std::vector<double> decisions(vexsvm::SvmContext<double>& ctx, GenericModel<double>& model, std::vector<double> samples,
                              unsigned long features) {
  const unsigned long rows = samples.size() / features;
  svmtest::Problem problem(std::move(samples), std::vector<double>(rows, 0), features, ctx);
  GenericPredictor<double> predictor(ctx, model);
  BinaryDecisionResolver<double> resolver;
  predictor.handlers.push_back(&resolver);
  HostVector<double> out(rows, vex::MEM_HOST);
  predictor.predict(out, problem.data->x());
  return std::vector<double>(out.data, out.data + rows);
}

}  // namespace

TEST(SvmPredict, ModelAndSamplesWithDifferentFeatureCounts) {
  for (bool sparse : {false, true}) {
    auto ctx = svmtest::makeContext(0, 2, 1, 0.5, sparse);
    std::vector<double> sv = {1, 0, 0.5, -1};
    svmtest::Csr svCsr(sv, 2, 2);
    std::vector<int> nSV = {1, 1};
    std::vector<double> labels = {1, 2}, rho = {0.1}, coefs = {0.7, -0.4};
    GenericModel<double> model(*ctx, sparse ? svCsr.values.data() : sv.data(), svCsr.columns.data(),
                               svCsr.rowPtr.data(), 2, 2, 2, nSV.data(), labels.data(), rho.data(), coefs.data(), 0,
                               nullptr, nullptr, make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0));
    auto expected = [&](const std::vector<double>& x) {
      double d = -rho[0];
      for (int s = 0; s < 2; ++s) {
        double dist = 0;
        for (size_t j = 0; j < x.size(); ++j) {
          const double v = j < 2 ? sv[s * 2 + j] : 0;
          dist += (x[j] - v) * (x[j] - v);
        }
        if (x.size() < 2) dist += sv[s * 2 + 1] * sv[s * 2 + 1];
        d += coefs[s] * std::exp(-0.5 * dist);
      }
      return d;
    };
    // Wider samples: their extra features meet zeros of the support vectors.
    std::vector<double> wide = {1, 0, 2, -1, 0.5, -1, 0, 0, 0, 0, 0, 3};
    std::vector<double> got = decisions(*ctx, model, wide, 4);
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(got[r], expected(std::vector<double>(wide.begin() + r * 4, wide.begin() + r * 4 + 4)), 1e-12)
          << "wide row " << r << (sparse ? " sparse" : " dense");
    }
    // Narrower samples: the model's extra feature meets a zero.
    std::vector<double> narrow = {1, 0.5, -2};
    got = decisions(*ctx, model, narrow, 1);
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(got[r], expected({narrow[r]}), 1e-12) << "narrow row " << r << (sparse ? " sparse" : " dense");
    }
  }
}
