# What the model entry points check before they train or predict: the
# caller's learning rate (a float) is the one used, the verbose flag is off
# after any refused call, non-finite numbers from the caller and values the
# schema does not allow are refused, the cost is needed by training only,
# labels beyond the model's classes are refused, and sizes that no R vector
# can hold are refused naming the layer.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

subset <- fashion_subset("fashion-checks", 200, 100)
test_x <- read_idx(file.path(subset, "t10k-images-idx3-ubyte"), 4, 784)
invisible(.C("vexdlTrainDataMean", "mnist", subset, c(28L, 28L), 1L, "", "", file.path(subset, "mean.bin"), 0L))

# A small MLP; rate and the rest of the description can be changed.
description <- function(rate = 0.001, outputs = 10L, cost = "cost: CROSS_ENTROPY_MULTICLASS") {
  sprintf("
network { sequence { name: 'net'
  item { fully_connected { name: 'fc1' output: 16 activation { type: RELU } param { biases {} } } }
  item { fully_connected { name: 'fc2' output: %d param { biases {} } } }
} }
data_transform { mean_data_file: 'mean.bin' }
%s
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: %g }
", outputs, cost, rate)
}
model <- description()
cm <- .C("vexdlCreateModel", model, "mnist", subset, c(28L, 28L), 1L, len = 0L, classes = 0L, mean = single(784), 0L)

# A description that does not parse: the R error carries the parser's
# position and reason, and nothing reaches the process's standard error
# (where capture.output cannot catch it), in a child whose standard error
# is kept apart.
deep <- paste0("network { ", strrep("sequence { item { ", 60), strrep("} } ", 60), "}")
unparsed <- c(
  "network { fully_connected { output: -1 } }" = "1:37: Expected integer, got: -",
  "cost: SOFTMAX" = "1:14: Unknown enumeration value of \"SOFTMAX\" for field \"cost\".",
  "cost: MARGIN\ncost: MARGIN" = "2:5: Non-repeated field \"cost\" is specified multiple times.",
  "\ufeffname: 'bom'" = "1:1: Interpreting non ascii codepoint 239.")
unparsed[deep] <- "1:909: Message is too deep, the parser exceeded the configured recursion limit of 100."
script <- tempfile(fileext = ".R")
writeLines(c('source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))', "invisible(load_vexdplus())",
             sprintf("texts <- %s", paste(deparse(names(unparsed)), collapse = "")),
             "for (t in texts) cat(tryCatch({ .C('vexdlCreateModel', t, 'lmdb', '', c(28L, 28L), 1L, 0L, 0L,",
             "  single(784), 0L); 'parsed' }, error = conditionMessage), '\\n', sep = '')"), script)
errors_file <- tempfile()
lines <- system2("Rscript", c("--vanilla", script), stdout = TRUE, stderr = errors_file)
check_equal(lines, paste("error in parsing protobuf text string:", unname(unparsed)), "parse errors name place and reason")
check_equal(readLines(errors_file), character(0), "nothing on standard error")

# NAOK: R would refuse the non-finite numbers before the library sees them.
train <- function(text = model, rate = as.single(0), params = single(cm$len), iter_beg = 0L, iter_len = 20L,
                  mean = cm$mean) {
  .C("vexdlTrainModel", text, "mnist", subset, c(28L, 28L), 1L, "", "", params = params, length(params), mean, 784L,
     iter_beg, iter_len, 0L, 16L, rate, 1L, costs = single(iter_len), result = single(1), 7L, 0L, NAOK = TRUE)
}
pretrain <- function(text) {
  .C("vexdlPretrainModel", text, "mnist", subset, c(28L, 28L), 1L, "", "", params = single(cm$len), cm$len, cm$mean,
     784L, 0L, 5L, 0L, 16L, as.single(0), 7L, 0L)
}
predict <- function(text = model, params, mean = cm$mean) {
  .C("vexdlPredict", text, c(28L, 28L), 1L, params, cm$len, mean, 784L, 10L, 4L, as.raw(test_x),
     out = single(40), 0L, NAOK = TRUE)$out
}

# The caller's rate is honoured: given by the caller or by the description,
# the same rate trains the same parameters, another rate others (a double in
# place of the float would read as garbage and be ignored or blow up).
by_caller <- train(description(0.001), as.single(0.01))$params
check(identical(by_caller, train(description(0.01), as.single(0))$params), "caller's rate = description's rate")
check(!identical(by_caller, train(description(0.001), as.single(0))$params), "another rate trains otherwise")
params <- train()$params
check(all(is.finite(predict(params = params))), "finite scores of the trained model")

# Non-finite numbers handed in by the caller, and values of the description
# that the schema does not allow, are refused before any step.
poisoned <- function(x, at, value) { x[at] <- value; x }
fc2 <- .C("vexdlLayerWeights", "fc2", model, "mnist", c(28L, 28L), 1L, info = integer(4), offset = 0L)
refused <- list(
  list(quote(train(rate = as.single(NaN))), "Invalid finite real learning.rate parameter"),
  list(quote(train(rate = as.single(Inf))), "Invalid finite real learning.rate parameter"),
  list(quote(train(params = poisoned(params, 10, Inf), iter_beg = 20L)),
       "Invalid non-finite value inf at position 10 of params"),
  list(quote(train(mean = poisoned(cm$mean, 3, NaN))),
       "Invalid non-finite mean data value nan at 3 of the 784 floats in the argument mean, which must all be finite"),
  list(quote(predict(params = poisoned(params, cm$len, NaN))),
       sprintf("Invalid non-finite value nan at position %d of params", cm$len)),
  list(quote(predict(params = params, mean = poisoned(cm$mean, 784, -Inf))),
       "Invalid non-finite mean data value -inf at 784 of the 784 floats in the argument mean, which must all be finite"),
  # Finite weights whose products overflow give no probabilities.
  list(quote(predict(params = poisoned(params, fc2$offset + seq_len(160), 3e38))),
       "The class probabilities of sample 1 are not finite: a value in the network left the single-precision range"),
  list(quote(train(sub("learning_rate: 0.001", "learning_rate: inf", model))),
       "Invalid non-finite value of field 'optimizer.learning_rate'"),
  list(quote(train(description(cost = "cost: 99"))), "Invalid value 99 of enum field 'cost'"),
  list(quote(train(description(cost = ""))), "the softmax classifier needs a cost function in the model"),
  list(quote(.C("vexdlCreateModel", "cost: 12 network { pooling { param { type: 7 } } }", "mnist", subset,
                c(28L, 28L), 1L, 0L, 0L, single(784), 0L)),
       "Invalid value 7 of enum field 'network.pooling.param.type'"),
  # A shape or mean that does not fit the data's 28 x 28 records.
  list(quote(.C("vexdlTrainModel", model, "mnist", subset, c(20L, 20L), 1L, "", "", single(cm$len), cm$len,
                single(400), 400L, 0L, 1L, 0L, 16L, as.single(0), 1L, single(1), single(1), 7L, 0L)),
       "The record size 784 of the data set differs from the shape's 400"),
  list(quote(.C("vexdlPretrainModel", model, "mnist", subset, c(28L, 28L), 3L, "", "", single(cm$len), cm$len,
                single(2352), 2352L, 0L, 1L, 0L, 16L, as.single(0), 7L, 0L)),
       "The record size 784 of the data set differs from the shape's 2352"),
  list(quote(.C("vexdlTrainModel", model, "mnist", subset, c(28L, 28L), 1L, "", "", single(cm$len), cm$len,
                single(400), 400L, 0L, 1L, 0L, 16L, as.single(0), 1L, single(1), single(1), 7L, 0L)),
       "The mean data length 400 differs from the shape's 784"),
  # The data calls that write what they read: a mean file or data bases of
  # records other than the shape says.
  list(quote(.C("vexdlTrainDataMean", "mnist", subset, c(20L, 20L), 1L, "", "", file.path(tempdir(), "m20.bin"), 0L)),
       "The record size 784 of the data set differs from the shape's 400"),
  list(quote(.C("vexdlCreateLmdb", "mnist", subset, c(28L, 28L), 3L, "", "", file.path(tempdir(), "db3-train"),
                file.path(tempdir(), "db3-test"), 0L)),
       "The record size 784 of the data set differs from the shape's 2352"))
for (r in refused) check_error(eval(r[[1]]), r[[2]], paste("refused:", r[[2]]))
# Fewer outputs than the data has classes: the first record with a label
# beyond them is refused before the first step (the first record is a 9).
five <- description(outputs = 5L)
five_len <- .C("vexdlCreateModel", five, "mnist", subset, c(28L, 28L), 1L, len = 0L, 0L, single(784), 0L)$len
check_error(train(five, params = single(five_len)), label = "labels beyond the classes",
            message = sprintf("The label 9 of record 1 in the data set '%s' is not below the model's 5 classes",
                              file.path(subset, "train-labels-idx1-ubyte")))

# Prediction and pretraining need no cost.
no_cost <- description(cost = "")
check(all(is.finite(predict(no_cost, params))), "prediction without a cost")
check(all(is.finite(pretrain(no_cost)$params)), "pretraining without a cost")

# Sizes: a layer whose storage no R vector can hold, and a shape that wraps.
check_error(.C("vexdlCreateModel", "regression: SOFTMAX network { fully_connected { name: 'fc' output: 5478275 } }",
               "mnist", subset, c(28L, 28L), 1L, 0L, 0L, single(784), 0L),
            "Layer 'fc' needs a parameter storage of 12884903044 floats, more than an R vector holds (2147483647)",
            "layer sized as 304 weights in 32 bits")
check_error(.C("vexdlCreateModel", model, "lmdb", subset, c(1431655766L, 1L), 3L, 0L, 0L, single(1), 0L),
            "The shape 1431655766 x 1 x 3 holds more than 4294967295 values", "shape that wraps")

# Every entry that takes a log level leaves the verbose flag off when it
# refuses its arguments, whatever it was: vexdlLayerWeights, which leaves the
# flag alone, then prints no layer set-up line.
conv <- "regression: SOFTMAX network { sequence {
  item { convolutional { name: 'c' param { filters: 2 kernel { shape { x: 3 y: 3 } } } } }
  item { fully_connected { name: 'f' output: 10 } } } }"
layer_lines <- function() printed(.C("vexdlLayerWeights", "f", conv, "mnist", c(28L, 28L), 1L, integer(4), 0L))
invisible(.C("beginSession", c(0x12L, 1L)))
check(grepl("initialized convolutional layer 'c'", layer_lines()), "the probe prints while verbose")
bad_calls <- list(
  vexdlCreateLmdb = quote(.C("vexdlCreateLmdb", "mnist", subset, c(28L, 28L), 1L, "", "", "a", "b", -1L)),
  vexdlTrainDataMean = quote(.C("vexdlTrainDataMean", "mnist", subset, c(0L, 28L), 1L, "", "", "m", 0L)),
  vexdlCreateModel = quote(.C("vexdlCreateModel", model, "mnist", subset, c(28L, 28L), 0L, 0L, 0L, single(784), 0L)),
  vexdlPredict = quote(.C("vexdlPredict", model, c(28L, 28L), 1L, params, 0L, cm$mean, 784L, 10L, 1L, raw(784),
                          single(10), 0L)),
  vexdlTrainModel = quote(train(iter_len = 0L)),
  vexdlPretrainModel = quote(.C("vexdlPretrainModel", model, "mnist", subset, c(28L, 28L), 1L, "", "", params, cm$len,
                                cm$mean, 784L, 0L, 5L, 0L, 0L, as.single(0), 7L, 0L)))
for (entry in names(bad_calls)) {
  invisible(.C("beginSession", c(0x12L, 1L)))
  invisible(try(eval(bad_calls[[entry]]), silent = TRUE))
  check_equal(layer_lines(), "", paste("verbose off after", entry, "refused an argument"))
}

# A run whose storage goes non-finite is an error naming the layer and the
# iterations between the last check (every 100 iterations) and the failing
# one, not a success: a leaky-ReLU slope of 1e20 overflows fc1's Adam second
# moments in training, a rate of 1e38 fc1's pretrained weights.
leaky <- sub("type: RELU", "type: LEAKY_RELU", model, fixed = TRUE)
check_error(train(paste(leaky, "policy { leaky_relu_coeff: 1e20 }"), iter_len = 150L),
            paste("Training diverged: the parameters or optimizer states of layer 'fc1' became non-finite",
                  "between iterations 1 and 100"), "diverged training")
check_error(train(paste(leaky, "policy { leaky_relu_coeff: 1e20 }"), params = params, iter_beg = 20L, iter_len = 30L),
            paste("Training diverged: the parameters or optimizer states of layer 'fc1' became non-finite",
                  "between iterations 21 and 50"), "diverged resumed training, checked at its last iteration")
pre_model <- sub("param { biases {} } } }", "param { biases {} } pretrain { masked { dropout: 0.2 } } } }", model,
                 fixed = TRUE)
pre_len <- .C("vexdlCreateModel", pre_model, "mnist", subset, c(28L, 28L), 1L, len = 0L, 0L, single(784), 0L)$len
check_error(.C("vexdlPretrainModel", pre_model, "mnist", subset, c(28L, 28L), 1L, "", "", params = single(pre_len),
               pre_len, cm$mean, 784L, 0L, 5L, 0L, 16L, as.single(1e38), 7L, 0L),
            paste("Pretraining diverged: the parameters or optimizer states of layer 'fc1' became non-finite",
                  "between iterations 1 and 5"), "diverged pretraining")

# Log level 0 prints nothing, also at the report point that a display of 0
# puts at every 1000th iteration; level 1 prints the report there.
tiny <- "network { fully_connected { name: 'fc' output: 10 } }
cost: CROSS_ENTROPY_MULTICLASS regression: SOFTMAX optimizer { sgd { } learning_rate: 0.0001 }"
tiny_len <- .C("vexdlCreateModel", tiny, "mnist", subset, c(28L, 28L), 1L, len = 0L, 0L, single(784), 0L)$len
run_tiny <- function(level) printed(.C("vexdlTrainModel", tiny, "mnist", subset, c(28L, 28L), 1L, "", "",
                                       single(tiny_len), tiny_len, single(784), 784L, 0L, 1000L, 0L, 2L,
                                       as.single(0), 1L, single(1000), single(1), 7L, level))
check_equal(run_tiny(0L), "", "log level 0 prints nothing")
check(grepl("training @iter 1000, cost", run_tiny(1L)), "log level 1 prints the report")

# Settings that no step could run with are refused when the description is
# read, by the calls that never train (create, layer weights) as by training:
# optimizer constants, paths or residual levels whose lengths cannot be
# added, margin costs (their targets are -1 and 1, the one-hot ones 0 and 1)
# and a mean file holding a NaN.
with_optimizer <- function(opt) sub("adam { beta1: 0.9 beta2: 0.999 }", opt, model, fixed = TRUE)
with_net <- function(net) sub("network \\{.*\\} \\}\n", paste0(net, "\n"), model)
fc <- function(name, n) sprintf("fully_connected { name: '%s' output: %d }", name, n)
writeBin(c(rep(0, 783), NaN), file.path(subset, "nan-mean.bin"), size = 4)
late <- list(
  list(with_optimizer("adam { beta1: 1 beta2: 0.999 }"), "Invalid Adam optimization parameters"),
  list(with_optimizer("adam { beta1: 0.9 beta2: 1 }"), "Invalid Adam optimization parameters"),
  list(with_optimizer("sgd { momentum: 1 }"), "invalid optimization momentum parameter"),
  list(with_optimizer("rms_prop { momentum: 1.5 }"), "invalid optimization momentum parameter"),
  list(with_net(sprintf("network { sequence { name: 'net' item { multipath { name: 'm' combine: SUM path { %s } path { %s } } }
       item { %s } } }", fc("a", 8), fc("b", 9), fc("fc1", 10))), "inconsistent multipath output"),
  list(with_net(sprintf("network { sequence { name: 'net' item { multicell { name: 'r' residual: SIMPLE combine: SUM
       cell { name: 'C' %s } } } item { %s } } }", fc("a", 8), fc("fc1", 10))), "inconsistent multipath output"),
  list(with_net(sprintf("network { sequence { name: 'net' item { %s } item { multicell { name: 'r' residual: DENSE
       combine: SUM levels: 2 cell { name: 'C' %s } } } item { %s } } }", fc("in", 16), fc("a", 8), fc("fc1", 10))),
       "incompatible mutilcell input 'C.1'"),
  list(description(cost = "cost: MARGIN"),
       "The cost MARGIN needs targets of -1 and 1: the softmax classifier's one-hot targets are 0 and 1"),
  list(description(cost = "cost: SOFT_MARGIN"),
       "The cost SOFT_MARGIN needs targets of -1 and 1: the softmax classifier's one-hot targets are 0 and 1"))
for (r in late) {
  what <- r[[2]]
  check_error(.C("vexdlCreateModel", r[[1]], "mnist", subset, c(28L, 28L), 1L, 0L, 0L, single(784), 0L), what,
              paste("vexdlCreateModel refuses:", what))
  check_error(.C("vexdlLayerWeights", "fc1", r[[1]], "mnist", c(28L, 28L), 1L, integer(4), 0L), what,
              paste("vexdlLayerWeights refuses:", what))
  check_error(train(r[[1]]), what, paste("training refuses:", what))
}
check_error(.C("vexdlCreateModel", sub("mean.bin", "nan-mean.bin", model, fixed = TRUE), "mnist", subset,
               c(28L, 28L), 1L, 0L, 0L, single(784), 0L),
            sprintf("Invalid non-finite mean data value nan at 784 of the 784 floats in the mean data file '%s', %s",
                    file.path(subset, "nan-mean.bin"), "which must all be finite"),
            "vexdlCreateModel refuses a mean file with a NaN, naming it")

# The data format fixes the shape a model is sized for: an unknown one is
# refused as the data calls refuse it; mnist and cifar use their records'
# shape, and the caller's must hold as many values (as training requires).
layer_info <- function(text, format, s, channels, layer = "fc1")
  .C("vexdlLayerWeights", layer, text, format, s, channels, info = integer(4), offset = 0L)$info
for (format in c("bogus", "MNIST")) {
  what <- sprintf("Unsupported data type: '%s'", format)
  check_error(.C("vexdlCreateModel", model, format, subset, c(28L, 28L), 1L, 0L, 0L, single(784), 0L), what,
              paste("vexdlCreateModel refuses format", format))
  check_error(layer_info(model, format, c(28L, 28L), 1L), what, paste("vexdlLayerWeights refuses format", format))
}
check_error(layer_info(model, "cifar10", c(28L, 28L), 1L), "The record size 3072 of the data set differs from the shape's 784",
            "cifar10 with a 28 x 28 x 1 shape")
check_equal(layer_info(model, "cifar10", c(32L, 32L), 3L), c(32L, 32L, 3L, 16L), "cifar10 sized 32 x 32 x 3")
check_equal(layer_info(model, "mnist", c(784L, 1L), 1L), c(28L, 28L, 1L, 16L), "mnist's shape wins over 784 x 1")
check_equal(layer_info(model, "lmdb", c(14L, 56L), 1L), c(14L, 56L, 1L, 16L), "an LMDB model takes the caller's shape")

# Batch normalisation and random modulation report their input x, y and
# channels and as many outputs (the shape is kept).
bn <- with_net("network { sequence { name: 'net' item { batch_norm { name: 'bn0' param { scaled: true } } }
  item { noise { name: 'rm' } } item { fully_connected { name: 'fc1' output: 10 } } } }")
check_equal(layer_info(bn, "mnist", c(28L, 28L), 1L, "bn0"), c(28L, 28L, 1L, 784L), "batch norm info")
check_equal(layer_info(bn, "cifar10", c(32L, 32L), 3L, "bn0"), c(32L, 32L, 3L, 3072L), "batch norm info, 3 channels")
check_equal(layer_info(bn, "mnist", c(28L, 28L), 1L, "rm"), c(28L, 28L, 1L, 784L), "random modulation info")

# Layers are located by name: a name given twice is refused by every call
# that sizes the model; the levels of a multicell name their layers
# <name>@<level> from level 2 on (plain, residual and dense alike), so that
# each level's parameters can be found.
twice <- with_net(sprintf("network { sequence { name: 'net' item { %s } item { %s } } }", fc("fc1", 16), fc("fc1", 10)))
check_error(layer_info(twice, "mnist", c(28L, 28L), 1L),
            "The layer name 'fc1' is given twice: every layer that holds parameters needs a name of its own",
            "a layer name given twice")
offset <- function(text, layer)
  .C("vexdlLayerWeights", layer, text, "mnist", c(28L, 28L), 1L, integer(4), offset = 0L)$offset
cell_len <- element_length(20, 20, 0)
for (form in c("residual: NONE", "residual: SIMPLE combine: SUM", "residual: DENSE combine: SUM")) {
  cells <- with_net(sprintf(paste("network { sequence { name: 'net' item { %s } item { multicell { name: 'm'",
                                  "cell { %s } levels: 3 %s } } item { %s } } }"),
                            fc("in", 20), fc("c", 20), form, fc("out", 10)))
  levels <- vapply(c("c", "c@2", "c@3", "out"), function(l) offset(cells, l), 0L)
  check_equal(unname(diff(levels)), rep(as.integer(cell_len), 3), paste("each level located,", form))
}

# LMDB records store no shape, only bytes: a shape of another size is refused
# when a record is read, one of the same size (14 x 56) is taken as given.
dbs <- file.path(tempdir(), c("checks-train-db", "checks-test-db"))
unlink(dbs, recursive = TRUE)
invisible(.C("vexdlCreateLmdb", "mnist", subset, c(28L, 28L), 1L, "", "", dbs[1], dbs[2], 0L))
sample_db <- function(s, channels) .C("vexdlTestDataSample", "lmdb", "", s, channels, dbs[1], dbs[2], c(1L, 2L),
                                      data = raw(2 * prod(s) * channels), labels = integer(2), count = 0L)
check_error(sample_db(c(28L, 28L), 3L),
            sprintf("The record size 784 of record 1 in the data set '%s' differs from the shape's 2352", dbs[2]),
            "an LMDB read with three channels")
len3 <- .C("vexdlCreateModel", tiny, "lmdb", "", c(28L, 28L), 3L, len = 0L, 0L, single(2352), 0L)$len
check_error(.C("vexdlTrainModel", tiny, "lmdb", "", c(28L, 28L), 3L, dbs[1], dbs[2], single(len3), len3,
               single(2352), 2352L, 0L, 1L, 0L, 16L, as.single(0), 1L, single(1), single(1), 7L, 0L),
            sprintf("The record size 784 of record 1 in the data set '%s' differs from the shape's 2352", dbs[1]),
            "LMDB training with three channels")
check_equal(sample_db(c(14L, 56L), 1L)$data, as.raw(test_x[1:1568]), "the same bytes under a 14 x 56 shape")

# Prediction's mean is the caller's array: its length must be the shape's.
check_error(.C("vexdlPredict", model, c(28L, 28L), 1L, params, cm$len, single(1), 1L, 10L, 4L, as.raw(test_x),
               single(40), 0L), "The mean data length 1 differs from the shape's 784", "a prediction mean of length 1")

finish()
