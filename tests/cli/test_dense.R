# Dense data: one model whichever door the values come through (the
# program's data file, read dense or as compressed rows, with or without -X;
# vexSvmTrain with dense or compressed rows, given by R or read by
# vexSvmPreloadData and vexSvmLoadData).
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))
Sys.setenv(VEXDPLUS_LIB = file.path(dirname(bin), "lib", "vexdplus.so"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())

# Every value as R holds it, so that the program reads what R passes.
write_exact <- function(path, y, x) {
  writeLines(vapply(seq_len(nrow(x)), function(i) {
    nz <- which(x[i, ] != 0)
    paste(c(y[i], sprintf("%d:%.17g", nz, x[i, nz])), collapse = " ")
  }, ""), path)
}

# Three classes of 150 rows of 12 features: every value stored (the program
# reads such a file dense, and R's compressed rows store every column), and
# half of them 0 (a file the program reads as compressed rows). Kernel rows
# sum the same products in the same order through every door, so the model
# files are the same byte for byte.
set.seed(7)
full <- matrix(runif(150 * 12, 0.1, 1), 150, 12)
half <- full * matrix(rbinom(150 * 12, 1, 0.5), 150, 12)
for (shape in list(list(name = "every value stored", x = full), list(name = "half the values 0", x = half))) {
  x <- shape$x
  y <- as.integer(cut(x %*% seq(-1, 1, length.out = 12), 3))
  write_exact("doors.txt", y, x)
  models <- character(0)
  for (dense in c(FALSE, TRUE)) {
    door <- if (dense) "the program, -X" else "the program"
    run("vexsvm-train", "-q", if (dense) "-X", "-g", "0.25", "doors.txt", "doors.model")
    models[door] <- paste(readLines("doors.model"), collapse = "\n")
  }
  for (sparse in c(FALSE, TRUE)) {
    read <- svm_read("doors.txt", sparse)
    for (door in c("R", "R, read by the preload")) {
      values <- if (door == "R") x else read$x
      m <- quiet(svm_train(values, if (door == "R") y else read$y, gamma = 0.25, sparse = sparse))
      svm_save(m, "doors.rmodel", ncol(x))
      models[paste(door, if (sparse) "compressed rows" else "dense")] <- paste(readLines("doors.rmodel"), collapse = "\n")
    }
  }
  for (door in names(models)[-1]) {
    check_equal(models[[door]], models[[1]], paste(shape$name, "-", door, "gives the model of", names(models)[1]))
  }
}

finish()
