// The parameter record of an SVM request.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "vexsvm/rscontext.h"
#include "inc/vexlas.h"
#include "inc/vexsparse.h"

using vexsvm::SvmContext;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Sets every parameter the checks read to a value they accept, so the change a case makes decides
// which message comes back.
void fill(SvmContext<double>& c) {
  c.C = 1;
  c.eps = 0.001;
  c.epsilon = 0.1;
  c.nu = 0.5;
  c.coef0 = 0;
  c.degree = 3;
  c.gamma = 0;
  c.maxIterations = 0;
  c.cacheSize = 100;
  c.sparse = false;
  c.shrinking = true;
}

// The message initialize raises, or "" when it passes.
std::string initializeMessage(int type, int kernel, bool training,
                              const std::function<void(SvmContext<double>&)>& change) {
  // A fresh context per call keeps one case's changes out of the next; configure maps the integer
  // codes to a type and kernel, and initialize then checks them against the parameters.
  SvmContext<double> c;
  fill(c);
  change(c);
  c.configure(type, kernel);
  // Only vex::AppException is turned into its message; any other exception escapes and fails the
  // test.
  try {
    c.initialize(training);
  } catch (const vex::AppException& e) {
    return e.what();
  }
  return "";
}

// Each case breaks one or two parameters; where two are bad, the expected message shows which
// check runs first.
TEST(SvmContext, InitializeChecksParametersInOrder) {
  auto none = [](SvmContext<double>&) {};
  struct Case {
    int type, kernel;
    bool training;
    std::function<void(SvmContext<double>&)> change;
    const char* message;
  } cases[] = {
      {-1, 2, false, none, "Unsupported SVM type"},
      {7, 9, true, none, "Unsupported SVM type"},
      {0, 9, true, none, "Unsupported kernel type"},
      {0, 2, false, [](SvmContext<double>& c) { c.gamma = -0.5; }, "Invalid gamma or degree parameters"},
      {0, 2, false, [](SvmContext<double>& c) { c.degree = -1; }, "Invalid gamma or degree parameters"},
      {0, 2, false, [](SvmContext<double>& c) { c.gamma = NaN; }, "Invalid gamma or degree parameters"},
      {0, 2, false, [](SvmContext<double>& c) { c.gamma = INFINITY; }, "Invalid gamma or degree parameters"},
      {0, 1, true, [](SvmContext<double>& c) { c.degree = INFINITY; }, "Invalid gamma or degree parameters"},
      {0, 2, true, [](SvmContext<double>& c) { c.epsilon = -1e-9; }, "Invalid epsilon parameter"},
      {0, 2, true,
       [](SvmContext<double>& c) {
         // A zero C and a negative epsilon report epsilon, so epsilon is checked before C.
         c.C = 0;
         c.epsilon = -1;
       },
       "Invalid epsilon parameter"},
      {0, 2, true, [](SvmContext<double>& c) { c.C = 0; }, "Invalid C or eps parameters"},
      {0, 2, true, [](SvmContext<double>& c) { c.eps = 0; }, "Invalid C or eps parameters"},
      {0, 2, true, [](SvmContext<double>& c) { c.C = NaN; }, "Invalid C or eps parameters"},
      {0, 2, true, [](SvmContext<double>& c) { c.eps = NaN; }, "Invalid C or eps parameters"},
      {0, 2, true, [](SvmContext<double>& c) { c.weights[1] = NaN; }, "Invalid C or eps parameters"},
      {0, 2, true, [](SvmContext<double>& c) { c.weights[1] = -0.5; }, "Invalid C or eps parameters"},
      {0, 2, true, [](SvmContext<double>& c) { c.weights[1] = INFINITY; }, "Invalid C or eps parameters"},
      {0, 2, true, [](SvmContext<double>& c) { c.nu = 0; }, "Invalid nu parameter"},
      {0, 2, true, [](SvmContext<double>& c) { c.nu = 1.5; }, "Invalid nu parameter"},
      {0, 2, true, [](SvmContext<double>& c) { c.nu = NaN; }, "Invalid nu parameter"},
      {0, 2, true,
       [](SvmContext<double>& c) {
         // Boundary values pass: nu of exactly 1, epsilon, gamma and degree of 0.
         c.nu = 1;
         c.epsilon = 0;
         c.gamma = 0;
         c.degree = 0;
       },
       ""},
      // Prediction does not look at the training parameters.
      {4, 3, false,
       [](SvmContext<double>& c) {
         // With training false, type 4 and kernel 3 pass despite C, eps, epsilon and nu all
         // failing their checks.
         c.C = 0;
         c.eps = 0;
         c.epsilon = -1;
         c.nu = 0;
       },
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initializeMessage(c.type, c.kernel, c.training, c.change), c.message)
        << "type " << c.type << " kernel " << c.kernel;
  }
}

TEST(SvmContext, ConfigureNamesAndInitializeCompletes) {
  SvmContext<double> c;
  fill(c);
  // An unknown type code gives SVM_TYPE_NONE with an empty name.
  c.configure(-1, 2);
  EXPECT_EQ(c.svmType, vexsvm::SVM_TYPE_NONE);
  EXPECT_EQ(c.svmTypeName, "");
  EXPECT_EQ(c.kernelName, "radial");
  // An unknown kernel code gives SVM_KERNEL_NONE, while kernelName still reads "radial" from the
  // previous call.
  c.configure(2, 9);
  EXPECT_EQ(c.svmTypeName, "smo-one-class");
  EXPECT_EQ(c.kernelType, SVM_KERNEL_NONE);
  EXPECT_EQ(c.kernelName, "radial");

  // Expected category for type codes 0 to 4: types 0 and 1 give 1, type 2 gives 3, types 3 and 4
  // give 2.
  const int categories[] = {1, 1, 3, 2, 2};
  for (int type = 0; type < 5; ++type) {
    SvmContext<double> t;
    fill(t);
    // Type 3 runs sparse and type 4 sets 5000 iterations, to see both kept through initialize.
    t.sparse = type == 3;
    t.maxIterations = type == 4 ? 5000 : 0;
    t.configure(type, 0);
    t.initialize(true);
    EXPECT_EQ(t.category, categories[type]);
    EXPECT_EQ(t.maxIterations, type == 4 ? 5000ul : 0ul);  // 0: the solver's default
    // Both contexts exist whatever the layout; activeContext picks the sparse one only when sparse
    // is set.
    ASSERT_NE(t.blasContext.get(), nullptr);
    ASSERT_NE(t.sparseContext.get(), nullptr);
    EXPECT_EQ(t.activeContext,
              t.sparse ? (vexlas::LasContext*)t.sparseContext.get() : (vexlas::LasContext*)t.blasContext.get());
    // A second initialize keeps what it made.
    vexlas::BlasContext* blas = t.blasContext.get();
    // The second initialize must leave the same BLAS context object in place.
    t.initialize(true);
    EXPECT_EQ(t.blasContext.get(), blas);
  }
  // YS_POSITIVE is (0, 1); YS_NEGATIVE has y = -1.
  EXPECT_EQ(vexsvm::YS_POSITIVE.x, 0);
  EXPECT_EQ(vexsvm::YS_POSITIVE.y, 1);
  EXPECT_EQ(vexsvm::YS_NEGATIVE.y, -1);
}

TEST(SvmContext, ClassWeightsKeepTheFirstAndRejectNaN) {
  SvmContext<double> c;
  c.addClassWeight(2, 0.5);
  // A second weight for label 2 is ignored: the first, 0.5, stays.
  c.addClassWeight(2, 3);
  EXPECT_EQ(c.weights.at(2), 0.5);
  // A NaN weight or a NaN label throws and adds no entry, leaving one weight.
  EXPECT_THROW(c.addClassWeight(1, NaN), vex::AppException);
  EXPECT_THROW(c.addClassWeight(NaN, 1), vex::AppException);
  EXPECT_EQ(c.weights.size(), 1u);
}

}  // namespace
