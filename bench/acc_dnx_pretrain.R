# Test accuracy of layer-wise pretraining, the measurement behind the table in
# docs/dl.md: on the first 3,000 Fashion-MNIST training images, a net of two
# hidden layers is trained for 300 iterations of 64 (RMSProp 0.0005) from a
# fresh start and from the array that 300 iterations of pretraining (batches
# of 64) left at each of several rates (training then starts with
# iter.beg = 1), per seed, and scored on all 10,000 test images.
#
#   Rscript bench/acc_dnx_pretrain.R build/lib/vexdplus.so data/fashion-mnist [seeds]
#
# Two nets: 784 -> 128 RELU (masked 0.3) -> 64 TANH (gaussian 0.1) -> 10 and
# 784 -> 128 SIGMOID -> 64 TANH (gaussian 0.1) -> 10, each on raw bytes and
# on bytes minus the training mean. Prints every accuracy, then per column
# the median, the range and in how many seeds it beat the fresh start.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else "build/lib/vexdplus.so"
src <- normalizePath(if (length(args) >= 2) args[2] else "data/fashion-mnist")
seeds <- seq_len(if (length(args) >= 3) as.integer(args[3]) else 8L)
dyn.load(lib)
invisible(.C("onLoadEx", ""))

dir <- file.path(tempdir(), "fashion-3000")
dir.create(dir, showWarnings = FALSE)
subset_idx <- function(name, n, record) {
  con <- file(file.path(src, name), "rb")
  on.exit(close(con))
  header <- readBin(con, "raw", if (record == 1) 8 else 16)
  header[5:8] <- writeBin(as.integer(n), raw(), size = 4, endian = "big")
  writeBin(c(header, readBin(con, "raw", n * record)), file.path(dir, name))
}
subset_idx("train-images-idx3-ubyte", 3000, 784)
subset_idx("train-labels-idx1-ubyte", 3000, 1)
subset_idx("t10k-images-idx3-ubyte", 10000, 784)
subset_idx("t10k-labels-idx1-ubyte", 10000, 1)
shape <- c(28L, 28L)
invisible(.C("vexdlTrainDataMean", "mnist", dir, shape, 1L, "", "", file.path(dir, "mean.bin"), 0L))

description <- function(first, pretrain_first, mean) sprintf("
network { sequence { name: 'net'
  item { fully_connected { name: 'fc0' output: 128 activation { type: %s } param { biases {} } %s } }
  item { fully_connected { name: 'fc1' output: 64 activation { type: TANH } param { biases {} }
         pretrain { gaussian { scale: 0.1 } } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } }
} }
%s
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { rms_prop { } learning_rate: 0.0005 }
", first, pretrain_first, if (mean) "data_transform { mean_data_file: 'mean.bin' }" else "")

rates <- c(0.0001, 0.0005, 0.002, 0.01)
measure <- function(model) {
  m <- .C("vexdlCreateModel", model, "mnist", dir, shape, 1L, len = 0L, classes = 0L, mean = single(784), 0L)
  train <- function(params, beg, seed) {
    1 - .C("vexdlTrainModel", model, "mnist", dir, shape, 1L, "", "", params = params, m$len, m$mean, 784L, beg,
           300L, 0L, 64L, as.single(0.0005), 1L, single(300), result = single(1), seed, 0L)$result
  }
  pretrained <- function(rate, seed) {
    .C("vexdlPretrainModel", model, "mnist", dir, shape, 1L, "", "", params = single(m$len), m$len, m$mean, 784L,
       0L, 300L, 0L, 64L, as.single(rate), seed, 0L)$params
  }
  t(vapply(seeds, function(seed) {
    c(fresh = train(single(m$len), 0L, seed),
      setNames(vapply(rates, function(r) train(pretrained(r, seed), 1L, seed), 0), sprintf("pre %g", rates)))
  }, numeric(1 + length(rates))))
}

nets <- list("RELU (masked 0.3)" = c("RELU", "pretrain { masked { dropout: 0.3 } }"), "SIGMOID" = c("SIGMOID", ""))
for (net in names(nets)) for (mean in c(FALSE, TRUE)) {
  cat(sprintf("\n784 -> 128 %s -> 64 TANH (gaussian 0.1) -> 10, %s\n", net,
              if (mean) "bytes minus the mean" else "raw bytes"))
  acc <- measure(description(nets[[net]][1], nets[[net]][2], mean))
  rownames(acc) <- paste("seed", seeds)
  print(round(acc, 4))
  for (k in colnames(acc))
    cat(sprintf("  %-9s median %.3f, range %.3f to %.3f, above the fresh start in %d of %d seeds\n", k,
                median(acc[, k]), min(acc[, k]), max(acc[, k]), sum(acc[, k] > acc[, "fresh"]), nrow(acc)))
}
