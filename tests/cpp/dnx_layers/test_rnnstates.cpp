// The recurrent cells' state operations outside the time loop: filters,
// state resets, trail states between cells, and beam broadcasts.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "dnxnet/entities/dnxlayer_rnn.h"
#include "layertest.h"
#include "testbind.h"

namespace {

using namespace dnxnet;
using namespace layertest;

// A recurrent layer run forward once over random input, so that its states hold values.
struct Layer {
  dnxns::Network desc;
  DNXContext<float> ctx{3};
  std::unique_ptr<DNXEntity<float>> layer;
  DSequence<float> x;

  // Builds a recurrent layer of the given cell kind and hidden size with biases, on two input
  // features, over a sequence of `batch` columns and `frames` frames.
  Layer(const std::string& cell, unsigned hidden, unsigned batch, unsigned frames, unsigned seed)
      : desc(parse("recurrent { hidden: " + std::to_string(hidden) + " " + cell + " param { biases { } } }")),
        x(2, batch, frames) {
    layer = DNXEntity<float>::create(ctx, desc);
    layer->init(DNXFeaturesParam(2, 1, 1));
    Elements e;
    layer->traverse(e);
    std::mt19937 gen(seed);
    // Seeds every weight element from one generator, so each seed gives the same weights and
    // inputs on every run.
    for (auto* el : e.list) upload(el->W().data.data, random(el->W().rows * el->W().cols, gen));
    // Zeroes the whole value buffer before the per-frame uploads fill each frame with random
    // inputs.
    x.setAllZero(SC_VALUE);
    for (unsigned t = 0; t < frames; ++t) upload(x.frameData(SC_VALUE, t), random(x.units, gen));
    // One forward pass fills every frame of the hidden states, and of the cell states for an LSTM.
    layer->forward(x);
    // Gradients that a value-only operation must leave alone.
    layer->outgoing().setAll(5.0f, SC_GRADIENT);
  }
  // The cast throws std::bad_cast for a layer that is not a recurrent layer.
  DNXRnnDelegate<float>& cell() { return dynamic_cast<DNXRnnLayer<float>&>(*layer).delegate(); }
  const DSequence<float>& hidden() { return layer->outgoing(); }
};

// Copies frame t of buffer `sc` to the host: `units` floats, which is features times batch.
std::vector<float> frame(const DSequence<float>& s, unsigned t, SCType sc = SC_VALUE) {
  return download(s.frameData(sc, t), s.units);
}

// Records what a cell hands over.
struct Recorder : DNXRnnFilter<float> {
  const DSequence<float>* hidden = nullptr;
  const DSequence<float>* cell = nullptr;
  unsigned calls = 0;
  // Counts calls so a test can check that the cell hands its states over exactly once.
  void init(const DSequence<float>& h) override {
    hidden = &h;
    ++calls;
  }
  // The base two-state init is still called; the test below shows it reaches the one-state init,
  // so an LSTM sets `hidden` and `calls` as well as `cell`.
  void init(const DSequence<float>& h, const DSequence<float>& c) override {
    DNXRnnFilter<float>::init(h, c);
    cell = &c;
  }
};

TEST(RecurrentStates, FilterReceivesTheStates) {
  for (const char* kind : {"rnn { }", "gru { }", "lstm { }"}) {
    SCOPED_TRACE(kind);
    Layer r(kind, 3, 4, 5, 1);
    Recorder f;
    r.cell().initFilter(f);
    ASSERT_EQ(f.calls, 1u);
    // Equal frame addresses show the filter gets the layer's own hidden sequence, not a copy.
    EXPECT_EQ(f.hidden->frameData(SC_VALUE, 2), r.hidden().frameData(SC_VALUE, 2));
    EXPECT_EQ(f.hidden->frames, 5u);
    const bool lstm = std::string(kind) == "lstm { }";
    // Only the LSTM passes a cell state; the plain and GRU cells leave `cell` null.
    ASSERT_EQ(f.cell != nullptr, lstm);
    if (lstm) {
      EXPECT_EQ(f.cell->features, 3u);
      EXPECT_EQ(f.cell->batch, 4u);
      EXPECT_EQ(f.cell->frames, 5u);
    }
  }
}

// Only frame 0 of the value buffers is zeroed; later frames and the gradient buffer (set to 5)
// keep their values.
TEST(RecurrentStates, InitStateZeroesFrameZeroOfOneBuffer) {
  Layer r("lstm { }", 3, 4, 3, 2);
  Recorder f;
  r.cell().initFilter(f);
  const auto second = frame(r.hidden(), 1), cellSecond = frame(*f.cell, 1);
  r.cell().initState(SC_VALUE);
  for (const DSequence<float>* s : {&r.hidden(), f.cell})
    for (float v : frame(*s, 0)) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(frame(r.hidden(), 1), second);
  EXPECT_EQ(frame(*f.cell, 1), cellSecond);
  for (float v : frame(r.hidden(), 0, SC_GRADIENT)) EXPECT_EQ(v, 5.0f);
}

TEST(RecurrentStates, TrailStatesBetweenCells) {
  // Units 3 x 2 = 6 into 3 x 4 = 12: the last frame twice, back to back.
  Layer a("rnn { }", 3, 2, 4, 3), b("rnn { }", 3, 4, 2, 4);
  // `a` has 3 x 2 = 6 units per frame and `b` has 3 x 4 = 12, so b's frame 0 holds a's last frame
  // twice.
  const auto last = frame(a.hidden(), 3), bSecond = frame(b.hidden(), 1);
  b.cell().readTrailState(a.cell(), SC_VALUE);
  std::vector<float> twice = last;
  twice.insert(twice.end(), last.begin(), last.end());
  EXPECT_EQ(frame(b.hidden(), 0), twice);
  EXPECT_EQ(frame(b.hidden(), 1), bSecond);
  // A source of more units than frame 0 holds: nothing fits, nothing is copied.
  const auto aFirst = frame(a.hidden(), 0);
  // `c` has 3 x 3 = 9 units per frame, more than the 6 that a's frame 0 holds.
  Layer c("rnn { }", 3, 3, 2, 5);
  a.cell().readTrailState(c.cell(), SC_VALUE);
  EXPECT_EQ(frame(a.hidden(), 0), aFirst);
  // A cell that has read no frames has no last state to give or take.
  Layer none("rnn { }", 3, 2, 0, 6);
  a.cell().readTrailState(none.cell(), SC_VALUE);
  EXPECT_EQ(frame(a.hidden(), 0), aFirst);
  a.cell().writeTrailState(none.cell(), SC_VALUE);
  none.cell().writeTrailState(a.cell(), SC_VALUE);
  EXPECT_EQ(frame(a.hidden(), 3), last);

  // Frame 0 of a into the last frame of b, on the gradient buffer alone.
  a.hidden().setAll(-2.0f, SC_GRADIENT);
  // Writes a's frame 0 (6 units of -2) into b's last frame (12 units); the other 6 keep the
  // gradient value 5.
  a.cell().writeTrailState(b.cell(), SC_GRADIENT);
  const auto written = frame(b.hidden(), 1, SC_GRADIENT);
  for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], i < 6 ? -2.0f : 5.0f) << i;
  EXPECT_EQ(frame(b.hidden(), 1), bSecond);
}

TEST(RecurrentStates, LstmTrailStatesCarryTheCellState) {
  Layer a("lstm { }", 3, 2, 4, 6), b("lstm { }", 3, 2, 3, 7), plain("rnn { }", 3, 2, 4, 8);
  Recorder fa, fb;
  a.cell().initFilter(fa);
  b.cell().initFilter(fb);
  // An LSTM-to-LSTM read copies both the hidden and the cell state of a's last frame into b's
  // frame 0.
  b.cell().readTrailState(a.cell(), SC_VALUE);
  EXPECT_EQ(frame(b.hidden(), 0), frame(a.hidden(), 3));
  EXPECT_EQ(frame(*fb.cell, 0), frame(*fa.cell, 3));
  b.cell().initState(SC_VALUE);
  // b's frame 0 was just zeroed, so writing it into a's last frame zeroes both of a's states
  // there.
  b.cell().writeTrailState(a.cell(), SC_VALUE);
  for (const DSequence<float>* s : {&a.hidden(), fa.cell})
    for (float v : frame(*s, 3)) EXPECT_EQ(v, 0.0f);
  // An LSTM trails only another LSTM; a plain cell reads an LSTM's hidden states.
  EXPECT_THROW(a.cell().readTrailState(plain.cell(), SC_VALUE), std::bad_cast);
  EXPECT_THROW(a.cell().writeTrailState(plain.cell(), SC_VALUE), std::bad_cast);
  // The reverse direction works: a plain cell takes only the LSTM's hidden state.
  plain.cell().readTrailState(a.cell(), SC_VALUE);
  EXPECT_EQ(frame(plain.hidden(), 0), frame(a.hidden(), 3));
}

TEST(RecurrentStates, BeamBroadcastReordersColumns) {
  for (const char* kind : {"gru { }", "lstm { }"}) {
    SCOPED_TRACE(kind);
    // Two hidden units over three columns: each frame holds six floats, column c at offsets c * 2
    // and c * 2 + 1.
    Layer r(kind, 2, 3, 3, 9);
    Recorder f;
    r.cell().initFilter(f);
    std::vector<const DSequence<float>*> states = {&r.hidden()};
    if (f.cell != nullptr) states.push_back(f.cell);
    std::vector<std::vector<float>> before;
    for (auto* s : states) before.push_back(frame(*s, 1));

    // Mapping each column to itself must leave frame 1 unchanged.
    vex::HVector<unsigned> identity(3, vex::MEM_HOST);
    for (unsigned c = 0; c < 3; ++c) identity.data[c] = c;
    r.cell().broadcastBeamStates(identity, 1);
    for (size_t k = 0; k < states.size(); ++k) EXPECT_EQ(frame(*states[k], 1), before[k]);

    vex::HVector<unsigned> channels(3, vex::MEM_HOST);
    // New column 0 and column 1 take old column 2, and new column 2 takes old column 0: a column
    // may be copied twice and another dropped.
    const unsigned order[3] = {2, 2, 0};
    for (unsigned c = 0; c < 3; ++c) channels.data[c] = order[c];
    const auto frame2 = frame(r.hidden(), 2);
    r.cell().broadcastBeamStates(channels, 1);
    for (size_t k = 0; k < states.size(); ++k) {
      const auto after = frame(*states[k], 1);
      for (unsigned c = 0; c < 3; ++c)
        for (unsigned row = 0; row < 2; ++row) EXPECT_EQ(after[c * 2 + row], before[k][order[c] * 2 + row]);
    }
    // Only the frame named in the call is reordered; frame 2 and the gradients (5) stay as they
    // were.
    EXPECT_EQ(frame(r.hidden(), 2), frame2);
    for (float v : frame(r.hidden(), 1, SC_GRADIENT)) EXPECT_EQ(v, 5.0f);

    // 1,025 channels are refused with this message, even for frame 0.
    vex::HVector<unsigned> tooMany(1025, 0u, vex::MEM_HOST);
    EXPECT_EQ(vextest::messageOf([&] { r.cell().broadcastBeamStates(tooMany, 0); }),
              "beam search channels exceed system limit");
  }
}

}  // namespace
