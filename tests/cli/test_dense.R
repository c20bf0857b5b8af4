# Dense data: one model whichever door the values come through (the
# program's data file, read dense or as compressed rows, with or without -X;
# vexSvmTrain with dense or compressed rows, given by R or read by
# vexSvmPreloadData and vexSvmLoadData), its probability fit included, and
# one prediction of a test file read either way; and a kernel cache that the
# address space cannot hold is made smaller, not a failure.
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
# R's doors need the library, which the sanitized tree does not build.
through_r <- nzchar(Sys.getenv("VEXDPLUS_LIB"))
if (through_r) invisible(load_vexdplus())

# Every value as R holds it, so that the program reads what R passes; the
# rows of stored also store their zeros ("3:0").
write_exact <- function(path, y, x, stored = integer(0)) {
  writeLines(vapply(seq_len(nrow(x)), function(i) {
    nz <- if (i %in% stored) seq_len(ncol(x)) else which(x[i, ] != 0)
    paste(c(y[i], sprintf("%d:%.17g", nz, x[i, nz])), collapse = " ")
  }, ""), path)
}

# Three classes of 150 rows of 12 features: every value stored (the program
# reads such a file dense, and R's compressed rows store every column), the
# same far from the origin (trained and predicted about a centre), half of
# them 0 (a file the program reads as compressed rows; also from a file
# whose first 25 rows store their zeros, which a model file leaves out as
# dense rows do), and a tenth of them stored about the origin at a spread of
# 50 (gamma times the largest squared norm above 1024: centred, as every
# column holds zeros, on no column in either layout). Kernel rows and blocks
# of them, and the folds' decision values of the probability fit, sum the
# same products in the same order through every door, so the model files
# are the same byte for byte, and so are the probabilities predicted from
# the file read dense and as compressed rows.
set.seed(7)
full <- matrix(runif(150 * 12, 0.1, 1), 150, 12)
half <- full * matrix(rbinom(150 * 12, 1, 0.5), 150, 12)
spread <- matrix(rnorm(150 * 12, 0, 50) * rbinom(150 * 12, 1, 0.1), 150, 12)
for (shape in list(list(name = "every value stored", x = full), list(name = "far out", x = full + 1e6),
                   list(name = "half the values 0", x = half, stored = 1:25),
                   list(name = "a tenth stored, spread 50", x = spread, ranked = TRUE))) {
  x <- shape$x
  score <- x %*% seq(-1, 1, length.out = 12)
  # Rows all 0 are many in the sparsest shape: classes of equal sizes there.
  y <- as.integer(cut(if (isTRUE(shape$ranked)) rank(score, ties.method = "first") else score, 3))
  write_exact("doors.txt", y, x)
  if (!is.null(shape$stored)) write_exact("zeros.txt", y, x, shape$stored)
  # C-classification starts from 0; nu-classification from a gradient that
  # sums blocks of kernel rows; regression's probability model is a scale.
  for (type in c(0L, 1L, 3L)) {
    options <- c("-s", type, "-n", "0.2", "-g", "0.25", "-b", "1", "-R", "1")
    models <- character(0)
    for (file in c("doors.txt", if (!is.null(shape$stored)) "zeros.txt")) for (dense in c(FALSE, TRUE)) {
      door <- paste0("the program", if (file == "zeros.txt") " on stored zeros", if (dense) ", -X")
      run("vexsvm-train", "-q", if (dense) "-X", options, file, "doors.model")
      models[door] <- paste(readLines("doors.model"), collapse = "\n")
    }
    predicted <- lapply(c(FALSE, TRUE), function(dense) {
      run("vexsvm-predict", "-q", if (dense) "-X", "-b", "1", "doors.txt", "doors.model", "doors.out")
      readLines("doors.out")
    })
    check_equal(predicted[[2]], predicted[[1]],
                paste(shape$name, "-s", type, "- predicted with -X as without"))
    for (sparse in if (through_r) c(FALSE, TRUE) else logical(0)) {
      read <- svm_read("doors.txt", sparse)
      for (door in c("R", "R, read by the preload")) {
        values <- if (door == "R") x else read$x
        labels <- if (door == "R") y else read$y
        m <- quiet(svm_train(values, labels, type = type, nu = 0.2, gamma = 0.25, sparse = sparse,
                             probability = TRUE))
        svm_save(m, "doors.rmodel", ncol(x))
        models[paste(door, if (sparse) "compressed rows" else "dense")] <- paste(readLines("doors.rmodel"),
                                                                                 collapse = "\n")
      }
    }
    for (door in names(models)[-1]) {
      check_equal(models[[door]], models[[1]],
                  paste(shape$name, "-s", type, "-", door, "gives the model of", names(models)[1]))
    }
  }
}

# A cache of 1,000 MB asked for 4,000 rows: the whole kernel matrix, 131 MB.
# Under a limit on the address space where the smallest cache trains with
# 48 MB to spare, the cache keeps fewer rows and the model is the same.
# AddressSanitizer's shadow memory does not fit such a limit: there the case
# is left out.
if (!nzchar(Sys.getenv("ASAN_OPTIONS"))) {
  set.seed(8)
  x <- matrix(runif(4000 * 2), 4000, 2)
  write_data("cache.txt", ifelse(x[, 1] + x[, 2] > 1, 1, -1), x)
  limited <- function(mb, ...) {
    system2("prlimit", c(sprintf("--as=%.0f", mb * 2^20), file.path(bin, "vexsvm-train"), "-q", ...),
            stdout = FALSE, stderr = FALSE)
  }
  # The smallest limit (to 8 MB) at which the smallest cache trains.
  low <- 0
  high <- 4096
  while (high - low > 8) {
    mid <- (low + high) / 2
    if (limited(mid, "-m", "0", "cache.txt", "cache0.model") == 0) high <- mid else low <- mid
  }
  check(high < 4096, "the smallest cache trains under some limit on the address space")
  trained <- limited(high + 48, "-m", "1000", "cache.txt", "cache.model") == 0
  check(trained, sprintf("a cache of 1,000 MB under a limit of %.0f MB trains", high + 48))
  run("vexsvm-train", "-q", "-m", "1000", "cache.txt", "whole.model")
  if (trained) check_equal(readLines("cache.model"), readLines("whole.model"), "the smaller cache gives the same model")
}

finish()
