// Recurrent layers over multi-frame sequences against torch: nn.RNN (tanh,
// relu) and nn.LSTM with our weights copied in (gate blocks reordered to
// torch's i, f, g, o; the recurrent bias left at 0), forward outputs and every
// gradient. The GRU resets h_(t-1) before the candidate's product and mixes
// h_t = z h~_t + (1 - z) h_(t-1), which nn.GRU does not, and torch has no
// sigmoid RNN: for those the oracle is a line-by-line transcription of the
// cell's equations in torch tensors, differentiated by torch autograd.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "dnxnet/entities/dnxlayer_rnn.h"
#include "layertest.h"
#include "netoracle.h"
#include "pyoracle.h"
#include "testbind.h"

namespace {

using namespace dnxnet;
using namespace layertest;

// One buffer of s, frame by frame, from packed host data.
void fill(const DSequence<float>& s, const std::vector<float>& v, SCType sc) {
  // Frames are packed one after another in the host vector: frame t takes elements t*units up to
  // (t+1)*units, so with 15 units frame 2 is host elements 30 to 44.
  for (unsigned t = 0; t < s.frames; ++t)
    upload(s.frameData(sc, t),
           std::vector<float>(v.begin() + (size_t)t * s.units, v.begin() + (size_t)(t + 1) * s.units));
}

// The tolerance is 1e-4 * (1 + |r|): a reference of 3 allows 4e-4, and one near 0 still allows
// 1e-4. at moves past each block, so successive calls read the oracle's output in print order. The
// ASSERT_LE stops the read when the oracle printed too few values.
void expectNear(const std::vector<float>& ours, const std::vector<double>& r, size_t& at, const std::string& what) {
  ASSERT_LE(at + ours.size(), r.size()) << what;
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_NEAR(ours[i], r[at + i], 1e-4 * (1 + std::fabs(r[at + i]))) << what << " " << i;
  at += ours.size();
}

// Torch runs a torch module with our weights copied in; Transcription runs one of the step
// functions in STEPS in a Python loop over frames.
enum class Oracle { Torch, Transcription };

// One parameterized oracle case; cell is pasted as it stands into the recurrent description, so an
// empty string gives a layer with no cell case.
struct Case {
  const char* name;
  const char* cell;   // the oneof case inside recurrent { }
  const char* torch;  // module for the torch oracle, or the transcribed cell
  Oracle oracle;
  // The number of H-row blocks in the first element's weights: 1 for rnn, 4 for lstm, 2 for gru.
  // With a transcribed cell, 2 also means a second element holding the candidate weights.
  unsigned stack;
  unsigned frames;
  bool bias;
  unsigned batch = 5;  // 128: every sequence without padding between frames
};

// Lets gtest print a failing parameter by its name rather than as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The transcriptions: one step of each cell, s = [x_t; h_(t-1)] as rows of a batch.
const char* const STEPS = R"(
def blocks(M, perm):
    return torch.cat([M[p*H:(p+1)*H] for p in perm], 0)
def sigmoid_step(xt, h, W, b, c):
    return torch.sigmoid(torch.cat([xt, h], 1) @ W.t() + b), c
def gru_step(xt, h, W, b, c):
    H = h.shape[1]
    g = torch.sigmoid(torch.cat([xt, h], 1) @ W.t() + b)
    r, z = g[:, :H], g[:, H:]
    hc = torch.tanh(torch.cat([xt, r * h], 1) @ c[0].t() + c[1])
    return z * hc + (1 - z) * h, c
)";

// Builds the layer and gives every element random weights. It runs one batch of another shape,
// then the checked batch, and compares output, input gradient and each element's dW and db with
// the oracle, in that order.
void runCase(const Case& k) {
  const unsigned I = 3, H = 4, B = k.batch, T = k.frames, S = k.stack;
  DNXContext<float> ctx(7);
  std::string const text = std::string("name: 'net' recurrent { name: 'rec' hidden: 4 ") + k.cell +
                           (k.bias ? " param { biases {} }" : "") + " }";
  const auto net = parse(text);
  auto entity = DNXEntity<float>::create(ctx, net);
  auto& layer = dynamic_cast<DNXRnnLayer<float>&>(*entity);
  layer.init(DNXFeaturesParam(I, 1, 1));
  ASSERT_EQ(layer.output().length, H);
  Elements e;
  layer.traverse(e);
  // A transcribed cell with stack 2 is the GRU, which has a gate element and a candidate element;
  // every other case has one element.
  ASSERT_EQ(e.list.size(), k.oracle == Oracle::Transcription && S == 2 ? 2u : 1u);
  // The seed depends on frames and stack, so cases differ: T = 17 and S = 4 give 531.
  std::mt19937 gen(T * 31 + S);
  std::vector<std::vector<float>> weights, biases;
  for (auto* el : e.list) {
    weights.push_back(random(el->W().rows * el->W().cols, gen));
    upload(el->W().data.data, weights.back());
    // Biases are drawn even when they are not uploaded, so the random stream and the Python b
    // vector have the same shape in both variants; the oracle multiplies b by 0 in that case.
    biases.push_back(random(el->ndxr(), gen));
    if (k.bias) upload(el->bias().data, biases.back());
  }

  // A batch of another shape first: nothing of it may leak into the next one.
  DSequence<float> other(I, B + 2, T + 1);
  fill(other, random(other.units * other.frames, gen), SC_VALUE);
  const DSequence<float>& y0 = layer.forward(other);
  fill(y0, random(y0.units * y0.frames, gen), SC_GRADIENT);
  layer.backward();

  // The checked batch is B wide and T long, against the B + 2 by T + 1 batch just run, so any
  // state sized or filled by that earlier run would show up as a mismatch.
  DSequence<float> xs(I, B, T);
  xs.setAllZero(SC_VALUE);
  const auto x = random(I * B * T, gen), dy = random(H * B * T, gen);
  fill(xs, x, SC_VALUE);
  const DSequence<float>& y = layer.forward(xs);
  ASSERT_EQ(y.frames, T);
  ASSERT_EQ(y.features, H);
  const auto ys = used(y, SC_VALUE);
  fill(y, dy, SC_GRADIENT);
  layer.backward();

  pyoracle::Script py;
  py.add("T, B, I, H, S = " + std::to_string(T) + ", " + std::to_string(B) + ", 3, 4, " + std::to_string(S));
  py.add(STEPS);
  py.add("x = torch.tensor(" + py.vec(x.data(), x.size()) + ").reshape(T, B, I).requires_grad_()");
  py.add("dy = torch.tensor(" + py.vec(dy.data(), dy.size()) + ").reshape(T, B, H)");
  // The host weights are (I + H) rows by S * H columns; the transpose gives torch's (S * H, I +
  // H), e.g. 16 by 7 for the LSTM.
  py.add("W = torch.tensor(" + py.vec(weights[0].data(), weights[0].size()) + ").reshape(I + H, S * H).t()");
  py.add(std::string("b = torch.tensor(") + py.vec(biases[0].data(), biases[0].size()) + ")" + (k.bias ? "" : " * 0"));
  if (k.oracle == Oracle::Torch) {
    // Our blocks z, f, i, o are torch's g, f, i, o; the permutation is its own inverse.
    py.add(std::string("perm = ") + (S == 4 ? "[2, 1, 0, 3]" : "[0]"));
    py.add(std::string("m = ") + k.torch);
    // The copies run under no_grad so they are not recorded in the graph. bias_hh is zeroed
    // because our cell has a single bias, the one copied into bias_ih.
    py.add(
        "with torch.no_grad():\n"
        "    Wt, bt = blocks(W, perm), blocks(b, perm)\n"
        "    m.weight_ih_l0.copy_(Wt[:, :I]); m.weight_hh_l0.copy_(Wt[:, I:])\n"
        "    m.bias_ih_l0.copy_(bt); m.bias_hh_l0.zero_()");
    // The torch modules take sequence-first input by default, matching x reshaped to (T, B, I);
    // element 0 of the result is the output sequence.
    py.add("y = m(x)[0]");
    py.add("y.backward(dy)");
    py.print("y");
    py.print("x.grad");
    // The input and hidden gradients are joined back to (S * H, I + H), reordered to our blocks
    // and transposed to our layout, so they line up element for element with dW.
    py.print("blocks(torch.cat([m.weight_ih_l0.grad, m.weight_hh_l0.grad], 1), perm).t()");
    if (k.bias) py.print("blocks(m.bias_ih_l0.grad, perm)");
  } else {
    py.add("W.requires_grad_(); b.requires_grad_()");
    // c holds the GRU candidate parameters (Wc, bc) and is passed through every step; sigmoid_step
    // returns it unchanged.
    py.add("c = None");
    if (S == 2) {
      py.add("Wc = torch.tensor(" + py.vec(weights[1].data(), weights[1].size()) +
             ").reshape(I + H, H).t().requires_grad_()");
      py.add(std::string("bc = (torch.tensor(") + py.vec(biases[1].data(), biases[1].size()) + ")" +
             (k.bias ? "" : " * 0") + ").requires_grad_()");
      py.add("c = (Wc, bc)");
    }
    // The hidden state starts at zero, and each step's h is both the output for frame t and the
    // state for the next frame.
    py.add("h, ys = torch.zeros(B, H), []");
    py.add(std::string("for t in range(T):\n    h, c = ") + k.torch + "(x[t], h, W, b, c)\n    ys.append(h)");
    py.add("y = torch.stack(ys)");
    py.add("y.backward(dy)");
    py.print("y");
    py.print("x.grad");
    py.print("W.grad.t()");
    if (k.bias) py.print("b.grad");
    if (S == 2) {
      py.print("Wc.grad.t()");
      if (k.bias) py.print("bc.grad");
    }
  }
  // The reads below follow the order of the prints above. The last check makes sure every printed
  // value was compared, so a print with no matching read fails.
  const auto r = py.run();
  size_t at = 0;
  expectNear(ys, r, at, "y");
  expectNear(used(xs, SC_GRADIENT), r, at, "dx");
  for (auto* el : e.list) {
    expectNear(download(el->dW().data.data, el->W().rows * el->W().cols), r, at, "dW " + el->name);
    if (k.bias) expectNear(download(el->dbias().data, el->ndxr()), r, at, "db " + el->name);
  }
  EXPECT_EQ(at, r.size());
}

class RecurrentLayerOracle : public ::testing::TestWithParam<Case> {};

TEST_P(RecurrentLayerOracle, ForwardAndGradients) { runCase(GetParam()); }

const Case CASES[] = {
    {"TanhOneFrame", "rnn { activation { type: TANH } }", "torch.nn.RNN(I, H)", Oracle::Torch, 1, 1, true},
    {"TanhTwoFrames", "rnn { activation { type: TANH } }", "torch.nn.RNN(I, H)", Oracle::Torch, 1, 2, true},
    {"Tanh17Frames", "rnn { activation { type: TANH } }", "torch.nn.RNN(I, H)", Oracle::Torch, 1, 17, true},
    {"Relu17Frames", "rnn { activation { type: RELU } }", "torch.nn.RNN(I, H, nonlinearity='relu')", Oracle::Torch, 1,
     17, true},
    // No cell case and no biases: h_t = sigmoid(W [x_t; h_(t-1)]).
    {"DefaultSigmoidNoBias", "", "sigmoid_step", Oracle::Transcription, 1, 17, false},
    {"RnnWithoutActivationIsSigmoid", "rnn { }", "sigmoid_step", Oracle::Transcription, 1, 2, true},
    {"LstmOneFrame", "lstm { }", "torch.nn.LSTM(I, H)", Oracle::Torch, 4, 1, true},
    {"LstmTwoFrames", "lstm { }", "torch.nn.LSTM(I, H)", Oracle::Torch, 4, 2, true},
    {"Lstm17Frames", "lstm { }", "torch.nn.LSTM(I, H)", Oracle::Torch, 4, 17, true},
    {"LstmExplicitTypesNoBias",
     "lstm { f_activation { type: SIGMOID } g_activation { type: TANH } h_activation { type: TANH } }",
     "torch.nn.LSTM(I, H)", Oracle::Torch, 4, 17, false},
    {"GruOneFrame", "gru { }", "gru_step", Oracle::Transcription, 2, 1, true},
    {"GruTwoFrames", "gru { }", "gru_step", Oracle::Transcription, 2, 2, true},
    {"Gru17Frames", "gru { }", "gru_step", Oracle::Transcription, 2, 17, true},
    {"Gru17FramesNoBias", "gru { r_activation { type: SIGMOID } }", "gru_step", Oracle::Transcription, 2, 17, false},
    {"Tanh17FramesPacked", "rnn { activation { type: TANH } }", "torch.nn.RNN(I, H)", Oracle::Torch, 1, 17, true, 128},
    {"Lstm17FramesPacked", "lstm { }", "torch.nn.LSTM(I, H)", Oracle::Torch, 4, 17, true, 128},
    {"Gru17FramesPacked", "gru { }", "gru_step", Oracle::Transcription, 2, 17, true, 128},
};

// Each instance is named after Case::name, e.g.
// Cells/RecurrentLayerOracle.ForwardAndGradients/Gru17Frames.
INSTANTIATE_TEST_SUITE_P(Cells, RecurrentLayerOracle, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(RecurrentLayer, ShapesNamesAndParameterOrder) {
  DNXContext<float> ctx(1);
  const auto plain = parse("recurrent { }");
  auto layer = DNXEntity<float>::create(ctx, plain);
  layer->init(DNXFeaturesParam(2, 3, 1));
  EXPECT_EQ(layer->output().length, 1u);  // no hidden: one unit
  EXPECT_EQ(vextest::messageOf([&] { layer->adaptOutput(DNXFeaturesParam(3, 1, 1)); }),
            "only a sequential network allows output adaptation");

  const auto gru = parse("recurrent { hidden: 3 gru { } param { biases { } } }");
  auto g = DNXEntity<float>::create(ctx, gru);
  g->init(DNXFeaturesParam(5, 1, 1));
  Elements e;
  g->traverse(e);
  ASSERT_EQ(e.list.size(), 2u);
  EXPECT_EQ(e.list[0]->name, "");
  EXPECT_EQ(e.list[1]->name, "<unk>.1");
  // Hidden 3 and input 5: the gate element has 2 * 3 = 6 rows over 5 + 3 = 8 columns, and the
  // candidate element has 3 rows.
  EXPECT_EQ(e.list[0]->W().rows, 6u);
  EXPECT_EQ(e.list[0]->W().cols, 8u);
  EXPECT_EQ(e.list[1]->W().rows, 3u);
  EXPECT_EQ(e.list[1]->bias().length(), 3u);

  const auto lstm = parse("recurrent { name: 'l' hidden: 3 lstm { } }");
  auto l = DNXEntity<float>::create(ctx, lstm);
  l->init(DNXFeaturesParam(5, 1, 1));
  Elements le;
  l->traverse(le);
  ASSERT_EQ(le.list.size(), 1u);
  // Four gate blocks of 3 rows each give 12 rows. With no biases in the description, the bias is
  // empty.
  EXPECT_EQ(le.list[0]->W().rows, 12u);
  EXPECT_EQ(le.list[0]->bias().length(), 0u);
}

// Two GRU layers of different sizes, the second fed by the first: each step
// uses its own layer's sizes, and the first layer's output gradient is the
// one the second wrote.
TEST(RecurrentLayer, TwoGruLayersOfDifferentSizes) {
  const unsigned I = 3, B = 3, T = 5;
  DNXContext<float> ctx(3);
  const auto n1 = parse("recurrent { name: 'a' hidden: 4 gru { } param { biases { } } }");
  const auto n2 = parse("recurrent { name: 'b' hidden: 2 gru { } param { biases { } } }");
  auto l1 = DNXEntity<float>::create(ctx, n1);
  auto l2 = DNXEntity<float>::create(ctx, n2);
  l1->init(DNXFeaturesParam(I, 1, 1));
  // The second layer is sized from the first one's output of 4, which gives its elements 4 + 2
  // columns.
  l2->init(l1->output());
  Elements e;
  l1->traverse(e);
  l2->traverse(e);
  // Each GRU layer adds a gate element and a candidate element, in layer order.
  ASSERT_EQ(e.list.size(), 4u);
  std::mt19937 gen(11);
  pyoracle::Script py;
  py.add(STEPS);
  py.add("P = []");
  for (auto* el : e.list) {
    const auto w = random(el->W().rows * el->W().cols, gen), b = random(el->ndxr(), gen);
    upload(el->W().data.data, w);
    upload(el->bias().data, b);
    // Each element's host data is read as cols by rows and then transposed, the same layout
    // runCase uses. P keeps (W, b) pairs in element order.
    py.add("P.append((torch.tensor(" + py.vec(w.data(), w.size()) + ").reshape(" + std::to_string(el->W().cols) + ", " +
           std::to_string(el->W().rows) + ").t().requires_grad_(), torch.tensor(" + py.vec(b.data(), b.size()) +
           ").requires_grad_()))");
  }
  DSequence<float> xs(I, B, T);
  const auto x = random(I * B * T, gen), dy = random(2 * B * T, gen);
  fill(xs, x, SC_VALUE);
  // Backward runs in reverse of forward order: the second layer must write the first layer's
  // output gradient before the first layer reads it.
  const DSequence<float>& y = l2->forward(l1->forward(xs));
  const auto ys = used(y, SC_VALUE);
  fill(y, dy, SC_GRADIENT);
  l2->backward();
  l1->backward();

  py.add("x = torch.tensor(" + py.vec(x.data(), x.size()) + ").reshape(5, 3, 3).requires_grad_()");
  py.add(
      "def run(x, W, b, c, H):\n"
      "    h, ys = torch.zeros(3, H), []\n"
      "    for t in range(5):\n"
      "        h, c = gru_step(x[t], h, W, b, c)\n"
      "        ys.append(h)\n"
      "    return torch.stack(ys)");
  // P[1] and P[3] are the candidate pairs, passed as c; 4 and 2 are the two layers' hidden sizes.
  py.add("y = run(run(x, P[0][0], P[0][1], P[1], 4), P[2][0], P[2][1], P[3], 2)");
  py.add("y.backward(torch.tensor(" + py.vec(dy.data(), dy.size()) + ").reshape(5, 3, 2))");
  py.print("y");
  py.print("x.grad");
  py.add("for W, b in P:\n    emit(W.grad.t()); emit(b.grad)");
  const auto r = py.run();
  size_t at = 0;
  expectNear(ys, r, at, "y");
  expectNear(used(xs, SC_GRADIENT), r, at, "dx");
  for (auto* el : e.list) {
    expectNear(download(el->dW().data.data, el->W().rows * el->W().cols), r, at, "dW " + el->name);
    expectNear(download(el->dbias().data, el->ndxr()), r, at, "db " + el->name);
  }
  EXPECT_EQ(at, r.size());
}

// A bidirectional LSTM: a concatenation of a forward path and a time-reversed
// path, each an LSTM of its own. torch runs two nn.LSTM with our weights, the
// second over the flipped sequence, and flips its output back.
TEST(RecurrentLayer, BidirectionalLstmAgainstTorch) {
  std::string const lstm = " hidden: 4 lstm { } param { biases { } } } ";
  netoracle::Case t("multipath { name: 'bi' combine: CONCATENATE path { recurrent { name: 'fw'" + lstm +
                        "} path { time_reverse { target { recurrent { name: 'bw'" + lstm + "} } } }",
                    3, 5, 17);
  // The looser tolerance covers two 17-frame LSTM paths compared together.
  t.tolerance = 1e-4;
  t.run();
  ASSERT_EQ(t.features, 8u);
  ASSERT_EQ(t.params.size(), 2u);
  t.py.add("H, M = 4, []");
  t.py.add(STEPS);
  t.py.add(
      "perm = [2, 1, 0, 3]\n"
      "def lstm(W, b, x):\n"
      "    m = torch.nn.LSTM(3, 4)\n"
      "    with torch.no_grad():\n"
      "        Wt, bt = blocks(W, perm), blocks(b, perm)\n"
      "        m.weight_ih_l0.copy_(Wt[:, :3]); m.weight_hh_l0.copy_(Wt[:, 3:])\n"
      "        m.bias_ih_l0.copy_(bt); m.bias_hh_l0.zero_()\n"
      "    M.append(m)\n"
      "    return m(x)[0]");
  // The forward LSTM is called first in the torch expression, and Python evaluates left to right,
  // so M[0] belongs to W0 and M[1] to W1.
  for (unsigned k = 0; k < 2; ++k) {
    const auto* el = t.params[k];
    const std::string m = "M[" + std::to_string(k) + "]";
    t.also(download(el->dW().data.data, el->W().rows * el->W().cols),
           "blocks(torch.cat([" + m + ".weight_ih_l0.grad, " + m + ".weight_hh_l0.grad], 1), perm).t()");
    t.also(download(el->dbias().data, el->ndxr()), "blocks(" + m + ".bias_ih_l0.grad, perm)");
  }
  // The backward path sees x flipped along time, dimension 0, and its output is flipped back
  // before joining on the feature dimension.
  t.expectTorch("torch.cat([lstm(W0, b0, x), torch.flip(lstm(W1, b1, torch.flip(x, [0])), [0])], 2)");
}

// No frames: an empty output, and a backward pass that only clears gradients.
TEST(RecurrentLayer, EmptySequence) {
  DNXContext<float> ctx(1);
  for (const char* cell : {"rnn { }", "lstm { }", "gru { }"}) {
    const auto net = parse(std::string("recurrent { hidden: 3 ") + cell + " }");
    auto layer = DNXEntity<float>::create(ctx, net);
    layer->init(DNXFeaturesParam(2, 1, 1));
    Elements e;
    layer->traverse(e);
    // A batch of 4 with no frames.
    DSequence<float> xs(2, 4, 0);
    const DSequence<float>& y = layer->forward(xs);
    EXPECT_EQ(y.frames, 0u) << cell;
    layer->backward();
    // Checks the first 15 values, the size of the rnn weights: 3 rows over 2 + 3 columns. For lstm
    // and gru this is a leading part of their larger weights.
    for (float v : download(e.list[0]->dW().data.data, 3 * 5)) EXPECT_EQ(v, 0.0f) << cell;
  }
}

}  // namespace
