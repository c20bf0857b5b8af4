# The deep-learning entry points end to end on Fashion-MNIST: model sizing,
# layer location, training (also resumed), prediction, the parameter format,
# LMDB conversion, the data mean and test samples, and argument errors.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())

source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))
subset <- fashion_subset("fashion-subset", 2000, 1000)
train_x <- matrix(read_idx(file.path(subset, "train-images-idx3-ubyte"), 2000, 784), 784)
test_x <- matrix(read_idx(file.path(subset, "t10k-images-idx3-ubyte"), 1000, 784), 784)
test_y <- read_idx(file.path(subset, "t10k-labels-idx1-ubyte"), 1000, 1)

model <- "
name: 'mlp'
network { sequence { name: 'net'
  item { fully_connected { name: 'fc1' output: 64 activation { type: RELU } param { biases {} } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } }
} }
data_transform { mean_data_file: 'mean.bin' }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.001 }
"
fc1_len <- element_length(64, 784)
fc2_len <- element_length(10, 64)

# The data mean, written by the library and compared with R's.
mean_file <- file.path(subset, "mean.bin")
invisible(.C("vexdlTrainDataMean", "mnist", subset, c(28L, 28L), 1L, "", "", mean_file, 0L))
mean_lib <- readBin(mean_file, "double", 784, size = 4)
check_equal(mean_lib, rowMeans(train_x), "data mean", tolerance = 1e-6)

cm <- .C("vexdlCreateModel", model, "mnist", subset, c(28L, 28L), 1L, len = 0L, classes = 0L,
         mean = single(784), 0L)
check_equal(cm$len, as.integer(4 + fc1_len + fc2_len), "storage length")
check_equal(cm$classes, 10L, "classes")
check_equal(as.numeric(cm$mean), mean_lib, "mean data read back", tolerance = 1e-7)

lw <- .C("vexdlLayerWeights", "fc2", model, "mnist", c(28L, 28L), 1L, info = integer(4), offset = 0L)
check_equal(lw$info, c(64L, 1L, 1L, 10L), "layer info: input x, input y, channels, outputs")
check_equal(lw$offset, as.integer(4 + fc1_len), "second layer's offset")
check_equal(.C("vexdlLayerWeights", "fc1", model, "mnist", c(28L, 28L), 1L, info = integer(4), offset = 0L)$offset,
            4L, "first layer's offset")
check_error(.C("vexdlLayerWeights", "nope", model, "mnist", c(28L, 28L), 1L, integer(4), 0L),
            "cannot find 'nope' for layer parameters", "unknown layer")

train <- function(iter_beg, iter_len, params, source = subset, format = "mnist", log = 0L, train_name = "",
                  test_name = "") {
  .C("vexdlTrainModel", model, format, source, c(28L, 28L), 1L, train_name, test_name, params = params,
     length(params), cm$mean, 784L, as.integer(iter_beg), as.integer(iter_len), 100L, 32L, as.single(0.001), 1L,
     costs = single(iter_len), result = single(1), 7L, log)
}
out <- capture.output(r <- train(0, 300, single(cm$len), log = 1L))
check(any(grepl("^training @iter 300, cost [0-9.e+-]+, accuracy [0-9.]+%$", out)), "periodic report line")
check(all(is.finite(r$costs)), "finite costs")
check(mean(r$costs[251:300]) < mean(r$costs[1:50]), "the cost falls")
check(1 - r$result > 0.75, paste("test accuracy above 75%:", 1 - r$result))
words <- readBin(writeBin(r$params[1:2], raw(), size = 4), "integer", 2, size = 4)
check_equal(words[2], as.integer(fc1_len + fc2_len), "header length word")
check_equal(bitwAnd(words[1], 0x7fffffff), bitwAnd(-82074619L, 0x7fffffff), "header magic")

# Prediction from the trained parameters: softmax scores, the same accuracy.
p <- .C("vexdlPredict", model, c(28L, 28L), 1L, r$params, cm$len, cm$mean, 784L, 10L, 1000L,
        as.raw(test_x), out = single(10 * 1000), 0L)
scores <- matrix(p$out, 10)
check_equal(colSums(scores), rep(1, 1000), "scores sum to 1", tolerance = 1e-5)
check_equal(mean(max.col(t(scores)) - 1 == test_y), 1 - as.numeric(r$result), "prediction matches the test rate",
            tolerance = 1e-6)
# Records pass the network in batches (of 1,024 for a net this narrow, 256
# for a wide one): a call's scores do not depend on where its records fall in
# them (2,100 records in three batches, the last short; the first record
# alone; a stretch of 501). Batches of other widths may take other product
# kernels (a record alone a matrix-vector product; which ones depends on the
# CPU the BLAS library finds), which round differently: the scores of
# saturated logits then differ in their fifth digit.
twice <- cbind(test_x, test_x, test_x[, 1:100])
q <- .C("vexdlPredict", model, c(28L, 28L), 1L, r$params, cm$len, cm$mean, 784L, 10L, ncol(twice),
        as.raw(twice), out = single(10 * ncol(twice)), 0L)
check_equal(matrix(q$out, 10), cbind(scores, scores, scores[, 1:100]), "scores of 2,100 records", tolerance = 1e-4)
for (cols in list(1, 200:700)) {
  q <- .C("vexdlPredict", model, c(28L, 28L), 1L, r$params, cm$len, cm$mean, 784L, 10L, length(cols),
          as.raw(test_x[, cols]), out = single(10 * length(cols)), 0L)
  check_equal(matrix(q$out, 10), scores[, cols, drop = FALSE], sprintf("scores of records %d to %d alone", cols[1],
              cols[length(cols)]), tolerance = 1e-4)
}

# Resuming reads parameters and optimizer states; a wrong magic is refused.
r2 <- train(300, 10, r$params)
check(1 - r2$result > 0.7, "resumed training keeps its accuracy")
bad <- r$params; bad[1] <- 0
check_error(train(300, 10, bad), "invalid binary model format", "resume from a store without the magic")
check_error(train(0, 10, single(cm$len - 1)),
            sprintf("Incompatible model parameter storage lengths %d vs %d", cm$len, cm$len - 1), "storage length")
check_error(.C("vexdlPredict", model, c(28L, 28L), 1L, r$params, cm$len, cm$mean, 784L, 9L, 1L, raw(784),
               single(9), 0L), "Incompatible model output size 10 vs 9", "prediction output size")

# LMDB copies of the subset train to a comparable accuracy.
dbs <- file.path(tempdir(), c("train-db", "test-db"))
unlink(dbs, recursive = TRUE)
out <- capture.output(invisible(.C("vexdlCreateLmdb", "mnist", subset, c(28L, 28L), 1L, "", "", dbs[1], dbs[2], 1L)))
check_equal(out, c(sprintf("Successfully written 2000 items in '%s'", dbs[1]),
                   sprintf("Successfully written 1000 items in '%s'", dbs[2])), "LMDB report lines")
rl <- train(0, 300, single(cm$len), source = "", format = "lmdb", train_name = dbs[1], test_name = dbs[2])
check(1 - rl$result > 0.75, paste("LMDB-trained accuracy above 75%:", 1 - rl$result))

# Test samples: records counted from 1, the end of the set bounds the count.
s <- .C("vexdlTestDataSample", "mnist", subset, c(28L, 28L), 1L, "", "", c(1L, 1L), data = raw(784),
        labels = integer(1), count = 0L)
check_equal(as.integer(s$data), test_x[, 1], "first test record")
check_equal(s$labels, test_y[1], "first test label")
check_equal(s$count, 1L, "one record")
s <- .C("vexdlTestDataSample", "mnist", subset, c(28L, 28L), 1L, "", "", c(999L, 1005L), data = raw(784 * 7),
        labels = integer(7), count = 0L)
check_equal(s$count, 2L, "records up to the end of the set")
check_error(.C("vexdlTestDataSample", "mnist", subset, c(28L, 28L), 1L, "", "", c(5L, 4L), raw(784), integer(1), 0L),
            "Invalid interval [5, 4] of test records", "reversed interval")
check_error(.C("vexdlTestDataSample", "mnist", subset, c(28L, 28L), 1L, "", "", c(1001L, 1002L), raw(784 * 2),
               integer(2), 0L),
            "The interval [1001, 1002] starts past the 1000 records of the test set", "interval past the end")
check_error(.C("vexdlTestDataSample", "mnist", subset, c(14L, 28L), 1L, "", "", c(1L, 1L), raw(392), integer(1), 0L),
            "The record size 784 of the data set differs from the shape's 392", "shape against the data set")

# Argument validation, in order, and descriptions that do not parse (R's .C
# cannot pass a null pointer; the C++ checks treat one like a bad value).
errors <- list(
  list(quote(.C("vexdlCreateLmdb", "mnist", subset, c(0L, 28L), 1L, "", "", "a", "b", -1L)),
       "Invalid positive integral shape.x parameter"),
  list(quote(.C("vexdlCreateLmdb", "mnist", subset, c(28L, 0L), 1L, "", "", "a", "b", 0L)),
       "Invalid positive integral shape.y parameter"),
  list(quote(.C("vexdlTrainDataMean", "mnist", subset, c(28L, 28L), 1L, "", "", "m", -1L)),
       "Invalid non-negative integral log.level parameter"),
  list(quote(.C("vexdlPredict", model, c(28L, 28L), 1L, single(1), 1L, single(1), 0L, 10L, 1L, raw(784),
                single(10), 0L)), "Invalid positive integral mean.length parameter"),
  list(quote(train(0, 0, single(cm$len))), "Invalid positive integral iter.len parameter"),
  list(quote(.C("vexdlTrainModel", model, "mnist", subset, c(28L, 28L), 1L, "", "", single(cm$len), cm$len,
                cm$mean, 784L, 0L, 1L, 0L, 32L, as.single(0.001), 0L, single(1), single(1), 1L, 0L)),
       "Invalid positive integral top.n parameter"),
  list(quote(.C("vexdlCreateModel", "network {", "mnist", subset, c(28L, 28L), 1L, 0L, 0L, single(784), 0L)),
       "error in parsing protobuf text string: 1:10: Expected identifier, got: "),
  list(quote(.C("vexdlCreateModel", "regression: SOFTMAX", "mnist", subset, c(28L, 28L), 1L, 0L, 0L, single(784),
                0L)), "no network is found in the model"))
for (e in errors) check_error(eval(e[[1]]), e[[2]], paste("error:", e[[2]]))
# A failure clears the verbose flag: the next quiet call prints nothing.
invisible(try(.C("vexdlCreateModel", "regression: SOFTMAX", "mnist", subset, c(28L, 28L), 1L, 0L, 0L, single(784),
                 1L), silent = TRUE))
check_equal(capture.output(invisible(.C("vexdlCreateModel", model, "mnist", subset, c(28L, 28L), 1L, 0L, 0L,
                                        single(784), 0L))),
            character(0), "quiet after a failed verbose call")

finish()
