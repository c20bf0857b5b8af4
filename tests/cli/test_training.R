# Training end to end on shapes that once defeated it, against svm-train and
# svm-predict: many small classes (memory proportional to the data and the
# model, not to the number of class pairs), nu-classification on rows that
# all look alike, and nu-classification with probabilities on MASS::fgl.
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))
suppressPackageStartupMessages(library(MASS))

predicted <- function(path) as.numeric(sub(" .*", "", readLines(path)))

# --- 400 classes of 2 rows each (79,800 class pairs): the model and its
# predictions are svm-train's, and the peak memory stays within 100 MB or
# four times svm-train's (it once took 2.2 GB). AddressSanitizer's shadow
# memory makes the sanitized tree's figures meaningless: there only the
# agreement is checked.
set.seed(11)
k <- 400
cls <- rep(seq_len(k), each = 2)
grid <- cbind((cls - 1) %% 20, (cls - 1) %/% 20) / 20 + matrix(runif(2 * k * 2, 0, 0.01), ncol = 2)
writeLines(sprintf("%d 1:%.6f 2:%.6f", cls, grid[, 1], grid[, 2]), "classes.txt")
ours <- peak_kb(file.path(bin, "vexsvm-train"), "-q", "-g", "200", "classes.txt", "classes.model")
theirs <- peak_kb("svm-train", "-q", "-g", "200", "classes.txt", "classes.lmodel")
if (!nzchar(Sys.getenv("ASAN_OPTIONS"))) {
  check(ours <= max(4 * theirs, 100 * 1024),
        sprintf("400 classes: peak %.0f MB (svm-train %.0f MB)", ours / 1024, theirs / 1024))
}
run("vexsvm-predict", "-q", "classes.txt", "classes.model", "classes.out")
oracle("svm-predict", "classes.txt", "classes.lmodel", "classes.lout")
p <- predicted("classes.out")
check(identical(p, predicted("classes.lout")) && mean(p == cls) > 0.95,
      "400 classes: the labels of svm-predict with svm-train's model")

# --- nu-classification on identical rows: no margin, yet a finite model
# (svm-train writes rho -nan) that predicts as svm-train's does.
for (value in c("0", "1e-300")) {
  writeLines(sprintf("%d 1:%s 2:%s", c(1, 1, 2, 2, 1, 2), value, value), "alike.txt")
  r <- run("vexsvm-train", "-q", "-s", "1", "alike.txt", "alike.model")
  rho <- as.numeric(sub("^Rho: ", "", grep("^Rho:", readLines("alike.model"), value = TRUE)))
  check(r$status == 0L && is.finite(rho), paste("nu-classification on rows of", value, "has a finite rho"))
  run("vexsvm-predict", "-q", "alike.txt", "alike.model", "alike.out")
  oracle("svm-train", "-q", "-s", "1", "alike.txt", "alike.lmodel")
  oracle("svm-predict", "alike.txt", "alike.lmodel", "alike.lout")
  check_equal(predicted("alike.out"), predicted("alike.lout"), paste("rows of", value, "predicted as svm-predict"))
}

# --- MASS::fgl scaled, nu 0.2 with probabilities: feasible for every pair
# of its 6 classes, though not for every fold of the probability fit;
# svm-train -b 1 trains, and so must we, for every seed.
fx <- scale(as.matrix(fgl[, 1:9]))
writeLines(sprintf("%d %s", as.integer(fgl$type),
                   apply(fx, 1, function(v) paste(sprintf("%d:%.17g", 1:9, v), collapse = " "))), "fgl.txt")
oracle("svm-train", "-q", "-s", "1", "-n", "0.2", "-g", "0.15", "-b", "1", "fgl.txt", "fgl.lmodel")
oracle("svm-predict", "fgl.txt", "fgl.lmodel", "fgl.lout")
for (seed in 1:5) {
  r <- run("vexsvm-train", "-q", "-s", "1", "-n", "0.2", "-g", "0.15", "-b", "1", "-R", seed, "fgl.txt", "fgl.model")
  if (!check(r$status == 0L, sprintf("fgl nu 0.2 -b 1 seed %d trains", seed))) next
  run("vexsvm-predict", "-q", "fgl.txt", "fgl.model", "fgl.out")
  check(mean(predicted("fgl.out") == predicted("fgl.lout")) > 0.97, sprintf("fgl seed %d labels agree", seed))
}
r <- run("vexsvm-train", "-q", "-s", "1", "-n", "0.5", "fgl.txt", "fgl.model")
check_failure(r, paste("Error: there is no feasible solution for the nu value: labels 1 and 3 have 70 and 17 rows,",
                       "and nu x (70 + 17) / 2 = 21.75 exceeds 17."), "fgl nu 0.5 is refused, naming the pair")

# --- Data far from the origin (values left as recorded, like timestamps).
# Two radial vectors at (1e8, 1e8) and (1e8 + 10, 1e8), rho 0.5, label
# 1,000 points within 2 of the first as svm-predict does (the kernel's
# squared distance, from squared norms, once cancelled to noise and
# labelled hundreds of them wrong). Training on data
# shifted by 1e8 predicts shifted samples as svm-train's model of the data
# unshifted predicts them (svm-train's own model of the shifted data does
# not).
set.seed(12)
offset <- 1e8
vectors <- c("1 1:100000000 2:100000000", "-1 1:100000010 2:100000000")
writeLines(c("SvmType: smo-C-classification", "KernelType: radial", "Gamma: 1", "NrClass: 2", "TotalSV: 2", "Rho: 0.5",
             "Labels: 1 2", "NrSV: 1 1", "SV:", vectors), "far.model")
writeLines(c("svm_type c_svc", "kernel_type rbf", "gamma 1", "nr_class 2", "total_sv 2", "rho 0.5", "label 1 2",
             "nr_sv 1 1", "SV", vectors), "far.lmodel")
write_data("far.txt", rep(1, 1000), offset + matrix(runif(2000, -2, 2), 1000, 2))
run("vexsvm-predict", "-q", "far.txt", "far.model", "far.out")
oracle("svm-predict", "far.txt", "far.lmodel", "far.lout")
check_equal(predicted("far.out"), predicted("far.lout"), "radial vectors at 1e8 label as svm-predict")
# A regression model whose vectors hold a second column near 1e8 or leave it
# out, as the samples do: each value is the model's, evaluated from the
# differences, and svm-predict's (the squared norms of rows without the
# column once put values off by up to 1.5 times).
sv <- cbind(c(1, 2, 1.5, 3), c(offset + 1, offset + 2, 0, 0))
holey_line <- function(lead, x) sprintf("%.17g 1:%.17g%s", lead, x[, 1], ifelse(x[, 2] == 0, "", sprintf(" 2:%.17g", x[, 2])))
vectors <- holey_line(c(1, -0.5, 0.8, -1.2), sv)
writeLines(c("SvmType: smo-epsilon-regression", "KernelType: radial", "Gamma: 0.5", "NrClass: 2", "TotalSV: 4",
             "Rho: 0.25", "SV:", vectors), "holes.model")
writeLines(c("svm_type epsilon_svr", "kernel_type rbf", "gamma 0.5", "nr_class 2", "total_sv 4", "rho 0.25", "SV",
             vectors), "holes.lmodel")
x <- cbind(runif(200, 0, 4), offset + runif(200, 0, 4))
x[seq(1, 200, by = 2), 2] <- 0
writeLines(holey_line(rep(0, 200), x), "holes.txt")
expected <- (exp(-0.5 * (outer(x[, 1], sv[, 1], "-")^2 + outer(x[, 2], sv[, 2], "-")^2)) %*% c(1, -0.5, 0.8, -1.2)) - 0.25
run("vexsvm-predict", "-q", "holes.txt", "holes.model", "holes.out")
oracle("svm-predict", "holes.txt", "holes.lmodel", "holes.lout")
check(max(abs(predicted("holes.out") - expected)) < 1e-12, "a column at 1e8 that some rows leave out: the model's values")
check(max(abs(predicted("holes.lout") - expected)) < 1e-12, "a column at 1e8 that some rows leave out: svm-predict's values")
# Dense samples of one feature: the column is 0 in each.
writeLines(holey_line(rep(0, 100), x[x[, 2] == 0, ]), "holes1.txt")
run("vexsvm-predict", "-q", "-X", "holes1.txt", "holes.model", "holes1.out")
check(max(abs(predicted("holes1.out") - expected[x[, 2] == 0])) < 1e-12, "samples of one feature, read dense: the model's values")
blobs <- rbind(matrix(rnorm(120, 0, 0.7), 60, 2), matrix(rnorm(120, 1.5, 0.7), 60, 2))
labels <- rep(1:2, each = 60)
test <- matrix(runif(200, -1, 2.5), 100, 2)
for (opts in list(c("-t", "2", "-g", "0.5"), c("-t", "0"), c("-s", "1", "-t", "0"), c("-s", "3", "-t", "2", "-g", "0.5"))) {
  label <- paste(opts, collapse = " ")
  y <- if (opts[2] == "3") blobs[, 1] + blobs[, 2]^2 else labels
  write_data("near.txt", y, blobs)
  write_data("near-test.txt", rep(0, 100), test)
  write_data("far.txt", y, blobs + offset)
  write_data("far-test.txt", rep(0, 100), test + offset)
  run("vexsvm-train", "-q", opts, "far.txt", "far.model")
  run("vexsvm-predict", "-q", "far-test.txt", "far.model", "far.out")
  oracle("svm-train", "-q", opts, "near.txt", "near.lmodel")
  oracle("svm-predict", "near-test.txt", "near.lmodel", "near.lout")
  if (opts[2] == "3") {
    check(max(abs(predicted("far.out") - predicted("near.lout"))) < 0.01, paste(label, "at 1e8: svm-train's values at 0"))
  } else {
    check(mean(predicted("far.out") == predicted("near.lout")) >= 0.99, paste(label, "at 1e8: svm-train's labels at 0"))
  }
}
# Linear models at 1e12 (on a grid where the shift is exact), through the
# model file: the program trains about the columns' means m and writes the
# function it solved. Its predictions are those of the model it trains on
# the rows less m (the solver meets the same values), but for the rounding
# of rho, and those of the file evaluated in rational arithmetic: values to
# the rounding of the products, labels by the votes of the exact decision
# values (the classes' model with and without -b 1). Before, regression
# values were off by 7e-3, and 3 of 150 labels of a C-SVC at C 1000 with
# probabilities changed, which moved by up to 0.18.
python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
exact_values <- function(model, data) {
  out <- oracle(python, file.path(Sys.getenv("VEX_R_TESTS"), "exact_linear.py"), model, data)
  do.call(rbind, lapply(strsplit(out, " "), as.numeric))
}
column_means <- function(x) apply(x, 2, function(v) { s <- 0; for (e in v) s <- s + e; s / length(v) })
on_grid <- function(v) round(v * 4096) / 4096
set.seed(21)
x <- on_grid(matrix(runif(800, -2, 2), 200, 4))
iris4 <- as.matrix(datasets::iris[, 1:4])
cases <- list(list(opts = c("-s", "3", "-t", "0"), x = x + 1e12, y = as.numeric(x %*% c(1, -2, 0.5, 3)) + rnorm(200, sd = 0.03)),
              list(opts = c("-t", "0", "-c", "1000", "-b", "1", "-R", "1"), x = on_grid(iris4) + 1e12,
                   y = as.integer(datasets::iris$Species)))
for (case in cases) {
  label <- paste(case$opts, collapse = " ")
  classes <- "-b" %in% case$opts
  write_data("far.txt", case$y, case$x)
  write_data("near.txt", case$y, sweep(case$x, 2, column_means(case$x)))
  for (side in c("far", "near")) {
    run("vexsvm-train", "-q", case$opts, paste0(side, ".txt"), paste0(side, ".model"))
    run("vexsvm-predict", "-q", paste0(side, ".txt"), paste0(side, ".model"), paste0(side, ".out"))
    if (classes) run("vexsvm-predict", "-q", "-b", "1", paste0(side, ".txt"), paste0(side, ".model"), paste0(side, ".pout"))
  }
  exact <- exact_values("far.model", "far.txt")
  if (classes) {
    far <- read_predictions("far.pout")
    near <- read_predictions("near.pout")
    check_equal(far$values[, 1], near$values[, 1], paste(label, "at 1e12: the labels of the near model"))
    check(max(abs(far$values[, -1] - near$values[, -1])) < 1e-3, paste(label, "at 1e12: the near model's probabilities"))
    votes <- matrix(0, nrow(exact), 3)
    for (p in 1:3) {
      pair <- list(c(1, 2), c(1, 3), c(2, 3))[[p]]
      won <- ifelse(exact[, p] > 0, pair[1], pair[2])
      votes[cbind(seq_along(won), won)] <- votes[cbind(seq_along(won), won)] + 1
    }
    check_equal(predicted("far.out"), as.numeric(max.col(votes, ties.method = "first")),
                paste(label, "at 1e12: the labels of the written model's exact decision values"))
  } else {
    rho <- as.numeric(sub("Rho: ", "", grep("^Rho:", readLines("far.model"), value = TRUE)))
    check(max(abs(predicted("far.out") - predicted("near.out"))) <= 2^(floor(log2(abs(rho))) - 52) + 1e-12,
          paste(label, "at 1e12: the near model's values"))
    check(max(abs(predicted("far.out") - exact[, 1])) <= 1e-12, paste(label, "at 1e12: the written model's exact values"))
  }
}

finish()
