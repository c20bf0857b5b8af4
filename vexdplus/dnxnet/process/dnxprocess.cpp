/*
 * Runs a model's parameters through their life cycle and its steps. createParams walks every
 * element with a visitor to allocate (and optionally initialise) the parameters, then sets up the
 * context's optimizer. writeParams and readParams stream the header and then each element in
 * traversal order, so a file only reads back into a network whose elements come in the same order.
 * initMain sets the header's total, which a read checks and a write records, so it has to run
 * before any parameter is streamed. update can scale the learning rate down for one step when the
 * gradients are too large.
 */
#include "dnxnet/process/dnxprocess.h"

#include <cmath>
#include <sstream>

#include "dnxnet/common/dnxlaunch.h"
#include "dnxnet/components/dnxactivation.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"

#define DNX_SRC_PROCESS "vexdplus/dnxnet/process/dnxprocess.cpp"

namespace dnxnet {

// A refused header leaves the words as they were, so a later write is still valid.
void DNXStatHeaderDef::read(std::istream& is) {
  // A stream that ends early leaves the rest of w at zero, which fails the magic check rather than
  // passing as a header.
  uint32_t w[4] = {0, 0, 0, 0};
  is.read(reinterpret_cast<char*>(w), sizeof w);
  if (w[0] != DNX_PARAM_MAGIC) vex::fault("invalid binary model format");
  // total is the element count that initMain recorded, so a file written for a network of another
  // size is refused here.
  if (w[1] != total) vex::fault("incorrect binary model length");
  for (int i = 0; i < 4; ++i) words.data[i] = w[i];
}

template <typename T>
void DNXAbstractProcess<T>::createParams(bool initialize) {
  DNXParamCreator<T> creator(initialize);
  this->traverse(creator);
  dnxnet::synchronize(DNX_SRC_PROCESS, __LINE__);
  // The optimizer is set up only after every element holds its parameters.
  context->init(optimizer(), startIteration);
}

template <typename T>
void DNXAbstractProcess<T>::setPolicy(const dnxns::Policy& policy) {
  const float coeff = policy.leaky_relu_coeff();
  // A slope of 0 or below, as an unset field gives, falls back to the default: 0.2 is kept, while
  // 0 or -0.1 becomes the default.
  leakyReluCoeff = coeff > 0 ? coeff : DNXActivation<T>::defaultLeakyReluCoeff;
  // The coefficient is a class-wide setting of the activation, shared by every model, so it is put
  // in force now and again before each forward pass.
  useOwnPolicy();
  context->noise().setDropoutRate(policy.dropout_rate());
}

template <typename T>
void DNXAbstractProcess<T>::useOwnPolicy() const {
  DNXActivation<T>::setLeakyReluCoeff(leakyReluCoeff);
}

template <typename T>
void DNXAbstractProcess<T>::setLearningRate(float rate) {
  context->opt()->setLearningRate(rate);
}

template <typename T>
void DNXAbstractProcess<T>::update(DNXEntity<T>& entity) {
  DNXParamUpdate<T> updater;
  entity.traverse(updater);
}

template <typename T>
void DNXAbstractProcess<T>::findParamInfo(const std::string& name, DNXParamInfo& info) {
  if (name.empty()) vex::fault("no name is provided for finding layer parameters");
  DNXLayerParamInfo<T> finder(name, info);
  // traverse returns true only when every visit went on, which means that no element carried the
  // name.
  if (this->traverse(finder)) vex::fault("cannot find '%s' for layer parameters", name.c_str());
  // The offset counts the header's four words plus every float before the match: with elements of
  // 10 and 20 floats and the second one named, it is 4 + 10 = 14.
  info.offset = uint32_t(4 + finder.offset);
}

template <typename T>
void DNXAbstractProcess<T>::checkFinite(const char* what, unsigned last, unsigned now) {
  DNXNonFiniteFinder<T> finder;
  // traverse returns false when the finder stopped at a layer; with last 100 and now 200 the
  // message reads "between iterations 101 and 200".
  if (!this->traverse(finder))
    vex::fault("%s diverged: the parameters or optimizer states of layer '%s' became non-finite between iterations "
               "%u and %u",
               what, finder.name.c_str(), last + 1, now);
}

template <typename T>
void DNXAbstractProcess<T>::writeParams(std::ostream& os) {
  stat().write(os);
  DNXParamWriter<T> writer(os);
  this->traverse(writer);
}

// The header is checked before any parameter is read. A stream that ends
// inside the elements is reported as a length mismatch rather than leaving
// the last parameters half read silently.
template <typename T>
void DNXAbstractProcess<T>::readParams(std::istream& is) {
  // A stream that is not good, such as a file that failed to open, reads nothing and leaves the
  // parameters as they are.
  if (!is.good()) return;
  stat().read(is);
  DNXParamReader<T> reader(is);
  this->traverse(reader);
  if (!is) vex::fault("incorrect binary model length");
}

template <typename T>
bool DNXAbstractProcess<T>::readParams(const std::string& name, HSequence<T>& sequence) {
  if (name.empty()) vex::fault("no name is provided for reading parameters");
  DNXElementParamReader<T> reader(name, sequence);
  // An element's readParams reports true when the name is its own; the visitor inverts that, so
  // true here means no element matched.
  if (this->traverse(reader)) vex::fault("cannot find '%s' for reading parameters", name.c_str());
  return true;
}

template <typename T>
bool DNXAbstractProcess<T>::writeParams(const std::string& name, const HSequence<T>& sequence) {
  if (name.empty()) vex::fault("no name is provided for writing parameters");
  DNXElementParamWriter<T> writer(name, sequence);
  if (this->traverse(writer)) vex::fault("cannot find '%s' for writing parameters", name.c_str());
  return true;
}

template <typename T>
void DNXAbstractProcess<T>::save(const std::string& path) {
  if (path.empty()) return;
  vex::CFile file(std::ios::out | std::ios::binary);
  file.open(path.c_str(), false);
  writeParams(file.stream);
  file.commit();
}

template <typename T>
void DNXAbstractProcess<T>::resume(const std::string& path) {
  if (path.empty()) return;
  vex::CFile file(std::ios::in | std::ios::binary);
  file.open(path.c_str(), true);
  // A file that did not open leaves the parameters as they were created.
  if (file.isOpen()) readParams(file.stream);
}

template <typename T>
void DNXSupervisedProcess<T>::update() {
  DNXOptimizer<T>* const opt = this->ctx().opt();
  const float clip = opt->clipGradient();
  float restore = 0;
  if (clip > 0) {
    dnxnet::synchronize(DNX_SRC_PROCESS, __LINE__);
    DNXGradNorm<T> norms;
    this->traverse(norms);
    // The norm is the square root of the summed per-element values, divided by the batch size: a
    // total of 400 over a batch of 4 gives 5.
    const float norm = std::sqrt(norms.total) / float(main()->outgoing().batch);
    if (norm > clip) {
      restore = opt->learningRate();
      // With clip 2, a rate of 0.1 and a norm of 5, this step runs at 2 * 0.1 / 5 = 0.04.
      this->setLearningRate(clip * restore / norm);
    }
  }
  DNXParamUpdate<T> updater;
  this->traverse(updater);
  opt->endStep();
  dnxnet::synchronize(DNX_SRC_PROCESS, __LINE__);
  // The rate is restored after the step, so the reduced rate applies to this step only; restore
  // stays 0 when no clipping took place.
  if (restore > 0) this->setLearningRate(restore);
}

template <typename T>
void DNXSupervisedProcess<T>::initMain(const DNXFeaturesParam& features, unsigned outputs) {
  if (features.length == 0) vex::fault("the process has no input");
  DNXEntity<T>& net = *main();
  net.init(features);
  // An outputs value of 0 keeps the network's own output; otherwise the output becomes outputs x 1
  // x 1, for example 10 x 1 x 1 for ten classes.
  if (outputs != 0) net.adaptOutput(DNXFeaturesParam(outputs, 1, 1));
  if (net.output().length == 0) vex::fault("the network has no output");
  // The input is the data: its gradient is never read.
  net.disableInputGradient();
  // The names are cleared so that a second init does not append the names a second time.
  this->names.clear();
  // Parameter identifiers are numbered from 1000 up, one for each element in traversal order.
  DNXParamStat<T> stat(this->names, 1000);
  net.traverse(stat);
  this->stat().total = uint32_t(stat.total);  // below 2^31 once counted
}

template <typename T>
std::unique_ptr<DNXEntity<T>> createNetwork(DNXContext<T>& ctx, const DNXProcessSchema<T>& schema) {
  // A schema that was never loaded refers to the default instance, which holds no network.
  if (&schema.message == &dnxns::Process::default_instance() || !schema.message.has_network())
    vex::fault("no network is found in the model");
  return DNXEntity<T>::create(ctx, schema.message.network());
}

template <typename T>
void DNXNumericProcess<T>::init(const DNXFeaturesParam& features, unsigned outputs) {
  network = createNetwork(this->ctx(), *schema);
  this->initMain(features, outputs);
  this->setPolicy(schema->message.policy());
}

template <typename T>
void DNXNumericProcess<T>::createParams(bool initialize) {
  DNXAbstractProcess<T>::createParams(initialize);
  const dnxns::Process& m = schema->message;
  const bool softmax = m.regression() == dnxns::Process::SOFTMAX;
  const bool entropy = m.cost() == dnxns::Process::CROSS_ENTROPY_MULTICLASS;
  // The regression must be softmax exactly when the cost is multiclass cross entropy. This fault
  // comes after every parameter has been allocated.
  if (softmax != entropy) vex::fault("only softmax regression with cross entropy is supported");
  costFunction = DNXCostFunction<T>::create(m.cost());
  regression = DNXRegression<T>::create(this->ctx(), m.regression());
}

template <typename T>
const dnxns::Optimizer& DNXNumericProcess<T>::optimizer() const {
  return schema->message.optimizer();
}

template <typename T>
void DNXNumericProcess<T>::backward(const DSequence<T>& output, const DSequence<T>& target) {
  // The gradient flows in the reverse order of forward: first the cost, then the regression, then
  // the network.
  costFunction->backward(output, target);
  regression->backward();
  network->backward();
}

// Only float is instantiated here, so other element types have no definitions in this unit.
template class DNXAbstractProcess<float>;
template class DNXSupervisedProcess<float>;
template class DNXNumericProcess<float>;
template std::unique_ptr<DNXEntity<float>> createNetwork(DNXContext<float>&, const DNXProcessSchema<float>&);

}  // namespace dnxnet
