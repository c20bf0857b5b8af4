# Recurrent layers through the entry points: a model with an LSTM and a GRU
# layer is sized, its layers are located in the parameter storage, and it
# trains on Fashion-MNIST images (one frame per record) with a falling cost.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

subset <- fashion_subset("fashion-rnn", 2000, 500)
test_y <- read_idx(file.path(subset, "t10k-labels-idx1-ubyte"), 500, 1)

model <- "
name: 'recurrent'
network { sequence { name: 'net'
  item { recurrent { name: 'lstm' hidden: 32 lstm { } param { biases { } } } }
  item { recurrent { name: 'gru' hidden: 24 gru { } param { biases { } } } }
  item { recurrent { name: 'plain' hidden: 16 rnn { activation { type: TANH } } } }
  item { fully_connected { name: 'out' output: 10 param { biases { } } } }
} }
data_transform { mean_data_file: 'mean.bin' }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.002 }
"
# Weights of a recurrent cell act on [x_t; h_(t-1)]: I + H columns. The LSTM
# stacks four gate blocks, the GRU's gate element two (reset, update) and its
# candidate element ('gru.1') one; the plain cell here has no biases.
lengths <- c(lstm = element_length(4 * 32, 784 + 32),
             gru = element_length(2 * 24, 32 + 24),
             gru.1 = element_length(24, 32 + 24),
             plain = element_length(16, 24 + 16, biases = 0),
             out = element_length(10, 16))
offsets <- 4L + as.integer(cumsum(c(0, lengths[-length(lengths)])))
names(offsets) <- names(lengths)

invisible(.C("vexdlTrainDataMean", "mnist", subset, c(28L, 28L), 1L, "", "", file.path(subset, "mean.bin"), 0L))
cm <- .C("vexdlCreateModel", model, "mnist", subset, c(28L, 28L), 1L, len = 0L, classes = 0L, mean = single(784), 0L)
check_equal(cm$len, as.integer(4 + sum(lengths)), "storage length")
check_equal(cm$classes, 10L, "classes")
# info: the input x, y and channels of each cell's elements, and its outputs
# (the hidden size).
infos <- list(lstm = c(28L, 28L, 1L, 32L), gru = c(32L, 1L, 1L, 24L), gru.1 = c(32L, 1L, 1L, 24L),
              plain = c(24L, 1L, 1L, 16L), out = c(16L, 1L, 1L, 10L))
for (layer in names(offsets)) {
  lw <- .C("vexdlLayerWeights", layer, model, "mnist", c(28L, 28L), 1L, info = integer(4), offset = 0L)
  check_equal(lw$offset, offsets[[layer]], paste("offset of", layer))
  check_equal(lw$info, infos[[layer]], paste("info of", layer))
}

r <- .C("vexdlTrainModel", model, "mnist", subset, c(28L, 28L), 1L, "", "", params = single(cm$len), cm$len,
        cm$mean, 784L, 0L, 300L, 1000L, 32L, as.single(0.002), 1L, costs = single(300), result = single(1), 7L, 0L)
check(all(is.finite(r$costs)), "finite costs")
check(mean(r$costs[251:300]) < 0.7 * mean(r$costs[1:50]),
      sprintf("the cost falls: %g to %g", mean(r$costs[1:50]), mean(r$costs[251:300])))
check(1 - r$result > 0.5, paste("test accuracy above 50% (chance: 10%):", 1 - r$result))

# The trained parameters predict what the test pass scored.
test_x <- read_idx(file.path(subset, "t10k-images-idx3-ubyte"), 500, 784)
p <- .C("vexdlPredict", model, c(28L, 28L), 1L, r$params, cm$len, cm$mean, 784L, 10L, 500L, as.raw(test_x),
        out = single(10 * 500), 0L)
scores <- matrix(p$out, 10)
check_equal(mean(max.col(t(scores)) - 1 == test_y), 1 - as.numeric(r$result), "prediction matches the test rate",
            tolerance = 1e-6)

# Inside bt_transpose an LSTM reads the samples of a batch as the steps of
# one sequence, so a record's scores depend on the records before it in its
# batch, and prediction's batches are the sequences: 256 records each, however
# narrow the net. 300 records in one call score as records 1-256 and 257-300
# in two calls.
bt <- "
name: 'bt'
network { sequence { name: 'net'
  item { bt_transpose { name: 'bt' target { recurrent { name: 'r' hidden: 8 lstm { } } } } }
  item { fully_connected { name: 'out' output: 10 param { biases { } } } }
} }
data_transform { mean_data_file: 'mean.bin' }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.002 }
"
bm <- .C("vexdlCreateModel", bt, "mnist", subset, c(28L, 28L), 1L, len = 0L, classes = 0L, mean = single(784), 0L)
br <- .C("vexdlTrainModel", bt, "mnist", subset, c(28L, 28L), 1L, "", "", params = single(bm$len), bm$len,
         bm$mean, 784L, 0L, 20L, 1000L, 32L, as.single(0.002), 1L, costs = single(20), result = single(1), 7L, 0L)
predict_bt <- function(cols) {
  matrix(.C("vexdlPredict", bt, c(28L, 28L), 1L, br$params, bm$len, bm$mean, 784L, 10L, length(cols),
            as.raw(matrix(test_x, 784)[, cols]), out = single(10 * length(cols)), 0L)$out, 10)
}
check(max(abs(predict_bt(1:2)[, 2] - predict_bt(3:2)[, 2])) > 1e-3,
      "bt_transpose: a record's scores depend on the record before it")
check_equal(predict_bt(1:300), cbind(predict_bt(1:256), predict_bt(257:300)), "bt_transpose: batches of 256",
            tolerance = 1e-6)

finish()
