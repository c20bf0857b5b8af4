// Description texts shared by the schema tests.
#pragma once

namespace schematest {

// A model description that reaches every message a description can hold.
constexpr const char* FULL_MODEL = R"(
name: "every node"
data_transform { crop { x: 24 y: 20 } mirror: true mean_data_file: "mean.bin" }
network {
  name: "main"
  sequence {
    name: "seq"
    item { convolutional { name: "conv" batch_normalize: true activation { type: RELU }
      param { filters: 20 kernel { shape { x: 5 y: 3 } stride { x: 1 y: 2 } padding: PADDING_VALID }
              weights { gaussian { std: 0.01 } } biases { constant { value: -0.5 } } } } }
    item { pooling { param { type: POOL_STOCHASTIC kernel { shape { x: 2 y: 2 } } } activation { type: ELU } } }
    item { multipath { combine: PRODUCT
      path { noise { name: "n" demo: true } }
      path { batch_norm { param { epsilon: 1e-5 decay: 0.9 scaled: true } activation { type: TANH } } } } }
    item { multicell { levels: 3 combine: SUM residual: DENSE
      cell { recurrent { hidden: 32 param { weights { uniform { bound: 0.1 } } }
        lstm { f_activation { type: SIGMOID } g_activation { type: TANH } h_activation { type: SOFT_RELU } } } } } }
    item { time_reverse { name: "rev" target { recurrent { gru { r_activation { type: SIGMOID } } hidden: 8 } } } }
    item { bt_transpose { name: "bt" target { recurrent { rnn { activation { type: SOFT_SIGN } } hidden: 4 } } } }
    item { fully_connected { name: "fc" output: 10 dropout: true pretrain { masked { dropout: 0.25 } }
      activation { type: LEAKY_RELU } param { weights { uniform { bound: 2 } } } } }
    item { fully_connected { pretrain { gaussian { scale: 0.5 } } } }
    item { fully_connected { pretrain { rbm { cd: 4 } } } }
  }
}
cost: CROSS_ENTROPY_MULTICLASS  # a comment runs to the end of the line
regression: SOFTMAX
policy { leaky_relu_coeff: 0.01 dropout_rate: 0.5 }
optimizer { rms_prop { momentum: 0.9 epsilon: 1e-8 } learning_rate: 1 clip_gradient: 5 bias_factor: 2
            L1_loss: 0.001 L2_loss: 0.0005 }
)";

// A data-set description with every field set.
constexpr const char* FULL_DATA_SOURCE = R"(
name: "fashion"
format: MNIST
location: "data/mnist"
train { data: "train-images-idx3-ubyte" label: "train-labels-idx1-ubyte" blknum: 1 blklen: 60000 }
test { data: "t10k-images-idx3-ubyte" label: "t10k-labels-idx1-ubyte" blknum: 2 blklen: 5000 }
features { shape { x: 28 y: 28 } channels: 1 }
)";

// Small descriptions of the edge cases: defaults, open enumerations, each
// optimizer method.
constexpr const char* SMALL_MODELS[] = {
    "",
    "cost: 12",
    "network { fully_connected { activation { type: 11 } } }",
    "optimizer { learning_rate: 0.1 }",
    "optimizer { sgd { momentum: 0.5 } }",
    "optimizer { ada_grad { } }",
    "optimizer { adam { beta1: 0.9 beta2: 0.999 epsilon: 1e-8 } }",
    "network { recurrent { hidden: 3 } }",
    "network { convolutional { param { kernel { shape { x: 3 y: 3 } } } } }",
};

}  // namespace schematest
