# A test score that overflows keeps the training. One pixel is 0 in every
# training image, so batch norm's running variance is 0 there, and 255 in
# test record 17, whose value then reaches the ELU layer at about 80,000
# and overflows. Training against that test set runs to the end: its report
# lines and its result say NaN and warnings name the record and the layer,
# and it returns the parameters and costs of a run against the same test
# set with that pixel 0 (the same draws: the test set has the same size),
# which predict alike. Prediction of record 17 still fails, naming it.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())

dir <- file.path(tempdir(), "nonfinite")
dir.create(dir, showWarnings = FALSE)
set.seed(3)
write_idx <- function(path, prefix, images, labels) {
  con <- file(file.path(path, paste0(prefix, "-images-idx3-ubyte")), "wb")
  writeBin(as.integer(c(2051, ncol(images), 28, 28)), con, size = 4, endian = "big")
  writeBin(as.raw(images), con)
  close(con)
  con <- file(file.path(path, paste0(prefix, "-labels-idx1-ubyte")), "wb")
  writeBin(as.integer(c(2049, length(labels))), con, size = 4, endian = "big")
  writeBin(as.raw(labels), con)
  close(con)
}
pixel <- 100
train_x <- matrix(sample(0:255, 784 * 200, replace = TRUE), 784)
train_x[pixel, ] <- 0
test_x <- matrix(sample(0:255, 784 * 50, replace = TRUE), 784)
test_x[pixel, ] <- 0
train_y <- sample(0:9, 200, replace = TRUE)
test_y <- sample(0:9, 50, replace = TRUE)
clean <- file.path(dir, "clean")
bad <- file.path(dir, "bad")
for (d in c(clean, bad)) {
  dir.create(d, showWarnings = FALSE)
  write_idx(d, "train", train_x, train_y)
}
write_idx(clean, "t10k", test_x, test_y)
test_x[pixel, 17] <- 255
write_idx(bad, "t10k", test_x, test_y)

model <- "
network { sequence { name: 'net'
  item { batch_norm { name: 'bn' } }
  item { fully_connected { name: 'fc1' output: 16 activation { type: ELU } param { biases {} } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } }
} }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { } learning_rate: 0.001 }
"
shape <- c(28L, 28L)
len <- .C("vexdlCreateModel", model, "mnist", clean, shape, 1L, len = 0L, classes = 0L, mean = single(784), 0L)$len
# 30 iterations, a report every 10 on the whole test set (batches of 50).
train <- function(data) {
  lines <- capture.output(r <- .C("vexdlTrainModel", model, "mnist", data, shape, 1L, "", "", params = single(len),
                                  len, single(784), 784L, 0L, 30L, 10L, 50L, as.single(0), 1L, costs = single(30),
                                  result = single(1), 5L, 1L))
  c(r, list(lines = lines))
}
good <- train(clean)
got <- train(bad)

check(is.finite(good$result), "a clean test set gives a test error")
check(is.nan(got$result), "a test score that is not finite gives a test error of NaN")
check(identical(got$params, good$params), "the trained parameters come back")
check(identical(got$costs, good$costs), "the costs come back")
reports <- grep("^training @iter", got$lines, value = TRUE)
check_equal(sub(", accuracy.*", "", reports), sub(", accuracy.*", "", grep("^training @iter", good$lines, value = TRUE)),
            "the report lines keep their iterations and costs")
check(all(grepl("accuracy nan%$", reports)) && length(reports) == 3, "the reports' accuracy is NaN")
warnings <- grep("^Warning", got$lines, value = TRUE)
check_equal(length(warnings), 2L, "one warning for the reports, one for the final pass")
check(grepl(paste0("^Warning: the scores of 1 of the 50 samples of the test batch at iteration 10 are not finite ",
                   "\\(the first: sample [0-9]+ of the batch, whose values left the single-precision range in ",
                   "layer 'fc1'\\); its accuracy is NaN$"), warnings[1]), warnings[1])
check_equal(warnings[2], paste("Warning: the scores of 1 of the 50 test records are not finite (the first: record 17,",
                               "whose values left the single-precision range in layer 'fc1'); the test error is NaN"),
            "the final pass names the record and the layer")

predict <- function(params, x) {
  .C("vexdlPredict", model, shape, 1L, params, len, single(784), 784L, 10L, ncol(x), as.raw(x),
     out = single(10 * ncol(x)), 0L)$out
}
others <- test_x[, -17]
scores <- predict(got$params, others)
check(identical(scores, predict(good$params, others)), "the returned parameters predict as the clean run's")
check_error(predict(got$params, test_x), paste("The class probabilities of sample 17 are not finite: a value in the",
                                               "network left the single-precision range"),
            "prediction of record 17 still fails, naming it")
finish()
