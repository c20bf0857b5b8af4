# End to end on real data (R's iris and quakes) against the libsvm-tools
# programs with the same options: scaled values, predicted labels (at least
# 99% agree, accuracy within one sample) and regression errors (within 1%).
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

accuracy <- function(predicted, truth) sum(predicted == truth)
mse <- function(predicted, truth) mean((predicted - truth)^2)

# --- scaling against svm-scale
writeLines(oracle("svm-scale", "-s", "iris.orange", iris_file), "iris.oscaled")
r <- run("vexsvm-scale", "-q", "-s", "iris.range", iris_file, "iris.scaled")
check_equal(r$status, 0L, "scale iris")
ours <- read_data("iris.scaled")
theirs <- read_data("iris.oscaled")
check_equal(ours$y, theirs$y, "scaling keeps the labels")
check(max(abs(ours$x - theirs$x)) < 1e-5, "iris features scaled to [-1, 1] as svm-scale does")

quakes_head <- "quakes-400.txt"
writeLines(readLines(quakes_file)[1:400], quakes_head)
writeLines(oracle("svm-scale", "-l", "0", "-u", "1", "-y", "0", "1", quakes_head), "quakes.oscaled")
r <- run("vexsvm-scale", "-q", "-x", "0:1", "-y", "0:1", quakes_head, "quakes.yscaled")
ours <- read_data("quakes.yscaled")
theirs <- read_data("quakes.oscaled")
check(r$status == 0L && max(abs(ours$x - theirs$x)) < 1e-5 && max(abs(ours$y - theirs$y)) < 1e-5,
      "quakes features and labels scaled to [0, 1] as svm-scale does")

# --- classification: types, kernels and weights on the scaled iris
truth <- read_labels("iris.scaled")
cases <- list(
  c("-s", "0", "-t", "2"),
  c("-s", "0", "-t", "0", "-c", "10"),
  c("-s", "0", "-t", "1", "-g", "0.5", "-r", "1", "-d", "2"),
  c("-s", "0", "-t", "3", "-g", "0.05", "-r", "-0.5"),
  c("-s", "1", "-n", "0.3"),
  c("-s", "2", "-n", "0.2"))
for (opts in cases) {
  label <- paste(opts, collapse = " ")
  run("vexsvm-train", "-q", opts, "iris.scaled", "ours.model")
  r <- run("vexsvm-predict", "-q", "iris.scaled", "ours.model", "ours.out")
  oracle("svm-train", "-q", opts, "iris.scaled", "theirs.model")
  oracle("svm-predict", "iris.scaled", "theirs.model", "theirs.out")
  p <- read_predictions("ours.out")$values[, 1]
  q <- as.numeric(readLines("theirs.out"))
  check(r$status == 0L && length(p) == 150, paste("predicts every flower:", label))
  check(mean(p == q) >= 0.99, paste("labels agree with svm-predict:", label, "-", sum(p != q), "differ"))
  if (opts[2] != "2") {
    check(abs(accuracy(p, truth) - accuracy(q, truth)) <= 1, paste("accuracy within one sample:", label))
  }
}

# Class weights: "-w label:weight ..." against svm-train's -wLABEL weight.
run("vexsvm-train", "-q", "-t", "0", "-c", "0.05", "-w", "1:4 3:0.2", "iris.scaled", "ours.model")
run("vexsvm-predict", "-q", "iris.scaled", "ours.model", "ours.out")
oracle("svm-train", "-q", "-t", "0", "-c", "0.05", "-w1", "4", "-w3", "0.2", "iris.scaled", "theirs.model")
oracle("svm-predict", "iris.scaled", "theirs.model", "theirs.out")
p <- read_predictions("ours.out")$values[, 1]
q <- as.numeric(readLines("theirs.out"))
check(mean(p == q) >= 0.99, "class weights: labels agree with svm-predict")
run("vexsvm-train", "-q", "-t", "0", "-c", "0.05", "iris.scaled", "plain.model")
check(!identical(readLines("plain.model"), readLines("ours.model")), "class weights change the model")

# --- regression on the scaled quakes, labels in magnitude units
writeLines(oracle("svm-scale", quakes_head), "quakes.scaled")
magnitude <- read_labels("quakes.scaled")
for (opts in list(c("-s", "3", "-p", "0.05"), c("-s", "4", "-n", "0.4"))) {
  label <- paste(opts, collapse = " ")
  run("vexsvm-train", "-q", opts, "quakes.scaled", "ours.model")
  r <- run("vexsvm-predict", "quakes.scaled", "ours.model", "ours.out")
  oracle("svm-train", "-q", opts, "quakes.scaled", "theirs.model")
  oracle("svm-predict", "quakes.scaled", "theirs.model", "theirs.out")
  p <- read_predictions("ours.out")$values[, 1]
  q <- as.numeric(readLines("theirs.out"))
  check(abs(mse(p, magnitude) / mse(q, magnitude) - 1) < 0.01,
        paste("mean squared error within 1% of svm-predict:", label))
  printed_mse <- as.numeric(sub("Mean squared error = ", "", grep("^Mean squared error = ", r$lines, value = TRUE)))
  check(isTRUE(abs(printed_mse / mse(p, magnitude) - 1) < 1e-4), paste("printed error is the file's error:", label))
}

# Labels scaled to [0, 1] for training: predictions come back in magnitude
# units, and the printed error is in those units too.
run("vexsvm-train", "-q", "-s", "3", "-p", "0.02", "-y", "0:1", "quakes.scaled", "y.model")
r <- run("vexsvm-predict", "quakes.scaled", "y.model", "y.out")
check(any(grepl("^Y-scale", readLines("y.model"))), "the model keeps the label scale")
writeLines(oracle("svm-scale", "-l", "-1", "-u", "1", "-y", "0", "1", quakes_head), "quakes.y01")
oracle("svm-train", "-q", "-s", "3", "-p", "0.02", "quakes.y01", "theirs.model")
oracle("svm-predict", "quakes.y01", "theirs.model", "theirs.out")
q <- as.numeric(readLines("theirs.out")) * diff(range(magnitude)) + min(magnitude)
p <- read_predictions("y.out")$values[, 1]
check(max(abs(p - q)) < 0.01 * diff(range(magnitude)), "label-scaled predictions match svm-predict after unscaling")
printed_mse <- as.numeric(sub("Mean squared error = ", "", grep("^Mean squared error = ", r$lines, value = TRUE)))
check(isTRUE(abs(printed_mse / mse(p, magnitude) - 1) < 1e-4), "label-scaled printed error is in label units")

# The printed squared correlation is R's cor()^2 of the prediction file, also
# for labels large against their spread (raw sums of squares cancel there).
printed <- function(r, what) as.numeric(sub(".* = ", "", grep(what, r$lines, value = TRUE)))
for (shift in c(0, 1e6)) {
  d <- read_data("quakes.scaled")
  write_data("shifted.txt", d$y + shift, d$x)
  run("vexsvm-train", "-q", "-s", "3", "-p", "0.05", "shifted.txt", "shifted.model")
  r <- run("vexsvm-predict", "shifted.txt", "shifted.model", "shifted.out")
  p <- read_predictions("shifted.out")$values[, 1]
  r2 <- printed(r, "^Squared correlation coefficient = ")
  check(isTRUE(abs(r2 - cor(p, d$y)^2) < 1e-4), paste("printed squared correlation is cor()^2, labels shifted by", shift))
  r <- run("vexsvm-train", "-s", "3", "-p", "0.05", "-v", "3", "-R", "2", "shifted.txt")
  r2 <- printed(r, "^  Squared correlation coefficient = ")
  check(isTRUE(r2 >= 0 && r2 <= 1), paste("cross-validated squared correlation within [0, 1], labels shifted by", shift))
}

# --- probabilities: labels line, k values per sample summing to 1
run("vexsvm-train", "-q", "-b", "1", "-R", "3", "iris.scaled", "prob.model")
r <- run("vexsvm-predict", "-q", "-b", "1", "iris.scaled", "prob.model", "prob.out")
pr <- read_predictions("prob.out")
check(r$status == 0L && identical(pr$labels, c(1, 2, 3)) && startsWith(readLines("prob.out")[1], "labels: 1 2 3 "),
      "probability file starts with the labels line")
check(ncol(pr$values) == 4 && all(abs(rowSums(pr$values[, 2:4]) - 1) < 1e-6), "three probabilities per flower summing to 1")
check(mean(pr$values[, 1] == truth) > 0.95, "probability labels are accurate")
oracle("svm-train", "-q", "-b", "1", "iris.scaled", "theirs.model")
theirs <- oracle("svm-predict", "-b", "1", "iris.scaled", "theirs.model", "theirs.out")
tp <- read.table("theirs.out", skip = 1)
check(mean(abs(as.matrix(tp[, 2:4]) - pr$values[, 2:4])) < 0.05, "probabilities close to svm-predict's")

# --- two classes: a sample's probabilities are its model's own sigmoid of its
# decision value, 1 / (1 + exp(A f + B)) kept within 1e-7 of 0 and 1, and its
# complement, with nothing left to couple. The decision values are the model
# file's, formed here from its support vectors; the small probabilities of
# setosa against the rest (near 1e-3) were off by half.
model_value <- function(model, key) {
  line <- grep(paste0("^", key, " "), readLines(model), value = TRUE)
  as.numeric(strsplit(sub("^[^ ]+ ", "", line), " ")[[1]])
}
sigmoid_of <- function(model, x, kernel) {
  sv <- read_data(model)
  k <- if (kernel == "0") x %*% t(sv$x) else exp(-model_value(model, "Gamma:") * outer(rowSums(x^2), rowSums(sv$x^2), "+") +
                                              2 * model_value(model, "Gamma:") * x %*% t(sv$x))
  f <- as.numeric(k %*% sv$y) - model_value(model, "Rho:")
  q <- 1 / (1 + exp(model_value(model, "Probability_A:") * f + model_value(model, "Probability_B:")))
  pmin(pmax(q, 1e-7), 1 - 1e-7)
}
iris_x <- read_data("iris.scaled")$x
for (case in list(list(name = "setosa against the rest, linear", y = ifelse(truth == 1, 1, 2), options = c("-t", "0")),
                  list(name = "setosa against the rest, radial", y = ifelse(truth == 1, 1, 2), options = c("-t", "2")),
                  list(name = "versicolor against virginica, linear", rows = 51:150, options = c("-t", "0")),
                  list(name = "versicolor against virginica, nu, radial", rows = 51:150,
                       options = c("-s", "1", "-t", "2", "-g", "2")))) {
  rows <- if (is.null(case$rows)) 1:150 else case$rows
  y <- if (is.null(case$y)) truth[rows] else case$y
  write_data("two.txt", y, iris_x[rows, ])
  run("vexsvm-train", "-q", "-b", "1", "-R", "3", case$options, "two.txt", "two.model")
  run("vexsvm-predict", "-q", "-b", "1", "two.txt", "two.model", "two.out")
  p <- read_predictions("two.out")$values
  expected <- sigmoid_of("two.model", iris_x[rows, ], case$options[which(case$options == "-t") + 1])
  off <- max(abs(p[, 2] - expected) / expected)
  check(off < 1e-9 && max(abs(p[, 2] + p[, 3] - 1)) < 1e-15,
        sprintf("%s: printed probabilities are the sigmoid's (off by %.3g of it)", case$name, off))
}

finish()
