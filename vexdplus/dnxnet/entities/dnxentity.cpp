// The entity factory: one dnxns::Network message to an owned entity,
// dispatched on the set case of its layer oneof (the schema's field numbers).
#include "dnxnet/entities/dnxentity.h"

#include "dnxnet/entities/dnxlayer.h"
#include "dnxnet/entities/dnxnetwork.h"
#include "inc/vexexcept.h"

namespace dnxnet {

// Picks the factory overload by the message type of the set oneof case: the five network cases go
// to DNXNetwork<T>::create and the six layer cases to DNXLayer<T>::create, each returning an owned
// entity.
template <typename T>
std::unique_ptr<DNXEntity<T>> DNXEntity<T>::create(DNXContext<T>& ctx, const dnxns::Network& net) {
  switch (net.layer_case()) {
    case dnxns::Network::kSequence:
      return DNXNetwork<T>::create(ctx, net.sequence());
    case dnxns::Network::kMultipath:
      return DNXNetwork<T>::create(ctx, net.multipath());
    case dnxns::Network::kMulticell:
      return DNXNetwork<T>::create(ctx, net.multicell());
    case dnxns::Network::kTimeReverse:
      return DNXNetwork<T>::create(ctx, net.time_reverse());
    case dnxns::Network::kBtTranspose:
      return DNXNetwork<T>::create(ctx, net.bt_transpose());
    case dnxns::Network::kConvolutional:
      return DNXLayer<T>::create(ctx, net.convolutional());
    case dnxns::Network::kFullyConnected:
      return DNXLayer<T>::create(ctx, net.fully_connected());
    case dnxns::Network::kPooling:
      return DNXLayer<T>::create(ctx, net.pooling());
    case dnxns::Network::kBatchNorm:
      return DNXLayer<T>::create(ctx, net.batch_norm());
    case dnxns::Network::kNoise:
      return DNXLayer<T>::create(ctx, net.noise());
    case dnxns::Network::kRecurrent:
      return DNXLayer<T>::create(ctx, net.recurrent());
    // An unset oneof or any case not listed above ends here, and the fault message names the
    // network.
    default:
      vex::fault("no supported network type in '%s'", net.name().c_str());
  }
}

// Only the float version is instantiated here, so create exists for DNXEntity<float> alone.
template class DNXEntity<float>;

}  // namespace dnxnet
