# Deep-learning demonstration on Fashion-MNIST through the library's .C entry
# points: a small convolutional network (its input normalised by a batch
# normalisation layer, since the pixels come as bytes) is described in protobuf text,
# sized, trained, scored on the 10,000 test images and used for prediction;
# the data set is then copied into LMDB and training continues from the
# written parameters on the LMDB copy.
#   Rscript scripts/demo-dl.R build/lib/vexdplus.so data/fashion-mnist [iterations]
args <- commandArgs(TRUE)
lib <- args[1]
data <- normalizePath(args[2])
iterations <- if (length(args) >= 3) as.integer(args[3]) else 2500L
dyn.load(lib)
invisible(.C("onLoadEx", ""))
classes <- c("T-shirt/top", "Trouser", "Pullover", "Dress", "Coat", "Sandal", "Shirt", "Sneaker", "Bag",
             "Ankle boot")

# The model description, beside this script.
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
model <- paste(readLines(file.path(here, "fashion-net.prototxt")), collapse = "\n")
work <- file.path(tempdir(), "fashion")
dir.create(work, showWarnings = FALSE)
shape <- c(28L, 28L)
seconds <- function(t0) sprintf("%.1f s", as.numeric(Sys.time() - t0, units = "secs"))

cat("== the training images' mean\n")
invisible(.C("vexdlTrainDataMean", "mnist", data, shape, 1L, "", "", file.path(work, "fashion-mean.bin"), 0L))

cat("== the model\n")
m <- .C("vexdlCreateModel", model, "mnist", work, shape, 1L, len = 0L, classes = 0L, mean = single(784), 0L)
cat(sprintf("%d classes, %d floats of parameters and optimizer state\n", m$classes, m$len))
for (layer in c("conv1", "conv2", "fc1", "fc2")) {
  w <- .C("vexdlLayerWeights", layer, model, "mnist", shape, 1L, info = integer(4), offset = 0L)
  cat(sprintf("  %-5s weights %2d x %2d x %2d channels -> %3d outputs at offset %d\n", layer, w$info[1], w$info[2],
              w$info[3], w$info[4], w$offset))
}

train <- function(format, dir, train_name, test_name, params, start, count) {
  .C("vexdlTrainModel", model, format, dir, shape, 1L, train_name, test_name, params = params, m$len, m$mean, 784L,
     as.integer(start), as.integer(count), 300L, 64L, as.single(0.001), 1L, costs = single(count),
     result = single(1), 42L, 1L)
}

cat(sprintf("== training %d batches of 64 from the idx files\n", iterations))
t0 <- Sys.time()
r <- train("mnist", data, "", "", single(m$len), 0, iterations)
cat(sprintf("test accuracy %.2f%% after %s\n", 100 * (1 - r$result), seconds(t0)))

cat("== prediction of the first test images\n")
images <- readBin(file.path(data, "t10k-images-idx3-ubyte"), "raw", 16 + 784 * 8)[-(1:16)]
truth <- as.integer(readBin(file.path(data, "t10k-labels-idx1-ubyte"), "raw", 8 + 8)[-(1:8)])
p <- .C("vexdlPredict", model, shape, 1L, r$params, m$len, m$mean, 784L, 10L, 8L, images, out = single(80), 0L)
scores <- matrix(p$out, 10)
guess <- max.col(t(scores))
for (i in 1:8)
  cat(sprintf("  image %d: %-12s (p = %.2f), truly %s\n", i, classes[guess[i]], scores[guess[i], i],
              classes[truth[i] + 1]))

cat("== the data set copied into LMDB; training continues there from the written parameters\n")
dbs <- file.path(work, c("fashion-train-db", "fashion-test-db"))
unlink(dbs, recursive = TRUE)
invisible(.C("vexdlCreateLmdb", "mnist", data, shape, 1L, "", "", dbs[1], dbs[2], 1L))
t0 <- Sys.time()
more <- 300L
r2 <- train("lmdb", "", dbs[1], dbs[2], r$params, iterations, more)
cat(sprintf("test accuracy %.2f%% after %d more batches from LMDB (%s)\n", 100 * (1 - r2$result), more, seconds(t0)))
invisible(.C("onUnload"))
