/*
 * Builds multicell networks from one cell description and runs their dense forms. create picks a
 * dense network or a simple chain, and every level gets a fresh entity whose named elements are
 * renamed per level. In a dense network all units hold one sharedInputs vector. During forward,
 * level k stores a view of its input at entry k-1. During backward, each unit adds gradient into
 * the entries up to its own, so the network zeroes those entries before the chain's backward runs.
 * Stacking units also share one scratch vector for gradient blocks.
 */
#include "dnxnet/entities/dnxmulticell.h"

#include <string>
#include <utility>

#include "dnxnet/elements/dnxelement.h"
#include "inc/vexdev.h"
#include "inc/vexexcept.h"

namespace dnxnet {

namespace {

constexpr uint32_t MAX_LEVELS = 256;
// A stacking level doubles the rows of the one before it.
constexpr uint32_t MAX_STACKED_LEVELS = 8;

// A description that leaves levels at 0 gets a single level.
uint32_t levelsOf(const dnxns::MulticellNetwork& msg) { return msg.levels() == 0 ? 1 : msg.levels(); }

// Level k >= 2 of a multicell names the parameter elements of its copy of
// the cell <name>@k, so that every level can be located by name; level 1
// keeps the cell's names, and unnamed layers stay unnamed.
template <typename T>
class LevelNames : public DNXVisitor<T> {
public:
  explicit LevelNames(uint32_t level) : suffix("@" + std::to_string(level)) {}
  bool visit(DNXElement<T>& e) override {
    if (!e.name.empty()) e.name += suffix;
    return true;
  }

private:
  std::string suffix;
};

template <typename T>
std::unique_ptr<DNXEntity<T>> namedLevel(std::unique_ptr<DNXEntity<T>> entity, uint32_t level) {
  if (level > 1) {
    LevelNames<T> names(level);
    entity->traverse(names);
  }
  return entity;
}

}  // namespace

template <typename T>
std::unique_ptr<DNXEntity<T>> DNXNetwork<T>::create(DNXContext<T>& ctx, const dnxns::MulticellNetwork& msg) {
  // An empty description, or one with more than MAX_LEVELS levels, is rejected before any level is
  // built. Only DENSE selects the dense form; any other residual setting gives the simple chain.
  if (!msg.has_cell()) vex::fault("the multicell network '%s' is empty", msg.name().c_str());
  if (msg.levels() > MAX_LEVELS)
    vex::fault("the multicell network '%s' exceeds maximum cell numbers", msg.name().c_str());
  if (msg.residual() == dnxns::MulticellNetwork::DENSE) return std::make_unique<DNXDenseMulticell<T>>(ctx, msg);
  return std::make_unique<DNXSimpleMulticell<T>>(ctx, msg);
}

template <typename T, typename B>
DNXResidualBlock<T, B>::DNXResidualBlock(DNXContext<T>& ctx, const dnxns::Network& cell) : B(ctx, cell.name(), 2) {
  // The identity is path 0, so the concatenating form puts x's rows first and the cell's rows
  // after them.
  this->members.push_back(DNXNetwork<T>::create(cell.name() + ".null"));
  this->members.push_back(DNXEntity<T>::create(ctx, cell));
}

template <typename T>
DNXSimpleMulticell<T>::DNXSimpleMulticell(DNXContext<T>& ctx, const dnxns::MulticellNetwork& msg)
    : DNXLinearNetwork<T>(ctx, msg.name()) {
  for (uint32_t k = 1; k <= levelsOf(msg); ++k) {
    std::unique_ptr<DNXEntity<T>> level;
    // NONE chains the bare cells. Any other residual setting wraps each level in a residual block,
    // summed for SUM and stacked otherwise.
    if (msg.residual() == dnxns::MulticellNetwork::NONE)
      level = DNXEntity<T>::create(ctx, msg.cell());
    else if (msg.combine() == dnxns::MulticellNetwork::SUM)
      level = std::make_unique<DNXResidualBlock<T, DNXMultipathCombine<T>>>(ctx, msg.cell());
    else
      level = std::make_unique<DNXResidualBlock<T, DNXMultipathConcat<T>>>(ctx, msg.cell());
    this->members.push_back(namedLevel(std::move(level), k));
  }
}

template <typename T>
DNXDenseMulticell<T>::DNXDenseMulticell(DNXContext<T>& ctx, const dnxns::MulticellNetwork& msg)
    : DNXLinearNetwork<T>(ctx, msg.name()),
      concatenating(msg.combine() != dnxns::MulticellNetwork::SUM),
      sharedInputs(levelsOf(msg)),
      scratch(levelsOf(msg)) {
  // Stacking doubles the rows at each level, so if level 1 gives L rows, level 8 gives 128 L. The
  // MAX_STACKED_LEVELS limit applies only when concatenating.
  if (concatenating && levelsOf(msg) > MAX_STACKED_LEVELS)
    vex::fault("the multicell network '%s' exceeds maximum output limit", msg.name().c_str());
  for (uint32_t k = 1; k <= levelsOf(msg); ++k) {
    // Each unit holds references to this network's sharedInputs and, when stacking, to its
    // scratch; this is how the levels see one another's inputs.
    if (concatenating)
      this->members.push_back(std::make_unique<DNXMulticellConcat<T>>(ctx, msg.cell(), sharedInputs, scratch, k));
    else
      this->members.push_back(std::make_unique<DNXMulticellCombine<T>>(ctx, msg.cell(), sharedInputs, k));
  }
}

template <typename T>
void DNXDenseMulticell<T>::init(const DNXFeaturesParam& shape) {
  DNXLinearNetwork<T>::init(shape);
  // The sum form needs no check here, because DNXMulticellCombine::init already faults when a
  // level's output length differs from its input length.
  if (!concatenating) return;
  // A stacking level's length assumes that every level's cell gives as many
  // rows as level 1's; a cell whose output follows its growing input would
  // make the declared rows disagree with the stacked ones.
  const auto& first = static_cast<const DNXMulticellUnit<T>&>(*this->members.front()).inner();
  for (const auto& unit : this->members)
    if (static_cast<const DNXMulticellUnit<T>&>(*unit).inner().output().length != first.output().length)
      vex::fault("the cells of the multicell network '%s' differ in output length", this->name().c_str());
}

template <typename T>
void DNXDenseMulticell<T>::backward() {
  // Every level adds into the inputs of the levels up to its own. Our own
  // input gradient is zeroed by the chain's backward unless other readers share it.
  for (size_t j = 1; j < sharedInputs.size(); ++j) sharedInputs[j].setAllZero(SC_GRADIENT);
  DNXLinearNetwork<T>::backward();
}

template <typename T>
DNXMulticellUnit<T>::DNXMulticellUnit(DNXContext<T>& ctx, const dnxns::Network& cell,
                                      std::vector<DSequence<T>>& sharedInputs, uint32_t level)
    : DNXNetworkDecorator<T>(cell.name() + "." + std::to_string(level),
                             namedLevel(DNXEntity<T>::create(ctx, cell), level), true),
      inputs(sharedInputs),
      level(level) {
  this->enableSharedInput();
}

template <typename T>
DNXMulticellConcat<T>::DNXMulticellConcat(DNXContext<T>& ctx, const dnxns::Network& cell,
                                          std::vector<DSequence<T>>& sharedInputs, std::vector<DSequence<T>>& scratch,
                                          uint32_t level)
    : DNXMulticellUnit<T>(ctx, cell, sharedInputs, level), scratch(scratch), parts(level + 1) {}

template <typename T>
void DNXMulticellConcat<T>::init(const DNXFeaturesParam& shape) {
  DNXNetworkDecorator<T>::init(shape);
  // Level 1 gives x_1's rows plus the cell's rows. From level 2 on, x_k already holds the rows of
  // the inputs below it plus the last cell's output, so with equal cell lengths the output is
  // twice x_k. For example, with x_1 of 10 rows and cells of 6: level 1 gives 16, level 2 gives 10
  // + 16 + 6 = 32, and level 3 gives 64.
  const uint32_t n = this->level == 1 ? shape.length + this->inner().output().length : 2 * shape.length;
  this->setOutput(DNXFeaturesParam(n, 1, 1));
}

template <typename T>
const DSequence<T>& DNXMulticellConcat<T>::forward(const DSequence<T>& x) {
  const uint32_t k = this->level;
  this->incoming().mock(x);
  // Entry k-1 is published so that the levels above can stack x_k; the entries below it were
  // filled by the lower levels' forward.
  this->inputs[k - 1].mock(x);
  const DSequence<T>& y = this->inner().forward(this->incoming());
  std::vector<const DSequence<T>*> views;
  for (uint32_t j = 0; j < k; ++j) {
    parts[j].mock(this->inputs[j]);
    views.push_back(&parts[j]);
  }
  parts[k].mock(y);
  views.push_back(&parts[k]);
  this->outgoing().alloc(this->output().length, x.batch, x.frames);
  this->outgoing().concat(views, SC_VALUE, ALL_FRAMES);
  return this->outgoing();
}

template <typename T>
void DNXMulticellConcat<T>::backward() {
  const uint32_t k = this->level;
  std::vector<const DSequence<T>*> views;
  // split writes into its views, so the blocks for x_1 ... x_k go to scratch first and are then
  // added. This keeps what other levels have added into those inputs. The cell's block lands
  // directly in y's gradient through parts[k], which still views y from forward. Entry j of
  // scratch is reused by every level above j.
  for (uint32_t j = 0; j < k; ++j) {
    const DSequence<T>& in = this->inputs[j];
    scratch[j].alloc(in.features, in.batch, in.frames, in.stride);
    parts[j].mock(scratch[j]);
    views.push_back(&parts[j]);
  }
  views.push_back(&parts[k]);
  this->outgoing().split(views, SC_GRADIENT, ALL_FRAMES);
  for (uint32_t j = 0; j < k; ++j) addGradient(this->inputs[j], scratch[j]);
  this->inner().backward();
}

// The level adds its input to its cell's output: both need one length.
template <typename T>
void DNXMulticellCombine<T>::init(const DNXFeaturesParam& shape) {
  DNXMulticellUnit<T>::init(shape);
  if (shape.length != this->output().length) vex::fault("incompatible mutilcell input '%s'", this->name().c_str());
}

template <typename T>
const DSequence<T>& DNXMulticellCombine<T>::forward(const DSequence<T>& x) {
  const uint32_t k = this->level;
  this->incoming().mock(x);
  this->inputs[k - 1].mock(x);
  const DSequence<T>& y = this->inner().forward(this->incoming());
  innerOutput.mock(y);
  DSequence<T>& out = this->outgoing();
  out.alloc(y.features, y.batch, y.frames, y.stride);
  out.copy(y, SC_VALUE);
  // Lower levels' inputs have this level's length, since each combine level keeps its length; for
  // example, level 3 outputs cell(x_3) + x_1 + x_2 + x_3.
  for (uint32_t j = 0; j < k; ++j)
    vex::vecBinaryOp<T, vex::VEC_ADD>(out.frameData(SC_VALUE), this->inputs[j].frameData(SC_VALUE), out.length());
  return out;
}

template <typename T>
void DNXMulticellCombine<T>::backward() {
  // A sum passes its gradient unchanged to every term: it is added into each x_j and copied into
  // the cell's output gradient through innerOutput, which views y.
  for (uint32_t j = 0; j < this->level; ++j) addGradient(this->inputs[j], this->outgoing());
  innerOutput.copy(this->outgoing(), SC_GRADIENT);
  this->inner().backward();
}

template std::unique_ptr<DNXEntity<float>> DNXNetwork<float>::create(DNXContext<float>&,
                                                                     const dnxns::MulticellNetwork&);
template class DNXResidualBlock<float, DNXMultipathCombine<float>>;
template class DNXResidualBlock<float, DNXMultipathConcat<float>>;
template class DNXSimpleMulticell<float>;
template class DNXDenseMulticell<float>;
template class DNXMulticellUnit<float>;
template class DNXMulticellConcat<float>;
template class DNXMulticellCombine<float>;

}  // namespace dnxnet
