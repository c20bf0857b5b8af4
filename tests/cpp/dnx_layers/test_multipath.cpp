// Multipath networks and multicell networks (plain chains, residual blocks,
// dense levels) against torch autograd over multi-frame batches of small
// fully connected paths, the shared-input gradient (every reader adds), and
// their messages.
#include <gtest/gtest.h>

#include <string>

#include "dnxnet/entities/dnxmulticell.h"
#include "netoracle.h"
#include "testbind.h"

namespace {

using namespace dnxnet;
using netoracle::Case;
using netoracle::parse;

std::string fc(const std::string& name, unsigned out, const char* act, bool bias = true) {
  return "fully_connected { name: '" + name + "' output: " + std::to_string(out) + " activation { type: " + act +
         " } " + (bias ? "param { biases {} } " : "") + "}";
}

std::string reversed(const std::string& inner) { return "time_reverse { name: 'rev' target { " + inner + " } }"; }

// Paths: a reversed layer, a two-layer chain, a reversed layer. A reader that
// wrote the input gradient instead of adding to it would wipe the paths run
// before it, whichever order the merge runs them in.
TEST(MultipathNetwork, MergesAgainstTorch) {
  std::string const chain =
      "sequence { name: 'q' item { " + fc("q1", 5, "SIGMOID") + " } item { " + fc("q2", 3, "IDENTITY", false) + " } }";
  std::string const paths = "path { " + reversed(fc("r1", 3, "TANH")) + " } path { " + chain + " } path { " +
                            reversed(fc("r2", 3, "TANH")) + " }";
  std::string const a = "torch.tanh(lin(x, W0, b0))", b = "lin(torch.sigmoid(lin(x, W1, b1)), W2)",
                    c = "torch.tanh(lin(x, W3, b3))";
  struct {
    const char* combine;
    std::string torch;
    unsigned features;
  } const cases[] = {
      {"CONCATENATE", "torch.cat([" + a + ", " + b + ", " + c + "], 2)", 9},
      {"SUM", a + " + " + b + " + " + c, 3},
      {"PRODUCT", a + " * " + b + " * " + c, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.combine);
    Case t("multipath { name: 'm' combine: " + std::string(k.combine) + " " + paths + " }", 4, 3, 2);
    EXPECT_EQ(t.net->name(), "m");
    EXPECT_EQ(t.net->output().length, k.features);
    t.run();
    t.expectTorch(k.torch);
  }
}

TEST(MultipathNetwork, ShapesAndMessages) {
  DNXContext<float> ctx(1);
  const auto one = parse("multipath { name: 'm' path { " + fc("a", 3, "TANH") + " } }");
  EXPECT_EQ(vextest::messageOf([&] { DNXEntity<float>::create(ctx, one); }),
            "a multipath network should have more than one members");

  dnxns::Network bad =
      parse("multipath { name: 'm' path { " + fc("a", 3, "TANH") + " } path { " + fc("b", 3, "TANH") + " } }");
  bad.mutable_multipath()->set_combine(static_cast<dnxns::MultipathNetwork::CombineMethod>(7));
  EXPECT_EQ(vextest::messageOf([&] { DNXEntity<float>::create(ctx, bad); }),
            "unknown combine method 7 in the multipath network 'm'");

  // Stacked rows form a flat vector whatever the paths' shapes.
  const auto cat =
      parse("multipath { name: 'm' path { " + fc("a", 3, "TANH") + " } path { " + fc("b", 5, "TANH") + " } }");
  const auto concat = DNXEntity<float>::create(ctx, cat);
  concat->init(DNXFeaturesParam(2, 2, 1));
  const DNXFeaturesParam& s = concat->output();
  EXPECT_EQ(std::vector<unsigned>({s.x, s.y, s.channels, s.area, s.length}), std::vector<unsigned>({8, 1, 1, 8, 8}));
  EXPECT_EQ(vextest::messageOf([&] { concat->adaptOutput(DNXFeaturesParam(4, 1, 1)); }),
            "only a sequential network allows output adaptation");

  // Summing paths of different lengths fails when the network is sized,
  // before any forward pass.
  const auto sumDesc = parse("multipath { name: 's' combine: SUM path { " + fc("a", 3, "TANH") + " } path { " +
                             fc("b", 5, "TANH") + " } }");
  EXPECT_EQ(vextest::messageOf([&] { DNXEntity<float>::create(ctx, sumDesc)->init(DNXFeaturesParam(4, 1, 1)); }),
            "inconsistent multipath output");
  // Output adaptation reaches every path.
  const auto sum = DNXEntity<float>::create(ctx, parse("multipath { name: 's' combine: SUM path { " +
                                                       fc("a", 3, "TANH") + " } path { " + fc("b", 3, "TANH") + " } }"));
  sum->init(DNXFeaturesParam(4, 1, 1));
  sum->adaptOutput(DNXFeaturesParam(6, 1, 1));
  EXPECT_EQ(sum->output().length, 6u);
  const auto& paths = static_cast<DNXMultipathNetwork<float>&>(*sum).subnets();
  EXPECT_EQ(paths[0]->output().length, 6u);
  EXPECT_EQ(paths[1]->output().length, 6u);
}

std::string multicell(const char* residual, const char* combine, unsigned levels, const std::string& cell) {
  return "multicell { name: 'mc' residual: " + std::string(residual) + " combine: " + combine +
         " levels: " + std::to_string(levels) + " cell { name: 'C' " + cell + " } }";
}

TEST(MulticellNetwork, LevelsAgainstTorch) {
  struct {
    const char* what;
    std::string desc;
    unsigned features;
    std::string torch;
  } const cases[] = {
      {"plain chain", multicell("NONE", "SUM", 3, fc("f", 4, "TANH")), 4,
       "torch.tanh(lin(torch.tanh(lin(torch.tanh(lin(x, W0, b0)), W1, b1)), W2, b2))"},
      {"residual sum", multicell("SIMPLE", "SUM", 2, fc("f", 4, "TANH")), 4,
       "(lambda h: h + torch.tanh(lin(h, W1, b1)))(x + torch.tanh(lin(x, W0, b0)))"},
      {"residual concatenation", multicell("SIMPLE", "CONCATENATE", 2, fc("f", 3, "TANH")), 10,
       "(lambda h: torch.cat([h, torch.tanh(lin(h, W1, b1))], 2))(torch.cat([x, torch.tanh(lin(x, W0, b0))], 2))"},
      {"dense sum", multicell("DENSE", "SUM", 2, fc("f", 4, "TANH")), 4,
       "(lambda h: torch.tanh(lin(h, W1, b1)) + x + h)(torch.tanh(lin(x, W0, b0)) + x)"},
      // Lengths 4 + 3, then 4 + 7 + 3, then 4 + 7 + 14 + 3.
      {"dense concatenation", multicell("DENSE", "CONCATENATE", 3, fc("f", 3, "TANH")), 28,
       "(lambda h1: (lambda h2: torch.cat([x, h1, h2, torch.tanh(lin(h2, W2, b2))], 2))"
       "(torch.cat([x, h1, torch.tanh(lin(h1, W1, b1))], 2)))(torch.cat([x, torch.tanh(lin(x, W0, b0))], 2))"},
      // A residual block on a shared input, run after another reader added
      // its gradient: its identity path must add too.
      {"shared residual block",
       "multipath { name: 'm' combine: SUM path { " + fc("p", 4, "TANH") + " } path { " +
           multicell("SIMPLE", "SUM", 1, fc("f", 4, "SIGMOID")) + " } }",
       4, "torch.tanh(lin(x, W0, b0)) + x + torch.sigmoid(lin(x, W1, b1))"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Case t(k.desc, 4, 3, 2);
    EXPECT_EQ(t.net->output().length, k.features);
    t.run();
    t.expectTorch(k.torch);
  }
}

TEST(MulticellNetwork, NamesShapesAndMessages) {
  DNXContext<float> ctx(1);
  const auto message = [&](const std::string& text) {
    auto const desc = parse(text);
    return vextest::messageOf([&] { DNXEntity<float>::create(ctx, desc); });
  };
  std::string const cell = fc("f", 3, "TANH");
  EXPECT_EQ(message("multicell { name: 'mc' levels: 2 }"), "the multicell network 'mc' is empty");
  EXPECT_EQ(message(multicell("NONE", "SUM", 257, cell)), "the multicell network 'mc' exceeds maximum cell numbers");
  EXPECT_EQ(message(multicell("DENSE", "CONCATENATE", 9, cell)),
            "the multicell network 'mc' exceeds maximum output limit");
  EXPECT_EQ(message(multicell("DENSE", "CONCATENATE", 8, cell)), "<no exception>");
  EXPECT_EQ(message(multicell("DENSE", "SUM", 256, cell)), "<no exception>");

  // Level 0 is one level; dense units are named after the cell.
  const auto one = parse(multicell("DENSE", "CONCATENATE", 0, cell));
  const auto dense = DNXEntity<float>::create(ctx, one);
  const auto& units = static_cast<DNXLinearNetwork<float>&>(*dense).subnets();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]->name(), "C.1");
  dense->init(DNXFeaturesParam(10, 1, 1));
  EXPECT_EQ(dense->output().length, 13u);
  EXPECT_EQ(vextest::messageOf([&] { dense->adaptOutput(DNXFeaturesParam(3, 1, 1)); }),
            "only a sequential network allows output adaptation");

  // A cell whose output follows its growing input would not fill the rows a
  // stacking level declares.
  // (Here the cell is a residual block whose output is its input and more.)
  const auto growDesc = parse(
      multicell("DENSE", "CONCATENATE", 2,
                "multicell { name: 'in' residual: SIMPLE combine: CONCATENATE cell { name: 'B' " + cell + " } }"));
  const auto grow = DNXEntity<float>::create(ctx, growDesc);
  EXPECT_EQ(vextest::messageOf([&] { grow->init(DNXFeaturesParam(4, 1, 1)); }),
            "the cells of the multicell network 'mc' differ in output length");

  const auto blockDesc = parse(multicell("SIMPLE", "SUM", 1, cell));
  const auto simple = DNXEntity<float>::create(ctx, blockDesc);
  const auto& block =
      static_cast<DNXMultipathNetwork<float>&>(static_cast<DNXLinearNetwork<float>&>(*simple).subnet(0));
  EXPECT_EQ(block.name(), "C");
  EXPECT_EQ(block.subnet(0).name(), "C.null");
  EXPECT_EQ(block.subnet(1).name(), "f");
  // x + cell(x) needs a cell that keeps the length: refused when sized.
  EXPECT_EQ(vextest::messageOf([&] { simple->init(DNXFeaturesParam(4, 1, 1)); }), "inconsistent multipath output");

  // A summing level needs an input of its cell's length: refused when sized.
  const auto sumDesc = parse(multicell("DENSE", "SUM", 2, fc("f", 5, "TANH")));
  const auto sum = DNXEntity<float>::create(ctx, sumDesc);
  EXPECT_EQ(vextest::messageOf([&] { sum->init(DNXFeaturesParam(6, 1, 1)); }), "incompatible mutilcell input 'C.1'");
}

}  // namespace
