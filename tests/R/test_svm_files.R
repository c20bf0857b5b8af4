# Data files, model files and feature scaling through .C. Data files are
# checked against e1071's sparse reader, model files by parsing what was
# written and predicting with it, scaling against R's own arithmetic.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages({ library(e1071); library(SparseM) })

dir <- tempfile("vexsvm"); dir.create(dir)

# Data files as e1071 writes and reads them. e1071's reader trips over its
# own label column here, so it reads the samples of a label-free copy.
set.seed(3)
xd <- matrix(round(rnorm(60 * 7), 3), 60, 7) * (runif(60 * 7) < 0.4)
xd[, 7] <- 0
xd[xd[, 1] == 0 & rowSums(xd != 0) == 0, 1] <- 1
yd <- sample(c(-1, 1, 2.5), 60, replace = TRUE)
path <- file.path(dir, "data.txt")
write.matrix.csr(as.matrix.csr(xd), file = path, y = yd)
bare <- file.path(dir, "bare.txt")
writeLines(sub("^[^ ]+ ", "", readLines(path)), bare)
oracle <- as.matrix(read.matrix.csr(bare))
for (sparse in c(FALSE, TRUE)) {
  d <- svm_read(path, sparse)
  label <- if (sparse) "sparse" else "dense"
  check_equal(d$y, yd, paste(label, "data file labels"))
  check_equal(d$x, oracle, paste(label, "data file samples"), tolerance = 1e-15)
}
check_equal(svm_read(path, TRUE)$nnz, sum(xd != 0) + sum(grepl(":0( |$)", readLines(path))),
            "sparse nnz counts the pairs")

# A label without pairs is a sample of zeros; blank lines are skipped.
writeLines(c("1 2:3", "", "2", "3 1:1"), path)
d <- svm_read(path)
check(identical(d$y, c(1, 2, 3)) && identical(d$x, matrix(c(0, 3, 0, 0, 1, 0), 3, byrow = TRUE)),
      "label-only line")
# A file of labels alone reads as one feature of zeros.
writeLines(c("1", "", "2", "1"), path)
for (sparse in c(FALSE, TRUE)) {
  d <- svm_read(path, sparse)
  check(identical(d$y, c(1, 2, 1)) && identical(d$x, matrix(0, 3, 1)) && d$nnz == if (sparse) 0L else 3L,
        paste("labels only, sparse", sparse))
}
writeLines(character(0), path)
check_error(svm_read(path), paste0("No proper data is found in input file ", path,
                                   " (no line with a label)."), "empty data file")
writeLines("1 0:1", path)
check_error(svm_read(path), paste0("Base index underflow detected in sparse data: the feature index 0 in ", path,
                                   " at line 1 is below 1 (number the features from 1; vexsvm reads a file that ",
                                   "numbers them from 0 with the option -I 0)."), "index 0 with base 1")
# A compressed file is named as such, not by its first binary byte.
gz <- file.path(dir, "data.txt.gz")
writeLines("1 1:0.5", gzfile(gz))
check_error(svm_read(gz), paste0("Error in loading SVM numeric values in ", gz, " at line 1: the file looks ",
                                 "gzip-compressed (it starts with the bytes 1f 8b): decompress it first, e.g. ",
                                 "with gunzip."), "gzip-compressed data file")
# A repeated feature is refused; features in any other order read as sorted.
for (line in c("1 1:5.1 1:9.9 2:3.5", "1 2:3.5 1:5.1 2:1")) {
  writeLines(c("1 1:1", line), path)
  repeated <- if (startsWith(line, "1 1")) 1 else 2
  for (sparse in c(FALSE, TRUE)) {
    check_error(svm_read(path, sparse),
                sprintf("Error in loading SVM numeric values in %s at line 2: the feature index %d appears twice.",
                        path, repeated), paste("repeated feature:", line))
  }
}
sorted_path <- file.path(dir, "sorted.txt")
writeLines(c("1 2:3.5 4:1 1:5.1", "-1 3:2 1:1"), path)
writeLines(c("1 1:5.1 2:3.5 4:1", "-1 1:1 3:2"), sorted_path)
for (sparse in c(FALSE, TRUE)) {
  r <- .C("vexSvmLoadData", 2L, 4L, 5L, x = double(if (sparse) 5 else 8), y = double(2), colIdx = integer(5),
          rowPtr = integer(3), as.integer(sparse), path)
  s <- .C("vexSvmLoadData", 2L, 4L, 5L, x = double(if (sparse) 5 else 8), y = double(2), colIdx = integer(5),
          rowPtr = integer(3), as.integer(sparse), sorted_path)
  check(identical(r[c("x", "y", "colIdx", "rowPtr")], s[c("x", "y", "colIdx", "rowPtr")]),
        paste(if (sparse) "sparse" else "dense", "features out of order read as the sorted file"))
}
check_error(svm_read(file.path(dir, "none")), paste0("failed to open ", file.path(dir, "none"), ": No such file or directory."), "missing file")

# Model files: the text written, and a model parsed back from it predicts
# what the trained model predicts.
x <- as.matrix(iris[, 1:4]); y <- as.integer(iris$Species)
m <- quiet(svm_train(x, y, probability = TRUE))
model_path <- file.path(dir, "model.txt")
svm_save(m, model_path, 4)
text <- readLines(model_path)
# Compressed support vectors that store their zeros give the file of the
# same vectors held dense: values 0 are left out.
zeroed <- m
zeroed$sv[, 2] <- 0
zeroed$sv[1:5, 4] <- 0
zero_path <- file.path(dir, "zeroed.txt")
svm_save(zeroed, zero_path, 4)
dense_text <- readLines(zero_path)
svm_save(zeroed, zero_path, 4, stored = TRUE)
check(identical(readLines(zero_path), dense_text) && !any(grepl(":0( |$)", dense_text)),
      "support vectors that store zeros are saved as dense ones")
check_equal(text[1:5], c("SvmType: smo-C-classification", "KernelType: radial", "Gamma: 0.25", "NrClass: 3",
                         sprintf("TotalSV: %d", m$totalSV)), "model header")
check_equal(text[7], "Labels: 1 2 3", "model labels")
check_equal(text[10], paste("NrSV:", paste(m$nSV, collapse = " ")), "model class sizes")
header <- function(key) as.numeric(strsplit(sub(paste0("^", key, " "), "", grep(paste0("^", key), text, value = TRUE)), " ")[[1]])
sv_lines <- strsplit(trimws(text[(which(text == "SV:") + 1):length(text)]), " ")
read_back <- m
read_back$rho <- header("Rho:"); read_back$probA <- header("Probability_A:"); read_back$probB <- header("Probability_B:")
read_back$coefs <- as.numeric(unlist(lapply(sv_lines, function(t) t[1:2])))
read_back$sv <- t(sapply(sv_lines, function(t) {
  v <- numeric(4)
  for (p in strsplit(t[-(1:2)], ":")) v[as.integer(p[1])] <- as.numeric(p[2])
  v
}))
a <- quiet(svm_predict(m, x, decision = TRUE, probability = TRUE))
b <- quiet(svm_predict(read_back, x, decision = TRUE, probability = TRUE))
check_equal(b$predictions, a$predictions, "model file predicts the same labels")
check(max(abs(b$decisions - a$decisions)) < 1e-4 * max(1, abs(a$decisions)), "model file decision values to %g precision")
check(max(abs(b$probabilities - a$probabilities)) < 1e-4, "model file probabilities")
# Every number is written so that it reads back as the same double.
check(max(abs(read_back$rho - m$rho)) < 1e-15 * max(abs(m$rho)) && max(abs(read_back$coefs - m$coefs)) < 1e-15 &&
        max(abs(read_back$probA - m$probA)) < 1e-15 * max(abs(m$probA)), "model file numbers read back in full")
# A model file is no data file: both passes refuse it by its first line
# (the scan once passed, and the load failed on a pair of the header).
for (sparse in c(FALSE, TRUE)) {
  unexpected <- paste0("Unexpected model content in input data file ", model_path, " at line 1.")
  check_error(svm_read(model_path, sparse), unexpected, paste("preload of a model file, sparse", sparse))
  check_error(.C("vexSvmLoadData", 150L, 4L, 600L, x = double(600), y = double(150), colIdx = integer(600),
                 rowPtr = integer(151), as.integer(sparse), model_path), unexpected,
              paste("load of a model file, sparse", sparse))
}

# A model that would not read back, or would predict NaN, is not saved (a
# file of that name keeps what it held), and prediction refuses it too.
writeLines("an earlier model", model_path)
bounds <- c(4.3, 7.9, 2, 4.4, 1, 6.9, 0.1, 2.5)
bad_models <- list(
  list(modifyList(m, list(rho = replace(m$rho, 2, NaN))), list(), "a rho value is not a finite number"),
  list(modifyList(m, list(coefs = replace(m$coefs, 5, Inf))), list(), "a support vector coefficient is not a finite number"),
  list(modifyList(m, list(sv = replace(m$sv, 3, NaN))), list(), "a support vector value is not a finite number"),
  list(modifyList(m, list(probB = replace(m$probB, 1, NaN))), list(), "a probability parameter is not a finite number"),
  list(m, list(x_scale = c(-1, 1), x_bounds = replace(bounds, 3, NaN)), "a scaling range or bound is not a finite number"),
  list(m, list(y_scale = c(-1, 1), y_bound = c(0.1, NaN)), "a scaling range or bound is not a finite number"),
  list(m, list(x_scale = c(1, -1), x_bounds = bounds),
       "its feature scaling range has its lower bound above its upper bound"),
  list(m, list(x_scale = c(-1, 1), x_bounds = replace(bounds, 3:4, c(4.4, 2))),
       "the scaling bounds of feature 1 have their minimum above their maximum"),
  list(m, list(y_scale = c(1, -1), y_bound = c(0.1, 2.5)), "its label scaling range has its lower bound above its upper bound"),
  list(m, list(y_scale = c(-1, 1), y_bound = c(2.5, 0.1)), "its label bounds have their minimum above their maximum"),
  list(modifyList(m, list(labels = c(3L, 1L, 2L))), list(), "the labels of its 3 classes are not in ascending order"),
  list(modifyList(m, list(type = 3L, nrClass = 3L, rho = m$rho[1], coefs = m$coefs[seq_len(m$totalSV)],
                          hasProbability = FALSE)), list(), "a one-class or regression model has 2 classes, not 3"),
  list(modifyList(m, list(nSV = m$nSV + c(1L, 0L, 0L))), list(),
       sprintf("its class sizes (NrSV) add up to %d, not to its %d support vectors", m$totalSV + 1L, m$totalSV)),
  list(modifyList(m, list(nSV = m$nSV * c(-1L, 1L, 1L))), list(), "a class size (NrSV) is negative"))
for (b in bad_models) {
  features <- ncol(b[[1]]$sv)
  check_error(do.call(svm_save, c(list(b[[1]], model_path, features, naok = TRUE), b[[2]])),
              paste0("The model is not saved to ", model_path, ": ", b[[3]], "."), paste("save:", b[[3]]))
  check(identical(readLines(model_path), "an earlier model"), paste("save:", b[[3]], "leaves the file as it was"))
  check_error(quiet(do.call(svm_predict, c(list(b[[1]], x, naok = TRUE), b[[2]]))),
              paste0("Invalid SVM model: ", b[[3]], "."), paste("predict:", b[[3]]))
}
# A model without support vectors has no support-vector lines to read back.
empty <- modifyList(m, list(totalSV = 0L, nSV = c(0L, 0L, 0L), coefs = double(0), sv = matrix(0, 0, 4),
                            hasProbability = FALSE))
check_error(svm_save(empty, model_path, 4), paste0("The model is not saved to ", model_path,
                                                  ": it has no support vectors."), "save: no support vectors")
check_error(svm_save(modifyList(m, list(labels = c(1L, NA, 3L))), model_path, 4, naok = TRUE),
            "The SVM labels hold R's integer NA.", "save: an NA label")
check_error(quiet(svm_predict(modifyList(m, list(labels = c(1L, NA, 3L))), x, naok = TRUE)),
            "The SVM labels hold R's integer NA.", "predict: an NA label")

mr <- quiet(svm_train((x[, 1:3] - 4) / 4, x[, 4], type = 3L, kernel = 1L, gamma = 0, coef0 = 1, probability = TRUE))
svm_save(mr, model_path, 3, y_scale = c(-1, 1), y_bound = c(0.1, 2.5))
text <- readLines(model_path)
check_equal(text[1:6], c("SvmType: smo-epsilon-regression", "KernelType: polynomial", "Degree: 3",
                         "Gamma: 0.3333333333333333", "Coef0: 1", "Y-scale: -1 1"), "regression model header")
check(text[7] == "   0.1 2.5" && any(grepl("^Sigma: ", text)) && !any(grepl("^(Labels|NrSV):", text)),
      "regression model: y bound, sigma, no labels")
check_error(svm_save(mr, file.path(dir, "no", "such"), 3),
            paste0("failed to open ", file.path(dir, "no", "such"), ": No such file or directory."),
            "unwritable model path")
if (file.exists("/dev/full")) {
  check_error(svm_save(mr, "/dev/full", 3),
              "failed writing to file: /dev/full: No space left on device; /dev/full is now incomplete",
              "model file write failure")
}
# A save over a good model that fails part way (a child whose file size
# limit stands for a full disk) reports it and leaves the good model whole.
good <- file.path(dir, "good.model")
svm_save(mr, good, 3)
kept <- readLines(good)
saveRDS(mr, file.path(dir, "mr.rds"))
script <- file.path(dir, "full.R")
writeLines(c('source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))',
             'source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))', "invisible(load_vexdplus())",
             sprintf('cat(tryCatch({ svm_save(readRDS("%s"), "%s", 3); "saved" }, error = conditionMessage))',
                     file.path(dir, "mr.rds"), good)), script)
if (nzchar(Sys.which("prlimit"))) {
  limited <- sprintf("trap '' XFSZ; exec prlimit --fsize=%d Rscript --vanilla %s", file.size(good) %/% 2, script)
  out <- suppressWarnings(system2("sh", c("-c", shQuote(limited)), stdout = TRUE, stderr = FALSE))
  check(identical(out, paste0("failed writing to file: ", good, ": File too large")) && identical(readLines(good), kept) &&
          length(list.files(dir, "^\\.good", all.files = TRUE)) == 0,
        paste("save on a full disk: the model is left as it was;", paste(out, collapse = " ")))
}

# A model file with a second name (a hard link) is written in place, as a
# truncating write would write it: both names hold the new model.
linked <- file.path(dir, "linked.model")
svm_save(m, linked, 4)
invisible(file.link(linked, file.path(dir, "alias.model")))
svm_save(mr, linked, 3)
check(identical(readLines(file.path(dir, "alias.model")), kept) && identical(readLines(linked), kept) &&
        length(list.files(dir, "^\\.", all.files = TRUE, no.. = TRUE)) == 0,
      "save over a hard-linked model: both names hold the new model")

# Scaling: bounds, label range and error factor, then the scaled values.
xs <- x; xs[1:10, 2] <- 0
pre <- .C("vexSvmPrescaleData", 4L, 150L, 0L, as.double(t(xs)), as.double(y), integer(1), integer(1),
          nnz = integer(1), c(-1, 1), c(0, 1), xb = double(8), yb = double(2), f = double(1))
check_equal(matrix(pre$xb, 2), unname(apply(xs, 2, range)), "measured feature bounds")
check(identical(pre$yb, c(1, 3)) && pre$f == 4, "label bound and squared-error factor")
sc <- .C("vexSvmScaleData", 4L, 150L, 0L, as.double(t(xs)), as.double(y), integer(1), integer(1),
         sx = double(600), sy = double(150), integer(1), integer(1), c(-1, 1), c(0, 1), pre$xb, pre$yb)
lo <- apply(xs, 2, min); hi <- apply(xs, 2, max)
expected <- sweep(sweep(xs, 2, lo), 2, (hi - lo) / 2, "/") - 1
check_equal(matrix(sc$sx, 150, byrow = TRUE), unname(expected), "scaled samples", tolerance = 1e-12)
check_equal(sc$sy, (y - 1) / 2, "scaled labels", tolerance = 1e-12)
none <- .C("vexSvmPrescaleData", 4L, 150L, 0L, as.double(t(xs)), as.double(y), integer(1), integer(1),
           nnz = integer(1), c(0, 0), c(0, 0), xb = double(8), yb = double(2), f = double(1))
check(all(none$xb == 0) && all(none$yb == 0) && none$f == 1, "equal target bounds: no scaling measured")
check_error(.C("vexSvmPrescaleData", 4L, 0L, 0L, double(1), double(1), integer(1), integer(1), integer(1), c(-1, 1),
               c(0, 0), double(8), double(2), double(1)),
            "Unable to scale an empty data set.", "empty data set")
# A target range is given lower bound first, as -x takes it and svm-scale
# its -l and -u: a model of a reversed range is neither saved nor predicted
# with.
for (r in list(list(c(1, -1), c(0, 0)), list(c(-1, 1), c(1, 0)))) {
  check_error(.C("vexSvmPrescaleData", 4L, 150L, 0L, as.double(t(xs)), as.double(y), integer(1), integer(1),
                 integer(1), r[[1]], r[[2]], double(8), double(2), double(1)),
              "The lower bound of the scale parameter exceeds its upper bound.",
              paste("prescale: reversed range", paste(unlist(r), collapse = " ")))
  check_error(.C("vexSvmScaleData", 4L, 150L, 0L, as.double(t(xs)), as.double(y), integer(1), integer(1),
                 double(600), double(150), integer(1), integer(1), r[[1]], r[[2]], pre$xb, pre$yb),
              "The lower bound of the scale parameter exceeds its upper bound.",
              paste("scale: reversed range", paste(unlist(r), collapse = " ")))
}

# Values near the largest double, dense and CSR: the differences overflow,
# the scaled values (closed forms) do not.
h <- rbind(c(1e308, -1e308, 5), c(-1e308, 1e308, 0), c(0, 0, 2.5)); hy <- c(1e308, -1e308, 0)
for (sparse in 0:1) {
  m <- if (sparse == 1) to_csr(h) else list(values = as.double(t(h)), col = integer(1), ptr = integer(1))
  hp <- .C("vexSvmPrescaleData", 3L, 3L, sparse, m$values, hy, m$col, m$ptr, nnz = integer(1), c(-1, 1), c(0, 1),
           xb = double(6), yb = double(2), f = double(1))
  hs <- .C("vexSvmScaleData", 3L, 3L, sparse, m$values, hy, m$col, m$ptr, sx = double(hp$nnz), sy = double(3),
           sc = integer(hp$nnz), sp = integer(4), c(-1, 1), c(0, 1), hp$xb, hp$yb)
  dense <- if (sparse == 1) {
    d <- matrix(0, 3, 3)
    for (i in 1:3) for (k in seq_len(hs$sp[i + 1] - hs$sp[i])) d[i, hs$sc[hs$sp[i] + k] + 1] <- hs$sx[hs$sp[i] + k]
    d
  } else matrix(hs$sx, 3, byrow = TRUE)
  check_equal(dense, rbind(c(1, -1, 1), c(-1, 1, -1), c(0, 0, 0)), paste("values of +-1e308 scaled, sparse", sparse))
  check_equal(hs$sy, c(1, 0, 0.5), paste("labels of +-1e308 scaled, sparse", sparse))
}

# Subnormal bounds onto the widest ranges, dense and CSR: every scaled value
# and label is finite (closed forms); a value far outside given bounds would
# map beyond the largest double and is refused, naming the range.
tiny <- rbind(4.9e-324, -4.9e-324, 0); ty <- c(4.9e-324, -4.9e-324, 0)
for (sparse in 0:1) {
  m <- if (sparse == 1) to_csr(tiny) else list(values = as.double(t(tiny)), col = integer(1), ptr = integer(1))
  tp <- .C("vexSvmPrescaleData", 1L, 3L, sparse, m$values, ty, m$col, m$ptr, nnz = integer(1), c(-1e308, 1e308),
           c(-1e308, 1e308), xb = double(2), yb = double(2), f = double(1))
  ts <- .C("vexSvmScaleData", 1L, 3L, sparse, m$values, ty, m$col, m$ptr, sx = double(tp$nnz), sy = double(3),
           integer(tp$nnz), integer(4), c(-1e308, 1e308), c(-1e308, 1e308), tp$xb, tp$yb)
  check_equal(list(tp$nnz, ts$sx, ts$sy, tp$f), list(if (sparse == 1) 2L else 3L,
              if (sparse == 1) c(1e308, -1e308) else c(1e308, -1e308, 0), c(1e308, -1e308, 0), 0),
              paste("subnormal bounds onto -1e308:1e308, sparse", sparse))
  far <- if (sparse == 1) to_csr(rbind(1e10)) else list(values = 1e10, col = integer(1), ptr = integer(1))
  check_error(.C("vexSvmScaleData", 1L, 1L, sparse, far$values, 1, far$col, far$ptr, double(1), double(1), integer(1),
                 integer(2), c(-1, 1), c(0, 0), c(0, 1e-300), c(0, 0)),
              "The x scale -1:1 maps the value 10000000000 (feature bounds 0:1e-300) to no finite number.",
              paste("a value mapped beyond the largest double, sparse", sparse))
}
check_error(.C("vexSvmScaleData", 1L, 1L, 0L, 1, 1e10, integer(1), integer(1), double(1), double(1), integer(1),
               integer(2), c(0, 0), c(0, 1), double(2), c(0, 1e-300)),
            "The y scale 0:1 maps the label 10000000000 (label bounds 0:1e-300) to no finite number.",
            "a label mapped beyond the largest double")

# A model trained on scaled data predicts raw samples through its scale.
ms <- quiet(svm_train(matrix(sc$sx, 150, byrow = TRUE), y))
raw <- quiet(svm_predict(ms, xs, x_scale = c(-1, 1), x_bounds = pre$xb))$predictions
check_equal(raw, quiet(svm_predict(ms, matrix(sc$sx, 150, byrow = TRUE)))$predictions, "prediction through the x scale")
mr <- quiet(svm_train(x[, 1:3], sc$sy, type = 3L))
plain <- quiet(svm_predict(mr, x[, 1:3]))$predictions
mapped <- quiet(svm_predict(mr, x[, 1:3], y_scale = c(0, 1), y_bound = c(1, 3)))$predictions
check_equal(mapped, plain * 2 + 1, "regression values mapped back through the y scale", tolerance = 1e-12)

unlink(dir, recursive = TRUE)
finish()
