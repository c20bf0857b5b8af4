# Reading data files through .C when they change between the calls, and the
# arrays of a model that belong to its type: a label scaling is a
# regression model's only, and a save writes the arrays its type uses.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())

dir <- tempfile("vexsvm"); dir.create(dir)
path <- file.path(dir, "data.txt")

# Loads path into arrays sized by counts (a preload of some file).
load_counted <- function(counts, sparse) {
  .C("vexSvmLoadData", counts$rows, counts$features, counts$nnz, x = double(counts$nnz), y = double(counts$rows),
     colIdx = integer(if (sparse) counts$nnz else 1), rowPtr = integer(if (sparse) counts$rows + 1 else 1),
     as.integer(sparse), path)
}
preload <- function(sparse) {
  .C("vexSvmPreloadData", rows = integer(1), features = integer(1), nnz = integer(1), as.integer(sparse), path)
}

# --- a file replaced between the preload and the load: the load fills the
# arrays from the file it opens, whole, or refuses one that does not fit the
# counts. Fewer rows or values left the rest of the arrays as they were,
# read as samples of zeros.
a <- c("1 1:1 2:2", "2 1:3 3:4", "1 2:5 3:6")
same <- c("2 1:7 2:8", "1 1:9 3:1", "2 2:2 3:3")
for (sparse in c(FALSE, TRUE)) {
  label <- if (sparse) "sparse" else "dense"
  writeLines(a, path)
  counts <- preload(sparse)
  writeLines(same, path)
  loaded <- load_counted(counts, sparse)
  fresh <- svm_read(path, sparse)
  check(identical(loaded$y, fresh$y) && identical(loaded$x, if (sparse) as.double(t(fresh$x))[t(fresh$x) != 0]
                                                              else as.double(t(fresh$x))),
        paste(label, "load of a file of the same counts reads that file whole"))
  writeLines(a[1:2], path)
  check_error(load_counted(counts, sparse),
              paste0("The data file ", path, " does not match its scan: it holds 2 rows, not 3; it changed since, ",
                     "or the counts given do not fit it."), paste(label, "load of a file of fewer rows"))
}
writeLines(c("1 1:1 2:2", "2 1:3", "1 2:5 3:6"), path)
check_error(load_counted(list(rows = 3L, features = 3L, nnz = 6L), TRUE),
            paste0("The data file ", path, " does not match its scan: it holds 5 values, not 6; it changed since, ",
                   "or the counts given do not fit it."), "sparse load of a file of fewer values")

# Counts of another file, of the same rows and values: an index beyond its
# features came back in colIdx (beyond the columns of a matrix made of the
# arrays), and an index given twice was stored twice, or in the dense form
# overwrote the first value without a word.
for (sparse in c(FALSE, TRUE)) {
  label <- if (sparse) "sparse" else "dense"
  writeLines(c("1 1:1 2:2", "2 1:3 2:4"), path)
  counts <- preload(sparse)
  writeLines(c("1 1:1 5:2", "2 1:3 2:4"), path)
  check_error(load_counted(counts, sparse),
              paste0("The data file ", path, " does not match its scan at line 1: it changed since, or the counts ",
                     "given do not fit it."), paste(label, "load of an index beyond the features counted"))
  writeLines(c("1 1:1 2:2", "2 2:3 2:4"), path)
  check_error(load_counted(counts, sparse),
              paste0("Error in loading SVM numeric values in ", path, " at line 2: the feature index 2 appears twice."),
              paste(label, "load of an index given twice"))
}

# Bytes that are no text come back escaped, the first named with its
# column: R failed on the raw byte ("invalid multibyte string").
writeBin(charToRaw("1 1:0.5\n-1 1:\xff\x01\n"), path)
got <- tryCatch(preload(TRUE), error = function(e) conditionMessage(e))
check(identical(got, paste0("Error in loading SVM numeric values in ", path, " at line 2: '\\xff\\x01' (the ",
                            "unprintable byte 0xff at column 6) is not a number.")) &&
        nchar(substr(got, 1, 500)) > 0, "preload of a byte that is no UTF-8")

# A named pipe is refused at once (its open would wait for a writer, and a
# second call cannot read it again).
fifo <- file.path(dir, "fifo")
if (system2("mkfifo", fifo) == 0L) {
  for (sparse in c(FALSE, TRUE)) {
    check_error(.C("vexSvmPreloadData", integer(1), integer(1), integer(1), as.integer(sparse), fifo),
                paste(fifo, "is not a regular file"), paste("preload of a named pipe, sparse", sparse))
    check_error(.C("vexSvmLoadData", 1L, 1L, 1L, double(1), double(1), integer(1), integer(2), as.integer(sparse),
                   fifo), paste(fifo, "is not a regular file"), paste("load of a named pipe, sparse", sparse))
  }
}

# --- a label scaling on a model of another type than regression: iris's
# model predicted 3, 5 and 7, none of its labels.
x <- as.matrix(iris[, 1:4]); y <- as.integer(iris$Species)
svc <- quiet(svm_train(x, y))
one <- quiet(svm_train(x, rep(1L, 150), type = 2L))
refused <- "Invalid SVM model: only a regression model has a label scaling range (yScale)."
check_error(svm_predict(svc, x, y_scale = c(0, 1), y_bound = c(1, 3)), refused, "classification with a yScale")
check_error(svm_predict(one, x, y_scale = c(0, 1), y_bound = c(1, 3)), refused, "one-class with a yScale")
model_path <- file.path(dir, "model.txt")
check_error(svm_save(svc, model_path, 4, y_scale = c(0, 1), y_bound = c(1, 3)),
            paste0("The model is not saved to ", model_path,
                   ": only a regression model has a label scaling range (yScale)."), "save classification with a yScale")
check(!file.exists(model_path), "the refused model is not written")

# Regression unscales its predictions: trained on labels scaled to [0, 1],
# it predicts in the labels' units (min + p (max - min)).
yq <- quakes$mag
scaled_y <- (yq - min(yq)) / (max(yq) - min(yq))
xq <- scale(as.matrix(quakes[, 1:4]))
svr <- quiet(svm_train(xq, scaled_y, type = 3L))
plain <- svm_predict(svr, xq)$predictions
mapped <- svm_predict(svr, xq, y_scale = c(0, 1), y_bound = range(yq))$predictions
check(max(abs(mapped - (min(yq) + plain * (max(yq) - min(yq))))) < 1e-12, "regression maps predictions back")

# --- a save writes what the model's type uses: the pairwise probability
# parameters of classification, the Laplace scale of regression, whatever
# else the arrays hold (vexsvm-predict refuses a model with the others).
svr_p <- quiet(svm_train(xq, yq, type = 3L, probability = TRUE))
svm_save(modifyList(svr_p, list(probA = 0.5, probB = -0.5)), model_path, 4)
text <- readLines(model_path)
check(any(grepl("^Sigma: ", text)) && !any(grepl("^(Probability_A|Probability_B|Labels|NrSV):", text)),
      "regression model saved with its sigma and no pairwise parameters")
svc_p <- quiet(svm_train(x, y, probability = TRUE))
svm_save(modifyList(svc_p, list(sigma = 0.7)), model_path, 4)
text <- readLines(model_path)
check(!any(grepl("^Sigma:", text)) && sum(grepl("^Probability_[AB]: ", text)) == 2,
      "classification model saved with its pairwise parameters and no sigma")
one_p <- modifyList(one, list(hasProbability = TRUE, sigma = 0.7, probA = 1, probB = 2))
svm_save(one_p, model_path, 4)
check(!any(grepl("^(Sigma|Probability_A|Probability_B|Labels|NrSV):", readLines(model_path))),
      "one-class model saved without probability parameters")

finish()
