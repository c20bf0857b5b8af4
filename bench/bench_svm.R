# SVM training of vexdplus against LIBSVM's svm-train (libsvm-tools) on the
# same data and parameters, in one run:
#
#   Rscript bench/bench_svm.R build/lib/vexdplus.so [scale]
#
# Data sets (r-cran-mlbench): LetterRecognition (20,000 samples, 26 classes)
# and mlbench.twonorm (50,000 samples, two classes); scale < 1 takes that
# fraction of both for a quick run. Each is split 80/20; both sides train on
# the same file contents with the same C, gamma and tolerance and predict the
# held-out part. Prints training seconds, the time ratio (LIBSVM / vexdplus:
# above 1 means vexdplus is faster), held-out accuracy and support vectors.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
scale <- if (length(args) >= 2) as.numeric(args[[2]]) else 1
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "..", "tests", "R", "svm_helper.R"))
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(mlbench))
if (!nzchar(Sys.which("svm-train"))) stop("svm-train (libsvm-tools) is not installed")

write_libsvm <- function(x, y, path) {
  lines <- vapply(seq_len(nrow(x)), function(i) {
    nz <- which(x[i, ] != 0)
    paste(c(format(y[i]), sprintf("%d:%.8g", nz, x[i, nz])), collapse = " ")
  }, character(1))
  writeLines(lines, path)
}

run <- function(name, x, y, cost, gamma) {
  set.seed(1)
  test <- sample(nrow(x), round(nrow(x) / 5))
  xtr <- x[-test, , drop = FALSE]; ytr <- y[-test]
  dir <- tempfile("bench_svm"); dir.create(dir)
  train_file <- file.path(dir, "train"); test_file <- file.path(dir, "test")
  write_libsvm(xtr, ytr, train_file); write_libsvm(x[test, , drop = FALSE], y[test], test_file)
  model_file <- file.path(dir, "model"); out_file <- file.path(dir, "out")
  libsvm_time <- system.time(system2("svm-train", c("-s", "0", "-t", "2", "-c", cost, "-g", gamma, "-e", "0.001",
                                                    "-m", "100", "-h", "1", train_file, model_file), stdout = FALSE))[["elapsed"]]
  predicted <- as.numeric(readLines({ system2("svm-predict", c(test_file, model_file, out_file), stdout = FALSE); out_file }))
  libsvm_sv <- as.integer(sub("total_sv ", "", grep("^total_sv", readLines(model_file), value = TRUE)))
  libsvm_acc <- 100 * mean(predicted == y[test])

  ours_time <- system.time(invisible(capture.output(
    m <- svm_train(xtr, ytr, kernel = 2L, gamma = gamma, cost = cost, eps = 0.001, cache = 100L))))[["elapsed"]]
  ours_acc <- 100 * mean(svm_predict(m, x[test, , drop = FALSE])$predictions == y[test])
  unlink(dir, recursive = TRUE)
  cat(sprintf("%-18s n=%6d  LIBSVM %8.2f s  vexdplus %8.2f s  ratio %5.2f | accuracy %6.2f%% / %6.2f%% | SVs %6d / %6d\n",
              name, nrow(xtr), libsvm_time, ours_time, libsvm_time / ours_time, libsvm_acc, ours_acc,
              libsvm_sv, m$totalSV))
}

data(LetterRecognition)
letters_x <- as.matrix(LetterRecognition[, -1]) / 15
letters_y <- as.integer(LetterRecognition$lettr)
keep <- seq_len(round(nrow(letters_x) * scale))
run("letters (26)", letters_x[keep, ], letters_y[keep], cost = 10, gamma = 2)

set.seed(2)
two <- mlbench.twonorm(round(50000 * scale / 0.8), d = 20)
run("twonorm (2)", two$x, as.integer(two$classes), cost = 1, gamma = 0.05)
